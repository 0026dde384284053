#include "media/PulseAudioBackend.h"

#include "media/AudioBackend.h"
#include "base/SipError.h"

#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace talvo {

namespace {

using TClock = std::chrono::steady_clock;

constexpr const char* kClientName = "Talvo";
// A server that has not answered by then is taken as absent: a call must not wait on it.
constexpr auto kQueryPatience = std::chrono::seconds(1);
// How often a stream that lost its server tries to connect again.
constexpr auto kReconnectPeriod = std::chrono::milliseconds(500);
// A stream running on the clock lets its schedule slip rather than catch up on more than this.
constexpr auto kMaxLag = std::chrono::milliseconds(100);

struct TServerDevice {
    std::string FName;         // what a stream connects to
    std::string FDescription;  // what a user reads
};

// What the server has now.
struct TServerView {
    bool FAnswered = false;
    std::vector<TServerDevice> FSinks;
    std::vector<TServerDevice> FSources;
};

// One question to the server on a private main loop, run on the calling thread.
class TServerQuery {
public:
    TServerQuery() : FLoop(pa_mainloop_new())
    {
        if (FLoop)
            FContext = pa_context_new(pa_mainloop_get_api(FLoop), kClientName);
    }
    ~TServerQuery()
    {
        if (FContext) {
            pa_context_disconnect(FContext);
            pa_context_unref(FContext);
        }
        if (FLoop)
            pa_mainloop_free(FLoop);
    }
    TServerQuery(const TServerQuery&) = delete;
    TServerQuery& operator=(const TServerQuery&) = delete;

    TServerView Run(bool withDevices)
    {
        TServerView view;
        if (!FContext)
            return view;
        // Never start a server: the answer is whether one runs.
        if (pa_context_connect(FContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return view;
        const auto ready = [&] {
            const pa_context_state_t state = pa_context_get_state(FContext);
            if (!PA_CONTEXT_IS_GOOD(state))
                FFailed = true;
            return state == PA_CONTEXT_READY;
        };
        if (!RunUntil(ready))
            return view;
        view.FAnswered = true;
        if (!withDevices)
            return view;

        FPending = 2;
        pa_operation* sinks = pa_context_get_sink_info_list(
            FContext,
            [](pa_context*, const pa_sink_info* info, int eol, void* self) {
                static_cast<TServerQuery*>(self)->Add(lkSinks, info ? info->name : nullptr,
                                                      info ? info->description : nullptr, eol);
            },
            this);
        pa_operation* sources = pa_context_get_source_info_list(
            FContext,
            [](pa_context*, const pa_source_info* info, int eol, void* self) {
                static_cast<TServerQuery*>(self)->Add(lkSources, info ? info->name : nullptr,
                                                      info ? info->description : nullptr, eol);
            },
            this);
        if (sinks && sources && RunUntil([&] { return FPending == 0; })) {
            view.FSinks = std::move(FSinks);
            view.FSources = std::move(FSources);
        }
        if (sinks)
            pa_operation_unref(sinks);
        if (sources)
            pa_operation_unref(sources);
        return view;
    }

private:
    enum TListKind { lkSinks, lkSources };

    void Add(TListKind kind, const char* name, const char* description, int eol)
    {
        if (eol != 0) {
            if (eol < 0)
                FFailed = true;
            --FPending;
            return;
        }
        auto& list = kind == lkSinks ? FSinks : FSources;
        list.push_back({name ? name : "", description ? description : (name ? name : "")});
    }

    // Runs the loop until Done or a failure, for at most kQueryPatience in all.
    template <class TDone>
    bool RunUntil(TDone done)
    {
        const auto deadline = FStart + kQueryPatience;
        while (!done()) {
            if (FFailed || TClock::now() >= deadline)
                return false;
            if (pa_mainloop_prepare(FLoop, 50 * 1000) < 0 || pa_mainloop_poll(FLoop) < 0 ||
                pa_mainloop_dispatch(FLoop) < 0)
                return false;
        }
        return !FFailed;
    }

    pa_mainloop* FLoop = nullptr;
    pa_context* FContext = nullptr;
    const TClock::time_point FStart = TClock::now();
    bool FFailed = false;
    int FPending = 0;
    std::vector<TServerDevice> FSinks;
    std::vector<TServerDevice> FSources;
};

TServerView QueryServer(bool withDevices)
{
    TServerQuery query;
    return query.Run(withDevices);
}

std::vector<std::string> Descriptions(const std::vector<TServerDevice>& devices)
{
    std::vector<std::string> names;
    names.reserve(devices.size());
    for (const TServerDevice& device : devices)
        names.push_back(device.FDescription);
    return names;
}

// The server's name for device number Device; nothing for -1, the server's default.
std::optional<std::string> DeviceName(int device, bool input)
{
    if (device == -1)
        return std::nullopt;
    if (device < 0)
        throw ESipError(kAudioErrorBadDevice);
    const TServerView view = QueryServer(true);
    if (!view.FAnswered)
        throw ESipError(kAudioErrorNoDriver);
    const auto& devices = input ? view.FSources : view.FSinks;
    if (size_t(device) >= devices.size())
        throw ESipError(kAudioErrorBadDevice);
    return devices[size_t(device)].FName;
}

std::string OpenErrorText(int error)
{
    switch (error) {
    case PA_ERR_NOENTITY:
        return kAudioErrorBadDevice;
    case PA_ERR_CONNECTIONREFUSED:
        return kAudioErrorNoDriver;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_INVALID:
        return kAudioErrorBadFormat;
    default:
        return std::string("PulseAudio: ") + pa_strerror(error);
    }
}

// One stream to the server, connected again whenever the server went away. Used by the one
// thread that reads or writes it.
class TPulseStream {
public:
    TPulseStream(bool input, std::optional<std::string> device, std::string what, int rate,
                 const pa_buffer_attr& attributes)
        : FInput(input), FDevice(std::move(device)), FWhat(std::move(what)), FRate(rate), FAttributes(attributes)
    {
        int error = 0;
        if (!Connect(error))
            throw ESipError(OpenErrorText(error));
    }
    ~TPulseStream()
    {
        if (FSimple) {
            // Dropped at once, as a device reset drops what is queued.
            pa_simple_flush(FSimple, nullptr);
            pa_simple_free(FSimple);
        }
    }
    TPulseStream(const TPulseStream&) = delete;
    TPulseStream& operator=(const TPulseStream&) = delete;

    void Read(int16_t* samples, int count)
    {
        if (count <= 0)
            return;
        int error = 0;
        if (Reconnected() && Started(error) && pa_simple_read(FSimple, samples, size_t(count) * 2, &error) >= 0)
            return;
        if (FSimple)
            Lose(error);
        std::memset(samples, 0, size_t(count) * 2);
        KeepTime(count);
    }

    void Write(const int16_t* samples, int count)
    {
        if (count <= 0)
            return;
        int error = 0;
        if (Reconnected() && pa_simple_write(FSimple, samples, size_t(count) * 2, &error) >= 0)
            return;
        if (FSimple)
            Lose(error);
        KeepTime(count);
    }

private:
    // What the server captured between the stream's connection and its first read would
    // reach the far end late and delay everything after it for good (the far end plays at the
    // pace it receives): it is dropped, once per connection.
    bool Started(int& error)
    {
        if (FStarted)
            return true;
        FStarted = true;
        return pa_simple_flush(FSimple, &error) >= 0;
    }

    bool Connect(int& error)
    {
        FStarted = false;
        const pa_sample_spec spec{PA_SAMPLE_S16NE, uint32_t(FRate), 1};
        FSimple = pa_simple_new(nullptr, kClientName, FInput ? PA_STREAM_RECORD : PA_STREAM_PLAYBACK,
                                FDevice ? FDevice->c_str() : nullptr, FInput ? "capture" : "playback", &spec,
                                nullptr, &FAttributes, &error);
        return FSimple != nullptr;
    }

    // True with a connection, making one when the last attempt is long enough ago.
    bool Reconnected()
    {
        if (FSimple)
            return true;
        const auto now = TClock::now();
        if (now < FNextAttempt)
            return false;
        FNextAttempt = now + kReconnectPeriod;
        int error = 0;
        if (!Connect(error))
            return false;
        LogAudio(FWhat + ": sound server back");
        return true;
    }

    void Lose(int error)
    {
        pa_simple_free(FSimple);
        FSimple = nullptr;
        FNextAttempt = TClock::now() + kReconnectPeriod;
        FSchedule = TClock::now();
        LogAudio(FWhat + ": sound server lost (" + pa_strerror(error) + "); reconnecting");
    }

    // Without a server, a read or write takes as long as its samples last, as on a device.
    void KeepTime(int count)
    {
        const auto now = TClock::now();
        if (FSchedule < now - kMaxLag)
            FSchedule = now;
        FSchedule += std::chrono::microseconds(int64_t(count) * 1000000 / FRate);
        std::this_thread::sleep_until(FSchedule);
    }

    const bool FInput;
    const std::optional<std::string> FDevice;
    const std::string FWhat;
    const int FRate;
    pa_buffer_attr FAttributes;
    pa_simple* FSimple = nullptr;
    bool FStarted = false;  // read since the last connection
    TClock::time_point FNextAttempt{};
    TClock::time_point FSchedule{};
};

class TPulseCaptureStream : public IAudioCaptureStream {
public:
    explicit TPulseCaptureStream(std::unique_ptr<TPulseStream> stream) : FStream(std::move(stream)) {}
    void Read(int16_t* samples, int count) override { FStream->Read(samples, count); }

private:
    std::unique_ptr<TPulseStream> FStream;
};

class TPulsePlaybackStream : public IAudioPlaybackStream {
public:
    explicit TPulsePlaybackStream(std::unique_ptr<TPulseStream> stream) : FStream(std::move(stream)) {}
    void Write(const int16_t* samples, int count) override { FStream->Write(samples, count); }

private:
    std::unique_ptr<TPulseStream> FStream;
};

constexpr uint32_t kServerChooses = uint32_t(-1);

} // namespace

bool TPulseAudioBackend::ServerAnswers()
{
    return QueryServer(false).FAnswered;
}

std::vector<std::string> TPulseAudioBackend::GetCaptureDeviceNames()
{
    return Descriptions(QueryServer(true).FSources);
}

std::vector<std::string> TPulseAudioBackend::GetPlaybackDeviceNames()
{
    return Descriptions(QueryServer(true).FSinks);
}

std::unique_ptr<IAudioCaptureStream> TPulseAudioBackend::OpenCapture(int device, int sampleRate, int framesPerBuffer)
{
    if (sampleRate <= 0 || framesPerBuffer <= 0)
        throw ESipError(kAudioErrorBadFormat);
    // The server hands over each buffer as soon as it is full: the capture side adds one
    // buffer of delay and no more.
    pa_buffer_attr attributes{};
    attributes.maxlength = kServerChooses;
    attributes.tlength = kServerChooses;
    attributes.prebuf = kServerChooses;
    attributes.minreq = kServerChooses;
    attributes.fragsize = uint32_t(framesPerBuffer) * 2;
    return std::make_unique<TPulseCaptureStream>(std::make_unique<TPulseStream>(
        true, DeviceName(device, true), "capture device " + std::to_string(device), sampleRate, attributes));
}

std::unique_ptr<IAudioPlaybackStream> TPulseAudioBackend::OpenPlayback(int device, int sampleRate,
                                                                       int framesPerBuffer, int bufferCount)
{
    if (sampleRate <= 0 || framesPerBuffer <= 0)
        throw ESipError(kAudioErrorBadFormat);
    // The server holds BufferCount buffers ahead of what it plays, asks for one more as each
    // is played, and starts playing once one is there.
    const uint32_t bufferBytes = uint32_t(framesPerBuffer) * 2;
    pa_buffer_attr attributes{};
    attributes.maxlength = kServerChooses;
    attributes.tlength = bufferBytes * uint32_t(std::max(bufferCount, 1));
    attributes.prebuf = bufferBytes;
    attributes.minreq = bufferBytes;
    attributes.fragsize = kServerChooses;
    return std::make_unique<TPulsePlaybackStream>(std::make_unique<TPulseStream>(
        false, DeviceName(device, false), "playback device " + std::to_string(device), sampleRate, attributes));
}

} // namespace talvo
