// Cost of one 20 ms frame (160 samples) through each codec, each direction.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "base/AudioFrame.h"
#include "media/CodecGSM.h"
#include "media/CodecG711.h"
#include "media/CodecSpeex.h"
#include "media/SpeexLibrary.h"

namespace talvo {
namespace {

constexpr int kFrames = 50; // one second of signal, cycled

// A speech-like signal: two tones with a slow level change and some noise.
std::vector<std::vector<int16_t>> Signal()
{
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 300);
    std::vector<std::vector<int16_t>> frames(kFrames, std::vector<int16_t>(kFrameSamples));
    for (int f = 0; f < kFrames; ++f)
        for (int i = 0; i < kFrameSamples; ++i) {
            const double t = (f * kFrameSamples + i) / 8000.0;
            const double level = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
            const double x = level * (6000 * std::sin(2 * std::numbers::pi * 220 * t)
                                      + 3000 * std::sin(2 * std::numbers::pi * 1300 * t))
                + noise(random);
            frames[f][i] = static_cast<int16_t>(std::lround(x));
        }
    return frames;
}

template <typename TMake>
void EncodeFrames(benchmark::State& state, TMake make)
{
    auto codec = make();
    if (!codec) {
        state.SkipWithError("codec not available");
        return;
    }
    const auto frames = Signal();
    uint8_t payload[IAudioCodec::kMaxPayload];
    int f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec->Encode(frames[f].data(), payload));
        benchmark::ClobberMemory();
        f = (f + 1) % kFrames;
    }
}

template <typename TMake>
void DecodeFrames(benchmark::State& state, TMake make)
{
    auto codec = make();
    if (!codec) {
        state.SkipWithError("codec not available");
        return;
    }
    // The payloads of the same signal, encoded by another instance.
    auto encoder = make();
    std::vector<std::vector<uint8_t>> payloads;
    for (const auto& frame : Signal()) {
        std::vector<uint8_t> payload(IAudioCodec::kMaxPayload);
        payload.resize(encoder->Encode(frame.data(), payload.data()));
        payloads.push_back(payload);
    }
    int16_t pcm[kFrameSamples];
    int f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec->Decode(payloads[f].data(), pcm, int(payloads[f].size())));
        benchmark::ClobberMemory();
        f = (f + 1) % kFrames;
    }
}

IAudioCodecPtr MakePCMU() { return std::make_shared<TCodecPCMU>(); }
IAudioCodecPtr MakePCMA() { return std::make_shared<TCodecPCMA>(); }
IAudioCodecPtr MakeGSM() { return std::make_shared<TCodecGSM>(); }
IAudioCodecPtr MakeSpeex()
{
    auto library = TSpeexLibrary::Default();
    return library ? std::make_shared<TCodecSpeex>(library) : nullptr;
}

void BM_Encode_PCMU(benchmark::State& state) { EncodeFrames(state, MakePCMU); }
void BM_Decode_PCMU(benchmark::State& state) { DecodeFrames(state, MakePCMU); }
void BM_Encode_PCMA(benchmark::State& state) { EncodeFrames(state, MakePCMA); }
void BM_Decode_PCMA(benchmark::State& state) { DecodeFrames(state, MakePCMA); }
void BM_Encode_GSM(benchmark::State& state) { EncodeFrames(state, MakeGSM); }
void BM_Decode_GSM(benchmark::State& state) { DecodeFrames(state, MakeGSM); }
void BM_Encode_Speex(benchmark::State& state) { EncodeFrames(state, MakeSpeex); }
void BM_Decode_Speex(benchmark::State& state) { DecodeFrames(state, MakeSpeex); }

BENCHMARK(BM_Encode_PCMU);
BENCHMARK(BM_Decode_PCMU);
BENCHMARK(BM_Encode_PCMA);
BENCHMARK(BM_Decode_PCMA);
BENCHMARK(BM_Encode_GSM);
BENCHMARK(BM_Decode_GSM);
BENCHMARK(BM_Encode_Speex);
BENCHMARK(BM_Decode_Speex);

} // namespace
} // namespace talvo
