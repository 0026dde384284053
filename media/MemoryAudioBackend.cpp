#include "media/MemoryAudioBackend.h"

#include "media/AudioBackend.h"
#include "base/SipError.h"
#include "sound/SoundFileLoop.h"
#include "sound/WavFileWriter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace talvo {

namespace {

using TClock = std::chrono::steady_clock;

// A reader this far behind the device's schedule has lost its place: the schedule starts
// again from now instead of delivering the backlog in one burst.
constexpr auto kMaxLag = std::chrono::milliseconds(200);

constexpr double kPi = 3.14159265358979323846;

// The device's clock: sample N of the stream is due at FStart + N / rate. Times are computed
// from the sample count each time, so rounding never accumulates.
class TSchedule {
public:
    TSchedule(int sampleRate, double speed) : FRate(double(sampleRate) * speed), FStart(TClock::now()) {}

    TClock::time_point TimeOf(int64_t sample) const
    {
        return FStart + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(double(sample) / FRate));
    }

    // Makes Sample due now.
    void Restart(int64_t sample, TClock::time_point now) { FStart = now - (TimeOf(sample) - FStart); }

private:
    double FRate;
    TClock::time_point FStart;
};

// A capture device: the source's samples, handed out on the schedule.
class TMemoryCaptureStream : public IAudioCaptureStream {
public:
    TMemoryCaptureStream(const TMemoryAudioBackend::TCaptureSource& source, int sampleRate, double speed)
        : FSource(source), FRate(sampleRate), FSchedule(sampleRate, speed)
    {
        // Read a block at a time as it plays: an hour of sound costs no more memory than a second.
        if (source.FKind == TMemoryAudioBackend::TCaptureSource::csWavFile)
            FLoop = std::make_unique<TSoundFileLoop>(source.FFileName, sampleRate);
    }

    void Read(int16_t* samples, int count) override
    {
        if (count <= 0)
            return;
        FCaptured += count;
        const auto due = FSchedule.TimeOf(FCaptured);
        const auto now = TClock::now();
        if (now - due > kMaxLag)
            FSchedule.Restart(FCaptured, now);
        else
            std::this_thread::sleep_until(due);
        Produce(samples, count);
    }

private:
    void Produce(int16_t* samples, int count)
    {
        using TSource = TMemoryAudioBackend::TCaptureSource;
        switch (FSource.FKind) {
        case TSource::csSilence:
            std::fill(samples, samples + count, int16_t(0));
            break;
        case TSource::csTone:
            for (int i = 0; i < count; ++i, ++FPosition) {
                const double phase = 2 * kPi * FSource.FFrequency * double(FPosition % FRate) / FRate;
                samples[i] = int16_t(std::lround(std::clamp(FSource.FAmplitude * std::sin(phase), -32768.0, 32767.0)));
            }
            break;
        case TSource::csWavFile:
            FLoop->Read(samples, count);
            break;
        }
    }

    const TMemoryAudioBackend::TCaptureSource FSource;
    const int FRate;
    TSchedule FSchedule;
    std::unique_ptr<TSoundFileLoop> FLoop;
    int64_t FCaptured = 0;  // samples the schedule has delivered
    int64_t FPosition = 0;  // position in the tone
};

// A plain 16-bit mono PCM WAV file holding Samples.
void WriteWavFile(const std::string& fileName, int sampleRate, const std::vector<int16_t>& samples)
{
    TWavFileWriter file(fileName, sampleRate);
    file.Append(samples.data(), int(samples.size()));
    file.Patch();
    if (!file.Failure().empty())
        throw ESipError(file.Failure());
}

// A playback device: takes samples as fast as a device of BufferCount buffers would.
class TMemoryPlaybackStream : public IAudioPlaybackStream {
public:
    TMemoryPlaybackStream(std::shared_ptr<TPlaybackRecording> recording, std::string fileName, int sampleRate,
                          int capacity, double speed)
        : FRecording(std::move(recording)), FFileName(std::move(fileName)), FRate(sampleRate),
          FCapacity(std::max(capacity, 1)), FSchedule(sampleRate, speed)
    {
        if (FRecording)
            FRecording->Opened(sampleRate);
    }

    ~TMemoryPlaybackStream() override
    {
        if (FRecording)
            FRecording->Closed();
        if (!FFileName.empty()) {
            try {
                WriteWavFile(FFileName, FRate, FFile);
            } catch (const std::exception& e) {
                LogAudio(e.what());
            }
        }
    }

    bool CanWrite(int count) override
    {
        if (FRecording && FRecording->IsStalled())
            return false;
        return TClock::now() >= FSchedule.TimeOf(FQueued + count - FCapacity);
    }

    void Write(const int16_t* samples, int count) override
    {
        if (count <= 0)
            return;
        if (FRecording)
            FRecording->WaitWhileStalled();
        // Everything queued before has been played: the device ran dry, and playing this
        // piece starts now.
        const auto now = TClock::now();
        if (now > FSchedule.TimeOf(FQueued))
            FSchedule.Restart(FQueued, now);
        // Room for Count more samples once the queue has played down to Capacity - Count.
        std::this_thread::sleep_until(FSchedule.TimeOf(FQueued + count - FCapacity));
        FQueued += count;
        if (FRecording)
            FRecording->Append(samples, count);
        if (!FFileName.empty())
            FFile.insert(FFile.end(), samples, samples + count);
    }

private:
    std::shared_ptr<TPlaybackRecording> FRecording;
    std::string FFileName;
    std::vector<int16_t> FFile;  // what goes to the file at close
    const int FRate;
    const int64_t FCapacity;
    TSchedule FSchedule;
    int64_t FQueued = 0;  // samples written so far
};

} // namespace

TMemoryAudioBackend::TMemoryAudioBackend(int captureDevices, int playbackDevices, double speed)
    : FSpeed(speed > 0 ? speed : 1.0), FCaptureCount(std::max(captureDevices, 0)),
      FPlaybackCount(std::max(playbackDevices, 0))
{
}

void TMemoryAudioBackend::SetCapture(int device, const TCaptureSource& source)
{
    std::lock_guard<std::mutex> guard(FLock);
    FCapture[device] = source;
    FCaptureCount = std::max(FCaptureCount, device + 1);
}

std::shared_ptr<TPlaybackRecording> TMemoryAudioBackend::SetPlaybackToMemory(int device)
{
    auto recording = std::make_shared<TPlaybackRecording>();
    std::lock_guard<std::mutex> guard(FLock);
    FPlayback[device] = {recording, {}};
    FPlaybackCount = std::max(FPlaybackCount, device + 1);
    return recording;
}

void TMemoryAudioBackend::SetPlaybackToWavFile(int device, const std::string& fileName)
{
    std::lock_guard<std::mutex> guard(FLock);
    FPlayback[device] = {nullptr, fileName};
    FPlaybackCount = std::max(FPlaybackCount, device + 1);
}

int TMemoryAudioBackend::GetCaptureOpenCount(int device)
{
    std::lock_guard<std::mutex> guard(FLock);
    auto it = FCaptureOpens.find(device);
    return it == FCaptureOpens.end() ? 0 : it->second;
}

std::vector<std::string> TMemoryAudioBackend::GetCaptureDeviceNames()
{
    std::lock_guard<std::mutex> guard(FLock);
    std::vector<std::string> names;
    for (int i = 0; i < FCaptureCount; ++i)
        names.push_back("Memory capture " + std::to_string(i));
    return names;
}

std::vector<std::string> TMemoryAudioBackend::GetPlaybackDeviceNames()
{
    std::lock_guard<std::mutex> guard(FLock);
    std::vector<std::string> names;
    for (int i = 0; i < FPlaybackCount; ++i)
        names.push_back("Memory playback " + std::to_string(i));
    return names;
}

int TMemoryAudioBackend::SettingKey(int device, int count, bool hasOwnDefault)
{
    if (device == -1)
        return hasOwnDefault ? -1 : 0;
    if (device < 0 || device >= count)
        throw ESipError(kAudioErrorBadDevice);
    return device;
}

std::unique_ptr<IAudioCaptureStream> TMemoryAudioBackend::OpenCapture(int device, int sampleRate, int)
{
    if (sampleRate <= 0)
        throw ESipError(kAudioErrorBadFormat);
    TCaptureSource source;
    {
        std::lock_guard<std::mutex> guard(FLock);
        const int key = SettingKey(device, FCaptureCount, FCapture.count(-1) > 0);
        if (auto it = FCapture.find(key); it != FCapture.end())
            source = it->second;
        ++FCaptureOpens[device];
    }
    return std::make_unique<TMemoryCaptureStream>(source, sampleRate, FSpeed);
}

std::unique_ptr<IAudioPlaybackStream> TMemoryAudioBackend::OpenPlayback(int device, int sampleRate,
                                                                        int framesPerBuffer, int bufferCount)
{
    if (sampleRate <= 0)
        throw ESipError(kAudioErrorBadFormat);
    TPlaybackTarget target;
    {
        std::lock_guard<std::mutex> guard(FLock);
        const int key = SettingKey(device, FPlaybackCount, FPlayback.count(-1) > 0);
        if (auto it = FPlayback.find(key); it != FPlayback.end())
            target = it->second;
    }
    return std::make_unique<TMemoryPlaybackStream>(target.FRecording, target.FFileName, sampleRate,
                                                   std::max(framesPerBuffer, 1) * std::max(bufferCount, 1), FSpeed);
}

} // namespace talvo
