#include "media/PortAudioBackend.h"

#include "media/AudioBackend.h"
#include "media/StreamResampler.h"
#include "base/SipError.h"

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <mutex>

namespace talvo {

namespace {

// PortAudio's set-up calls (initialise, terminate, enumerate, open, close) are not
// thread-safe; this lock serialises them. GUsers counts what keeps the library initialised.
// Re-entrant, so that a stream that fails half-built while being opened can close itself.
std::recursive_mutex GPaLock;
int GUsers = 0;

// While PortAudio probes devices, ALSA reports every card it cannot find and JACK every
// server that is not running, straight to stderr. Neither is an error for us, and a failure
// that matters reaches LogAudio through PortAudio's own result. The hooks are looked up at
// run time: both libraries come with PortAudio, and nothing else of theirs is used.
extern "C" void SilentAlsaHandler(const char*, int, const char*, int, const char*, ...) {}
extern "C" void SilentJackHandler(const char*) {}

void SilenceProbeNoise()
{
    static std::once_flag once;
    std::call_once(once, [] {
        using TAlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
        using TJackHandler = void (*)(const char*);
        if (auto set = reinterpret_cast<int (*)(TAlsaHandler)>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler")))
            set(SilentAlsaHandler);
        for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
            if (auto set = reinterpret_cast<void (*)(TJackHandler)>(dlsym(RTLD_DEFAULT, name)))
                set(SilentJackHandler);
    });
}

// Keeps PortAudio initialised for as long as it lives. Create and destroy it under GPaLock.
class TPaUse {
public:
    TPaUse()
    {
        if (GUsers == 0) {
            SilenceProbeNoise();
            const PaError err = Pa_Initialize();
            if (err != paNoError)
                throw ESipError(std::string("PortAudio: ") + Pa_GetErrorText(err));
        }
        ++GUsers;
    }
    ~TPaUse()
    {
        if (--GUsers == 0)
            Pa_Terminate();
    }
    TPaUse(const TPaUse&) = delete;
    TPaUse& operator=(const TPaUse&) = delete;
};

// The reason a device did not open, in the same words for every backend where one fits.
std::string OpenErrorText(PaError err)
{
    switch (err) {
    case paInvalidDevice:
        return kAudioErrorBadDevice;
    case paDeviceUnavailable:
        return kAudioErrorAllocated;
    case paNoDevice:
    case paNotInitialized:
        return kAudioErrorNoDriver;
    case paInsufficientMemory:
        return kAudioErrorNoMemory;
    case paInvalidSampleRate:
    case paInvalidChannelCount:
    case paSampleFormatNotSupported:
    case paBadIODeviceCombination:
        return kAudioErrorBadFormat;
    default:
        return std::string("PortAudio: ") + Pa_GetErrorText(err);
    }
}

int Channels(const PaDeviceInfo* info, bool input)
{
    return input ? info->maxInputChannels : info->maxOutputChannels;
}

// Device number Device of the input or output list as a PortAudio index.
PaDeviceIndex FindDevice(int device, bool input)
{
    if (device == -1) {
        const PaDeviceIndex index = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        if (index == paNoDevice)
            throw ESipError(kAudioErrorNoDriver);
        return index;
    }
    const int count = std::max(Pa_GetDeviceCount(), 0);
    for (PaDeviceIndex index = 0, position = 0; index < count; ++index) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        if (info && Channels(info, input) > 0 && position++ == device)
            return index;
    }
    throw ESipError(kAudioErrorBadDevice);
}

std::vector<std::string> DeviceNames(bool input)
{
    std::lock_guard<std::recursive_mutex> guard(GPaLock);
    std::vector<std::string> names;
    try {
        TPaUse use;
        const int count = std::max(Pa_GetDeviceCount(), 0);
        for (PaDeviceIndex index = 0; index < count; ++index) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
            if (info && Channels(info, input) > 0)
                names.emplace_back(info->name ? info->name : "");
        }
    } catch (const ESipError& e) {
        LogAudio(e.what());
    }
    return names;
}

// How a device is actually run: the requested rate and mono when it can, else its own.
struct TDeviceFormat {
    int FRate;
    int FChannels;
    PaStreamParameters FParameters;
};

TDeviceFormat ChooseFormat(PaDeviceIndex index, bool input, int rate, double minimumLatency)
{
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info)
        throw ESipError(kAudioErrorBadDevice);
    const int ownRate = int(std::lround(info->defaultSampleRate));
    const double latency =
        std::max(input ? info->defaultLowInputLatency : info->defaultLowOutputLatency, minimumLatency);
    const TDeviceFormat candidates[] = {{rate, 1, {}}, {rate, 2, {}}, {ownRate, 1, {}}, {ownRate, 2, {}}};
    for (TDeviceFormat format : candidates) {
        if (format.FRate <= 0 || format.FChannels > Channels(info, input))
            continue;
        format.FParameters = {index, format.FChannels, paInt16, latency, nullptr};
        const PaStreamParameters* in = input ? &format.FParameters : nullptr;
        const PaStreamParameters* out = input ? nullptr : &format.FParameters;
        if (Pa_IsFormatSupported(in, out, format.FRate) == paFormatIsSupported)
            return format;
    }
    throw ESipError(kAudioErrorBadFormat);
}

// Opens and starts a blocking stream; the caller holds GPaLock.
PaStream* StartStream(const TDeviceFormat& format, bool input, unsigned long framesPerBuffer)
{
    PaStream* stream = nullptr;
    PaError err = Pa_OpenStream(&stream, input ? &format.FParameters : nullptr, input ? nullptr : &format.FParameters,
                                format.FRate, framesPerBuffer, paClipOff, nullptr, nullptr);
    if (err != paNoError)
        throw ESipError(OpenErrorText(err));
    err = Pa_StartStream(stream);
    if (err != paNoError) {
        Pa_CloseStream(stream);
        throw ESipError(OpenErrorText(err));
    }
    return stream;
}

// What a stream shares: the open PortAudio stream, the library kept initialised for it, and
// the conversion to and from the device's own format when it could not take ours.
class TPaStream {
public:
    // InRate and OutRate: the rates the stream converts from and to.
    TPaStream(std::unique_ptr<TPaUse> use, PaStream* stream, int channels, int inRate, int outRate)
        : FUse(std::move(use)), FStream(stream), FChannels(channels)
    {
        if (inRate == outRate)
            return;
        try {
            FResampler = std::make_unique<TStreamResampler>(inRate, outRate);
        } catch (...) {
            std::lock_guard<std::recursive_mutex> guard(GPaLock);
            Pa_CloseStream(FStream);
            throw;
        }
    }
    ~TPaStream()
    {
        std::lock_guard<std::recursive_mutex> guard(GPaLock);
        // Abort rather than stop: what is still queued is dropped at once.
        Pa_AbortStream(FStream);
        Pa_CloseStream(FStream);
        FUse.reset();
    }
    TPaStream(const TPaStream&) = delete;
    TPaStream& operator=(const TPaStream&) = delete;

protected:
    std::unique_ptr<TPaUse> FUse;
    PaStream* FStream;
    const int FChannels;
    std::unique_ptr<TStreamResampler> FResampler;
    std::vector<int16_t> FDeviceSamples;  // interleaved, at the device's rate
};

class TPaCaptureStream : public IAudioCaptureStream, private TPaStream {
public:
    TPaCaptureStream(std::unique_ptr<TPaUse> use, PaStream* stream, int rate, const TDeviceFormat& format,
                     int deviceFrames)
        : TPaStream(std::move(use), stream, format.FChannels, format.FRate, rate), FDeviceFrames(deviceFrames)
    {
    }

    void Read(int16_t* samples, int count) override
    {
        if (count <= 0)
            return;
        if (FChannels == 1 && !FResampler) {
            ReadDevice(samples, count);
            return;
        }
        while (FPending.size() - FTaken < size_t(count)) {
            FDeviceSamples.resize(size_t(FDeviceFrames) * size_t(FChannels));
            ReadDevice(FDeviceSamples.data(), FDeviceFrames);
            FMono.resize(size_t(FDeviceFrames));
            for (size_t i = 0; i < FMono.size(); ++i) {
                int sum = 0;
                for (int c = 0; c < FChannels; ++c)
                    sum += FDeviceSamples[i * size_t(FChannels) + size_t(c)];
                FMono[i] = int16_t(sum / FChannels);
            }
            if (FResampler)
                FResampler->Process(FMono.data(), int(FMono.size()), FPending);
            else
                FPending.insert(FPending.end(), FMono.begin(), FMono.end());
        }
        std::memcpy(samples, FPending.data() + FTaken, size_t(count) * 2);
        FTaken += size_t(count);
        if (FTaken * 2 >= FPending.size()) {
            FPending.erase(FPending.begin(), FPending.begin() + std::ptrdiff_t(FTaken));
            FTaken = 0;
        }
    }

private:
    void ReadDevice(int16_t* samples, int frames)
    {
        const PaError err = Pa_ReadStream(FStream, samples, static_cast<unsigned long>(frames));
        // An overflow lost samples the thread was too late for; what was read is good.
        if (err != paNoError && err != paInputOverflowed)
            throw ESipError(std::string("PortAudio: ") + Pa_GetErrorText(err));
    }

    const int FDeviceFrames;
    std::vector<int16_t> FMono;
    std::vector<int16_t> FPending;  // converted samples not yet read, from FTaken on
    size_t FTaken = 0;
};

class TPaPlaybackStream : public IAudioPlaybackStream, private TPaStream {
public:
    TPaPlaybackStream(std::unique_ptr<TPaUse> use, PaStream* stream, int rate, const TDeviceFormat& format)
        : TPaStream(std::move(use), stream, format.FChannels, rate, format.FRate)
    {
        // Started and not written yet, the whole buffer is free: its size.
        FCapacity = Pa_GetStreamWriteAvailable(FStream);
    }

    int LeftToPlay() override
    {
        // As for CanWrite, a device that resamples is not counted in our samples.
        if (FResampler || FCapacity <= 0)
            return -1;
        const signed long available = Pa_GetStreamWriteAvailable(FStream);
        if (available < 0)
            return -1;
        return int(std::max<signed long>(FCapacity - available, 0));
    }

    bool CanWrite(int count) override
    {
        // A device that resamples counts in frames of its own rate: it is written as before.
        if (FResampler)
            return true;
        const signed long available = Pa_GetStreamWriteAvailable(FStream);
        return available < 0 || available >= static_cast<signed long>(count);
    }

    void Write(const int16_t* samples, int count) override
    {
        if (count <= 0)
            return;
        if (FChannels == 1 && !FResampler) {
            WriteDevice(samples, count);
            return;
        }
        FConverted.clear();
        if (FResampler)
            FResampler->Process(samples, count, FConverted);
        else
            FConverted.assign(samples, samples + count);
        FDeviceSamples.resize(FConverted.size() * size_t(FChannels));
        for (size_t i = 0; i < FConverted.size(); ++i)
            for (int c = 0; c < FChannels; ++c)
                FDeviceSamples[i * size_t(FChannels) + size_t(c)] = FConverted[i];
        WriteDevice(FDeviceSamples.data(), int(FConverted.size()));
    }

private:
    void WriteDevice(const int16_t* samples, int frames)
    {
        if (frames <= 0)
            return;
        const PaError err = Pa_WriteStream(FStream, samples, static_cast<unsigned long>(frames));
        // An underflow means the device played silence while it waited; the data is queued.
        if (err != paNoError && err != paOutputUnderflowed)
            throw ESipError(std::string("PortAudio: ") + Pa_GetErrorText(err));
    }

    std::vector<int16_t> FConverted;
    signed long FCapacity = 0;  // the device's buffer in samples, 0 when unknown
};

int DeviceFrames(int framesPerBuffer, int rate, const TDeviceFormat& format)
{
    return int((int64_t(framesPerBuffer) * format.FRate + rate - 1) / rate);
}

} // namespace

std::vector<std::string> TPortAudioBackend::GetCaptureDeviceNames()
{
    return DeviceNames(true);
}

std::vector<std::string> TPortAudioBackend::GetPlaybackDeviceNames()
{
    return DeviceNames(false);
}

std::unique_ptr<IAudioCaptureStream> TPortAudioBackend::OpenCapture(int device, int sampleRate, int framesPerBuffer)
{
    if (sampleRate <= 0 || framesPerBuffer <= 0)
        throw ESipError(kAudioErrorBadFormat);
    std::lock_guard<std::recursive_mutex> guard(GPaLock);
    auto use = std::make_unique<TPaUse>();
    const PaDeviceIndex index = FindDevice(device, true);
    // Room for four frames in the device, so that a thread woken late loses nothing.
    const TDeviceFormat format = ChooseFormat(index, true, sampleRate, 4.0 * framesPerBuffer / sampleRate);
    const int deviceFrames = DeviceFrames(framesPerBuffer, sampleRate, format);
    PaStream* stream = StartStream(format, true, static_cast<unsigned long>(deviceFrames));
    return std::make_unique<TPaCaptureStream>(std::move(use), stream, sampleRate, format, deviceFrames);
}

std::unique_ptr<IAudioPlaybackStream> TPortAudioBackend::OpenPlayback(int device, int sampleRate, int framesPerBuffer,
                                                                      int bufferCount)
{
    if (sampleRate <= 0 || framesPerBuffer <= 0)
        throw ESipError(kAudioErrorBadFormat);
    std::lock_guard<std::recursive_mutex> guard(GPaLock);
    auto use = std::make_unique<TPaUse>();
    const PaDeviceIndex index = FindDevice(device, false);
    const TDeviceFormat format =
        ChooseFormat(index, false, sampleRate, double(std::max(bufferCount, 1)) * framesPerBuffer / sampleRate);
    const int deviceFrames = DeviceFrames(framesPerBuffer, sampleRate, format);
    PaStream* stream = StartStream(format, false, static_cast<unsigned long>(deviceFrames));
    return std::make_unique<TPaPlaybackStream>(std::move(use), stream, sampleRate, format);
}

} // namespace talvo
