// Mouth-to-ear delay over loopback: how long after a frame has been captured on one phone its
// sound starts playing on the other. Two client components call each other on 127.0.0.1 with
// memory audio devices. The caller's microphone hears silence with a 20 ms tone burst every
// 300 ms; the callee's speaker device notes when each burst starts to play.
//
// A device plays what it is given in order, each piece once the earlier ones have played, so
// the moment a sample plays is known from the moment it was written and what was still
// queued. Mouth to ear runs from the capture of the burst's first loud sample to the moment it
// plays. A frame cannot leave before its last sample is captured, so 20 ms of that is the
// frame itself; the rest (the manual time of an iteration, "added") is what the stack adds.
// The design sends each frame at the next capture tick, so 20 ms is the floor of that.
//
// Cases: each codec on a fresh call; u-law after one RFC 2833 digit and after hold and resume
// (both leave a gap in the audio sequence numbers).
#include "tests/media/EndToEndSupport.h"

#include "base/AudioFrame.h"
#include "media/AudioBackend.h"
#include "media/CodecRegistry.h"
#include "media/MemoryAudioBackend.h"
#include "media/PayloadType.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>

using namespace talvo;
using namespace talvo::test;

namespace {

using TClock = std::chrono::steady_clock;
using TMs = std::chrono::duration<double, std::milli>;

constexpr int kBurstPeriodFrames = 15;  // 300 ms
constexpr double kBurstAmplitude = 12000;
constexpr int kLoud = 3000;             // a sample this loud starts a burst ...
constexpr int kQuietSamples = 3 * kFrameSamples;  // ... after 60 ms without one

constexpr double kFrameMs = 20;

constexpr int kSpeakerDevice = 1;
constexpr int kMicrophoneDevice = 0;

// Capture times of the bursts and play times of their starts, matched in time order.
class TDelayProbe {
public:
    // When the first loud sample of a burst was captured.
    void BurstCaptured(TClock::time_point at)
    {
        std::lock_guard<std::mutex> guard(FLock);
        FCaptures.push_back(at);
    }

    // Samples written to the speaker device that start to play at Start.
    void Played(const int16_t* samples, int count, TClock::time_point start)
    {
        std::lock_guard<std::mutex> guard(FLock);
        for (int i = 0; i < count; ++i) {
            if (std::abs(samples[i]) < kLoud) {
                ++FQuiet;
                continue;
            }
            if (FQuiet >= kQuietSamples) {
                const auto at = start + std::chrono::duration_cast<TClock::duration>(
                                            std::chrono::duration<double>(i / double(kAudioSampleRate)));
                // The burst is the last one captured before it played.
                auto it = std::upper_bound(FCaptures.begin(), FCaptures.end(), at);
                if (it != FCaptures.begin())
                    FDelays.push_back(TMs(at - *std::prev(it)).count());
            }
            FQuiet = 0;
        }
        FChanged.notify_all();
    }

    // The next burst's mouth-to-ear delay in ms, or a negative value when none played within
    // TimeoutMs.
    double Next(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(FLock);
        if (!FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !FDelays.empty(); }))
            return -1;
        const double delay = FDelays.front();
        FDelays.pop_front();
        return delay;
    }

    void Forget()
    {
        std::lock_guard<std::mutex> guard(FLock);
        FDelays.clear();
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<TClock::time_point> FCaptures;
    std::deque<double> FDelays;
    int FQuiet = 0;
};

// A memory capture device whose frames are replaced by silence and the periodic burst.
class TBurstCapture : public IAudioCaptureStream {
public:
    TBurstCapture(std::unique_ptr<IAudioCaptureStream> device, std::shared_ptr<TDelayProbe> probe)
        : FDevice(std::move(device)), FProbe(std::move(probe))
    {
    }

    void Read(int16_t* samples, int count) override
    {
        FDevice->Read(samples, count); // returns when the last sample is due
        const auto complete = TClock::now();
        std::fill(samples, samples + count, int16_t(0));
        if (++FFrames % kBurstPeriodFrames == 0) {
            for (int i = 0; i < count; ++i)
                samples[i] = int16_t(std::lround(kBurstAmplitude * std::sin(2 * M_PI * 1000 * i / kAudioSampleRate)));
            // The burst starts with a 0: its first loud sample is the second of the frame,
            // captured 159 samples before the frame was complete.
            FProbe->BurstCaptured(complete - std::chrono::duration_cast<TClock::duration>(
                                                 std::chrono::duration<double>((count - 1) / double(kAudioSampleRate))));
        }
    }

private:
    std::unique_ptr<IAudioCaptureStream> FDevice;
    std::shared_ptr<TDelayProbe> FProbe;
    int64_t FFrames = 0;
};

// A memory playback device that tells the probe when each written piece starts to play.
class TTimedPlayback : public IAudioPlaybackStream {
public:
    TTimedPlayback(std::unique_ptr<IAudioPlaybackStream> device, std::shared_ptr<TDelayProbe> probe)
        : FDevice(std::move(device)), FProbe(std::move(probe))
    {
    }

    void Write(const int16_t* samples, int count) override
    {
        // Plays once what was written before has played, or now when the device ran dry.
        const auto start = std::max(TClock::now(), FEnd);
        FEnd = start + std::chrono::duration_cast<TClock::duration>(
                           std::chrono::duration<double>(count / double(kAudioSampleRate)));
        FProbe->Played(samples, count, start);
        FDevice->Write(samples, count);
    }

private:
    std::unique_ptr<IAudioPlaybackStream> FDevice;
    std::shared_ptr<TDelayProbe> FProbe;
    TClock::time_point FEnd{};
};

// Memory devices, with the caller's microphone and the callee's speaker watched.
class TProbeBackend : public IAudioBackend {
public:
    explicit TProbeBackend(std::shared_ptr<TDelayProbe> probe) : FProbe(std::move(probe)) {}

    std::vector<std::string> GetCaptureDeviceNames() override { return FDevices.GetCaptureDeviceNames(); }
    std::vector<std::string> GetPlaybackDeviceNames() override { return FDevices.GetPlaybackDeviceNames(); }
    std::unique_ptr<IAudioCaptureStream> OpenCapture(int device, int sampleRate, int framesPerBuffer) override
    {
        auto stream = FDevices.OpenCapture(device, sampleRate, framesPerBuffer);
        if (device == kMicrophoneDevice)
            return std::make_unique<TBurstCapture>(std::move(stream), FProbe);
        return stream;
    }
    std::unique_ptr<IAudioPlaybackStream> OpenPlayback(int device, int sampleRate, int framesPerBuffer,
                                                       int bufferCount) override
    {
        auto stream = FDevices.OpenPlayback(device, sampleRate, framesPerBuffer, bufferCount);
        if (device == kSpeakerDevice)
            return std::make_unique<TTimedPlayback>(std::move(stream), FProbe);
        return stream;
    }
    // The memory devices' answer: their threads stay at the process's priority.
    bool PlaysInRealTime() const override { return FDevices.PlaysInRealTime(); }

private:
    std::shared_ptr<TDelayProbe> FProbe;
    TMemoryAudioBackend FDevices{2, 2};
};

enum TAfter { afFreshCall = 0, afDigit = 1, afHoldResume = 2 };

void BM_MouthToEar(benchmark::State& state)
{
    const int payloadType = int(state.range(0));
    const auto after = TAfter(state.range(1));
    if (!IsCodecRegistered(payloadType)) {
        state.SkipWithError("codec not available");
        return;
    }
    auto probe = std::make_shared<TDelayProbe>();
    SetAudioBackend(std::make_shared<TProbeBackend>(probe));
    {
        TLoopPhone alice("alice");
        TLoopPhone bob("bob");
        const std::vector<TLoopPhone*> both{&alice, &bob};
        const ISipAccountPtr account = alice.AccountTo(bob);
        bob.AccountTo(alice);
        alice.FClient.Engine()->SetCodecs({payloadType});
        bob.FClient.Engine()->SetCodecs({payloadType});
        const auto call = Connect(alice, account, bob, kMicrophoneDevice, kMicrophoneDevice, kSpeakerDevice,
                                  kSpeakerDevice);
        if (!call) {
            state.SkipWithError("the call was not set up");
            SetAudioBackend(nullptr);
            return;
        }
        // Audio flows for a while first: a gap right at the start is no gap to the receiver.
        Pump(both, 500);
        if (after == afDigit) {
            alice.FClient.DtmfMethod = dtmfRFC2833;
            alice.FClient.SendDtmf(call->FCaller, "5");
            PumpUntil(both, [&] { return !bob.FDigits.empty(); }, kLoopPatienceMs);
        } else if (after == afHoldResume) {
            const size_t answered = alice.FInviteOks.size();
            alice.FClient.HoldCall(call->FCaller);
            PumpUntil(both, [&] { return alice.FInviteOks.size() > answered; }, kLoopPatienceMs);
            Pump(both, 300);
            alice.FClient.ResumeCall(call->FCaller);
            PumpUntil(both, [&] { return alice.FInviteOks.size() > answered + 1; }, kLoopPatienceMs);
        }
        Pump(both, 400);
        probe->Forget();

        std::vector<double> delays;
        for (auto _ : state) {
            double delay = -1;
            PumpUntil(both, [&] { return (delay = probe->Next(10)) >= 0; }, 2000);
            if (delay < 0) {
                state.SkipWithError("a burst did not arrive");
                break;
            }
            // What the stack adds: all but the frame's own 20 ms.
            state.SetIterationTime((delay - kFrameMs) / 1000);
            delays.push_back(delay);
        }
        if (!delays.empty()) {
            const auto [low, high] = std::minmax_element(delays.begin(), delays.end());
            const double mean = std::accumulate(delays.begin(), delays.end(), 0.0) / double(delays.size());
            state.counters["mouth_to_ear_ms"] = mean;
            state.counters["added_ms"] = mean - kFrameMs;
            state.counters["added_min_ms"] = *low - kFrameMs;
            state.counters["added_max_ms"] = *high - kFrameMs;
        }
        HangUp(alice, bob, *call);
    }
    SetAudioBackend(nullptr);
}

} // namespace

BENCHMARK(BM_MouthToEar)
    ->ArgNames({"pt", "after"})
    ->Args({kPayloadPCMU, afFreshCall})
    ->Args({kPayloadPCMA, afFreshCall})
    ->Args({kPayloadGSM, afFreshCall})
    ->Args({kPayloadSpeex, afFreshCall})
    ->Args({kPayloadPCMU, afDigit})
    ->Args({kPayloadPCMU, afHoldResume})
    ->UseManualTime()
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);
