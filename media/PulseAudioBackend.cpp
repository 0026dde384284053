#include "media/PulseAudioBackend.h"

#include "media/AudioBackend.h"
#include "base/SipError.h"

#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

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

// One connection of one stream: a main loop, a context and the stream, with the stream's
// flags, buffer sizes and events in our hands. The one thread that reads or writes runs the
// loop itself while it waits: no loop thread of the library's own stands between the server
// and the audio thread, so the wake-up that delivers a buffer is the audio thread's, at its
// raised priority, and none is lost to a helper thread that a busy machine keeps waiting.
class TPulseConnection {
public:
    TPulseConnection() = default;
    ~TPulseConnection()
    {
        if (FStream) {
            pa_stream_disconnect(FStream);
            pa_stream_unref(FStream);
        }
        if (FContext) {
            pa_context_disconnect(FContext);
            pa_context_unref(FContext);
        }
        if (FLoop)
            pa_mainloop_free(FLoop);
    }
    TPulseConnection(const TPulseConnection&) = delete;
    TPulseConnection& operator=(const TPulseConnection&) = delete;

    // Connects and waits until the stream runs; false with a PA_ERR_ code in Error otherwise.
    bool Open(bool input, const std::optional<std::string>& device, int rate, const pa_buffer_attr& attributes,
              pa_stream_flags_t flags, int& error)
    {
        FLoop = pa_mainloop_new();
        if (!FLoop) {
            error = PA_ERR_INTERNAL;
            return false;
        }
        FContext = pa_context_new(pa_mainloop_get_api(FLoop), kClientName);
        if (!FContext) {
            error = PA_ERR_INTERNAL;
            return false;
        }
        if (pa_context_connect(FContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error = pa_context_errno(FContext);
            return false;
        }
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(FContext);
            if (state == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                error = pa_context_errno(FContext);
                return false;
            }
            if (!Wait(error))
                return false;
        }

        const pa_sample_spec spec{PA_SAMPLE_S16NE, uint32_t(rate), 1};
        FStream = pa_stream_new(FContext, input ? "capture" : "playback", &spec, nullptr);
        if (!FStream) {
            error = pa_context_errno(FContext);
            return false;
        }
        pa_stream_set_underflow_callback(FStream, &TPulseConnection::Underflow, this);
        const int connected =
            input ? pa_stream_connect_record(FStream, device ? device->c_str() : nullptr, &attributes, flags)
                  : pa_stream_connect_playback(FStream, device ? device->c_str() : nullptr, &attributes, flags,
                                               nullptr, nullptr);
        if (connected < 0) {
            error = pa_context_errno(FContext);
            return false;
        }
        for (;;) {
            const pa_stream_state_t state = pa_stream_get_state(FStream);
            if (state == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(state)) {
                error = pa_context_errno(FContext);
                return false;
            }
            if (!Wait(error))
                return false;
        }
        if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(FStream))
            FGranted = *granted;
        return true;
    }

    // Whether the server has room for Count samples now, after what it said since.
    bool HasRoom(int count)
    {
        Dispatch();
        const size_t room = pa_stream_writable_size(FStream);
        return room == size_t(-1) || room >= size_t(count) * 2;
    }

    // Samples written and not yet played (the server's buffers and its device's latency
    // included); -1 before the server has told its timing.
    int LeftToPlay(int rate)
    {
        Dispatch();
        pa_usec_t queued = 0;
        int negative = 0;
        if (pa_stream_get_latency(FStream, &queued, &negative) != 0)
            return -1;
        return negative ? 0 : int(std::min<uint64_t>(queued, 10000000) * uint64_t(rate) / 1000000);
    }

    // Blocks until the server has room for all of it.
    bool Write(const int16_t* samples, int count, int& error)
    {
        Dispatch();
        // What the server still had to play as this buffer came: the margin against a late one.
        pa_usec_t queued = 0;
        int negative = 0;
        if (pa_stream_get_latency(FStream, &queued, &negative) == 0) {
            const uint64_t us = negative ? 0 : queued;
            FStats.FLeastQueuedUs = std::min(FStats.FLeastQueuedUs, us);
            FStats.FQueuedUsSum += us;
            ++FStats.FQueuedCount;
        }
        const auto* at = reinterpret_cast<const uint8_t*>(samples);
        size_t left = size_t(count) * 2;
        while (left > 0) {
            if (!Running(error))
                return false;
            const size_t room = pa_stream_writable_size(FStream);
            if (room == size_t(-1)) {
                error = pa_context_errno(FContext);
                return false;
            }
            if (room == 0) {
                if (!Wait(error))
                    return false;
                continue;
            }
            const size_t n = std::min(room, left);
            if (pa_stream_write(FStream, at, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                error = pa_context_errno(FContext);
                return false;
            }
            at += n;
            left -= n;
        }
        // The library sends from the loop: out now, not at the next write.
        Dispatch();
        return true;
    }

    // Blocks until Count samples have come. A hole the server left (it dropped what we were
    // too late for) is skipped: what follows it is read on.
    bool Read(int16_t* samples, int count, int& error)
    {
        Dispatch();
        auto* at = reinterpret_cast<uint8_t*>(samples);
        size_t left = size_t(count) * 2;
        while (left > 0) {
            if (FPeekLength == 0) {
                if (!Running(error))
                    return false;
                const void* data = nullptr;
                size_t length = 0;
                if (pa_stream_peek(FStream, &data, &length) < 0) {
                    error = pa_context_errno(FContext);
                    return false;
                }
                if (length == 0) {
                    if (!Wait(error))
                        return false;
                    continue;
                }
                if (!data) {
                    ++FStats.FHoles;
                    pa_stream_drop(FStream);
                    continue;
                }
                FPeekData = static_cast<const uint8_t*>(data);
                FPeekLength = length;
                FPeekOffset = 0;
            }
            const size_t n = std::min(left, FPeekLength - FPeekOffset);
            std::memcpy(at, FPeekData + FPeekOffset, n);
            at += n;
            left -= n;
            FPeekOffset += n;
            if (FPeekOffset == FPeekLength) {
                pa_stream_drop(FStream);
                FPeekData = nullptr;
                FPeekLength = 0;
            }
        }
        // How far behind the server this reader is: what waits here besides the read.
        const size_t waiting = pa_stream_readable_size(FStream);
        if (waiting != size_t(-1))
            FStats.FMaxBacklogBytes =
                std::max<uint64_t>(FStats.FMaxBacklogBytes, waiting + (FPeekLength ? FPeekLength - FPeekOffset : 0));
        return true;
    }

    // Drops what the server holds for this stream, on either side of the connection.
    bool Flush(int& error)
    {
        if (FPeekLength != 0) {
            pa_stream_drop(FStream);
            FPeekData = nullptr;
            FPeekLength = 0;
        }
        pa_operation* operation = pa_stream_flush(FStream, nullptr, nullptr);
        if (!operation) {
            error = pa_context_errno(FContext);
            return false;
        }
        bool running = true;
        while (running && pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            running = Running(error) && Wait(error);
        pa_operation_unref(operation);
        return running && Running(error);
    }

    struct TStats {
        uint64_t FUnderflows = 0;      // the server ran out of what we wrote
        uint64_t FHoles = 0;           // the server dropped captured sound before we read it
        uint64_t FMaxBacklogBytes = 0; // most captured sound waiting after a read
        uint64_t FLeastQueuedUs = UINT64_MAX;  // least left to play as a buffer came
        uint64_t FQueuedUsSum = 0;
        uint64_t FQueuedCount = 0;
    };
    TStats Stats() const { return FStats; }
    const pa_buffer_attr& Granted() const { return FGranted; }

private:
    // Sleeps until the server says something, and lets the library take it in.
    bool Wait(int& error)
    {
        if (pa_mainloop_iterate(FLoop, 1, nullptr) >= 0)
            return true;
        error = PA_ERR_CONNECTIONTERMINATED;
        return false;
    }

    // Takes in whatever the server said since the last call, without waiting: the room or
    // the captured sound it announced, its underflow reports.
    void Dispatch()
    {
        while (pa_mainloop_iterate(FLoop, 0, nullptr) > 0) {
        }
    }

    bool Running(int& error)
    {
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(FContext)) && PA_STREAM_IS_GOOD(pa_stream_get_state(FStream)))
            return true;
        error = pa_context_errno(FContext);
        if (error == PA_OK)
            error = PA_ERR_CONNECTIONTERMINATED;
        return false;
    }

    static void Underflow(pa_stream*, void* self) { ++static_cast<TPulseConnection*>(self)->FStats.FUnderflows; }

    pa_mainloop* FLoop = nullptr;
    pa_context* FContext = nullptr;
    pa_stream* FStream = nullptr;
    pa_buffer_attr FGranted{};
    // The fragment being read, valid until it is dropped.
    const uint8_t* FPeekData = nullptr;
    size_t FPeekLength = 0;
    size_t FPeekOffset = 0;
    TStats FStats;
};

// One stream to the server, connected again whenever the server went away. Used by the one
// thread that reads or writes it.
class TPulseStream {
public:
    TPulseStream(bool input, std::optional<std::string> device, std::string what, int rate,
                 const pa_buffer_attr& attributes, pa_stream_flags_t flags)
        : FInput(input), FDevice(std::move(device)), FWhat(std::move(what)), FRate(rate), FAttributes(attributes),
          FFlags(flags)
    {
        int error = 0;
        if (!Connect(error))
            throw ESipError(OpenErrorText(error));
    }
    ~TPulseStream()
    {
        // Closing the connection drops what is queued at once, as a device reset does.
        Collect();
        if (AudioStatsWanted())
            LogAudio(FWhat + " stats: " + std::to_string(FFrames) + " buffers, " +
                     std::to_string(FTotal.FUnderflows) + " underflows, " + std::to_string(FTotal.FHoles) +
                     " holes, most waiting " + std::to_string(FTotal.FMaxBacklogBytes / 2 * 1000 / uint64_t(FRate)) +
                     " ms, " +
                     (FTotal.FQueuedCount ? "left to play as a buffer came: least " +
                                                std::to_string(FTotal.FLeastQueuedUs / 1000) + " ms, mean " +
                                                std::to_string(FTotal.FQueuedUsSum / FTotal.FQueuedCount / 1000) + " ms, "
                                          : std::string()) +
                     "server buffer " + FGrantedText + ", reconnections " + std::to_string(FReconnections));
    }
    TPulseStream(const TPulseStream&) = delete;
    TPulseStream& operator=(const TPulseStream&) = delete;

    void Read(int16_t* samples, int count)
    {
        if (count <= 0)
            return;
        ++FFrames;
        int error = 0;
        if (Reconnected() && Started(error) && FConnection->Read(samples, count, error))
            return;
        if (FConnection)
            Lose(error);
        std::memset(samples, 0, size_t(count) * 2);
        KeepTime(count);
    }

    bool CanWrite(int count)
    {
        // Without a connection, or before the first buffer (which goes with its margin of
        // silence into an empty queue), writing does not wait on the server.
        return !FConnection || !FStartedPlaying || FConnection->HasRoom(count);
    }

    int LeftToPlay()
    {
        // Before the first buffer nothing plays, and nothing can run dry.
        if (!FConnection || !FStartedPlaying)
            return -1;
        return FConnection->LeftToPlay(FRate);
    }

    void Write(const int16_t* samples, int count)
    {
        if (count <= 0)
            return;
        ++FFrames;
        int error = 0;
        if (Reconnected() && Margin(count, error) && FConnection->Write(samples, count, error))
            return;
        if (FConnection)
            Lose(error);
        KeepTime(count);
    }

private:
    // Buffers come at the pace the server plays them, so the server's queue, once started,
    // stays about where it began. Started on the first buffer alone it would run near empty
    // as each next one comes, and any buffer a little late (a wake-up delayed on a busy
    // machine, the far end's own jitter) would leave a gap. So one buffer of silence goes
    // ahead of the first: every buffer then has one buffer's time of slack, for the delay of
    // that one buffer. After the server ran dry it is not put back: the buffers held up come
    // together and fill the queue again by themselves, and silence put in then would only
    // lengthen the gap. A queue that grew beyond its size is trimmed by the speaker (see
    // TSpeakerThread).
    bool Margin(int count, int& error)
    {
        if (FStartedPlaying)
            return true;
        FStartedPlaying = true;
        if (FSilence.size() < size_t(count))
            FSilence.assign(size_t(count), 0);
        return FConnection->Write(FSilence.data(), count, error);
    }

    // What the server captured between the stream's connection and its first read would
    // reach the far end late and delay everything after it for good (the far end plays at the
    // pace it receives): it is dropped, once per connection.
    bool Started(int& error)
    {
        if (FStarted)
            return true;
        FStarted = true;
        return FConnection->Flush(error);
    }

    bool Connect(int& error)
    {
        FStarted = false;
        FStartedPlaying = false;
        auto connection = std::make_unique<TPulseConnection>();
        if (!connection->Open(FInput, FDevice, FRate, FAttributes, FFlags, error))
            return false;
        FConnection = std::move(connection);
        const pa_buffer_attr& granted = FConnection->Granted();
        const auto ms = [&](uint32_t bytes) { return std::to_string(uint64_t(bytes) / 2 * 1000 / uint64_t(FRate)); };
        FGrantedText = FInput ? "fragsize " + ms(granted.fragsize) + " ms"
                              : "tlength " + ms(granted.tlength) + " ms minreq " + ms(granted.minreq) +
                                    " ms prebuf " + ms(granted.prebuf) + " ms";
        return true;
    }

    // True with a connection, making one when the last attempt is long enough ago.
    bool Reconnected()
    {
        if (FConnection)
            return true;
        const auto now = TClock::now();
        if (now < FNextAttempt)
            return false;
        FNextAttempt = now + kReconnectPeriod;
        int error = 0;
        if (!Connect(error))
            return false;
        ++FReconnections;
        LogAudio(FWhat + ": sound server back");
        return true;
    }

    void Lose(int error)
    {
        Collect();
        FConnection.reset();
        FNextAttempt = TClock::now() + kReconnectPeriod;
        FSchedule = TClock::now();
        LogAudio(FWhat + ": sound server lost (" + pa_strerror(error) + "); reconnecting");
    }

    // Adds the figures of the connection in place to those of the stream's earlier ones.
    void Collect()
    {
        if (!FConnection)
            return;
        const TPulseConnection::TStats stats = FConnection->Stats();
        FTotal.FUnderflows += stats.FUnderflows;
        FTotal.FHoles += stats.FHoles;
        FTotal.FMaxBacklogBytes = std::max(FTotal.FMaxBacklogBytes, stats.FMaxBacklogBytes);
        FTotal.FLeastQueuedUs = std::min(FTotal.FLeastQueuedUs, stats.FLeastQueuedUs);
        FTotal.FQueuedUsSum += stats.FQueuedUsSum;
        FTotal.FQueuedCount += stats.FQueuedCount;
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
    const pa_buffer_attr FAttributes;
    const pa_stream_flags_t FFlags;
    std::unique_ptr<TPulseConnection> FConnection;
    bool FStarted = false;  // read since the last connection
    bool FStartedPlaying = false;  // written since the last connection
    std::vector<int16_t> FSilence;
    TClock::time_point FNextAttempt{};
    TClock::time_point FSchedule{};
    // Figures for AudioStatsWanted.
    uint64_t FFrames = 0;
    uint64_t FReconnections = 0;
    TPulseConnection::TStats FTotal;
    std::string FGrantedText;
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
    bool CanWrite(int count) override { return FStream->CanWrite(count); }
    int LeftToPlay() override { return FStream->LeftToPlay(); }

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

namespace {

// The server fits its own buffering to what each stream asks for (without it, a null sink's
// monitor hands over captured sound in blocks of seconds); timing updates keep the latency
// figures current.
constexpr pa_stream_flags_t kStreamFlags =
    pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);

} // namespace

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
        true, DeviceName(device, true), "capture device " + std::to_string(device), sampleRate, attributes,
        kStreamFlags));
}

std::unique_ptr<IAudioPlaybackStream> TPulseAudioBackend::OpenPlayback(int device, int sampleRate,
                                                                       int framesPerBuffer, int bufferCount)
{
    if (sampleRate <= 0 || framesPerBuffer <= 0)
        throw ESipError(kAudioErrorBadFormat);
    // The server holds BufferCount buffers ahead of what it plays, this much counting its own
    // device buffer (it splits the time between the two), asks for one more as each is played,
    // and starts playing once one is there. The stream puts one buffer of silence ahead of
    // the first it is given (see TPulseStream::Write).
    const uint32_t bufferBytes = uint32_t(framesPerBuffer) * 2;
    pa_buffer_attr attributes{};
    attributes.maxlength = kServerChooses;
    attributes.tlength = bufferBytes * uint32_t(std::max(bufferCount, 1));
    attributes.prebuf = bufferBytes;
    attributes.minreq = bufferBytes;
    attributes.fragsize = kServerChooses;
    return std::make_unique<TPulsePlaybackStream>(std::make_unique<TPulseStream>(
        false, DeviceName(device, false), "playback device " + std::to_string(device), sampleRate, attributes,
        kStreamFlags));
}

} // namespace talvo
