// Cost of the conference mix and of the call recorder per 20 ms frame.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/AudioFrame.h"
#include "sip/Call.h"
#include "media/SipConference.h"
#include "media/SipRecorder.h"
#include "sip/Account.h"

namespace talvo {
namespace {

using TFrame = std::array<int16_t, kFrameSamples>;

TFrame Ramp(int start)
{
    TFrame f;
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = int16_t(start + int(i) * 7);
    return f;
}

// One round: every call of a conference of range(0) calls receives one frame and sends one,
// as their media threads do every 20 ms. Calls carry real 32-digit Call-IDs.
void BM_ConferenceRound(benchmark::State& state)
{
    const auto account = std::make_shared<TAccount>("", "127.0.0.1", "100", "pw", "");
    std::vector<std::shared_ptr<TCall>> calls;
    for (int64_t i = 0; i < state.range(0); ++i)
        calls.push_back(std::make_shared<TCall>(account, nullptr, ""));
    TSipConference conference;
    const TFrame peer = Ramp(-500), microphone = Ramp(300);
    TFrame frame;
    for (auto _ : state) {
        for (const auto& call : calls) {
            frame = peer;
            conference.MixIncoming(call->Media(), frame.data());
            frame = microphone;
            conference.MixOutgoing(call->Media(), frame.data());
        }
        benchmark::DoNotOptimize(frame);
    }
    state.counters["frames/s"] =
        benchmark::Counter(double(state.iterations()) * double(2 * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConferenceRound)->Arg(2)->Arg(6);

// One sent and one received frame into the recorder (one recorded frame), cleared every
// minute of recording so that memory stays bounded.
void BM_RecorderFramePair(benchmark::State& state)
{
    TSipRecorder recorder;
    const TFrame sent = Ramp(100), received = Ramp(-100);
    int frames = 0;
    for (auto _ : state) {
        recorder.AddIncoming(received.data());
        recorder.AddOutgoing(sent.data());
        if (++frames == 3000) {
            state.PauseTiming();
            recorder.Clear();
            frames = 0;
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_RecorderFramePair);

// Saving a minute of recording (3000 frames) as GSM WAV into memory.
void BM_RecorderSaveMinute(benchmark::State& state)
{
    TSipRecorder recorder;
    const TFrame sent = Ramp(100), received = Ramp(-100);
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 3003; ++i) {
            recorder.AddIncoming(received.data());
            recorder.AddOutgoing(sent.data());
        }
        std::ostringstream out;
        state.ResumeTiming();
        recorder.SaveToStream(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_RecorderSaveMinute)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace talvo
