// Cost of one 20 ms frame through each codec, each direction (160 samples at 8 kHz; 320 for
// G.722, 960 for Opus), and of converting a frame between rates.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "base/AudioFrame.h"
#include "media/CodecG722.h"
#include "media/CodecGSM.h"
#include "media/CodecOpus.h"
#include "media/FrameResampler.h"
#include "media/CodecG711.h"
#include "media/CodecSpeex.h"
#include "media/SpeexLibrary.h"

namespace talvo {
namespace {

constexpr int kFrames = 50; // one second of signal, cycled

// A speech-like signal: two tones with a slow level change and some noise.
std::vector<std::vector<int16_t>> Signal(int rate = 8000)
{
    // The fixed seed restarts the same noise on each call, so repeated runs time the same samples
    // and figures stay comparable.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 300);
    // 20 ms of samples: 8000 / 50 = 160, 48000 / 50 = 960.
    const int samples = rate / 50;
    std::vector<std::vector<int16_t>> frames(kFrames, std::vector<int16_t>(size_t(samples)));
    for (int f = 0; f < kFrames; ++f)
        for (int i = 0; i < samples; ++i) {
            // Time runs on across frames, so the tones do not jump at a frame boundary: at 8 kHz,
            // frame 1 starts at 160 / 8000 = 0.02 s. The level and both tones complete whole
            // cycles in the one second, so going from frame 49 back to frame 0 keeps their phase
            // too.
            const double t = (f * samples + i) / double(rate);
            const double level = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t);
            const double x = level * (6000 * std::sin(2 * std::numbers::pi * 220 * t)
                                      + 3000 * std::sin(2 * std::numbers::pi * 1300 * t))
                + noise(random);
            // The tones peak at 9000 at most, which leaves the noise (deviation 300) far from the
            // 16-bit limit, so the cast needs no clamp.
            frames[f][i] = static_cast<int16_t>(std::lround(x));
        }
    return frames;
}

// Times Encode alone: the codec and its signal, made at the codec's own rate, are ready before the
// loop. One instance takes the frames in order, so any state it keeps carries over as in a call. A
// null codec marks the benchmark as skipped instead of crashing it.
template <typename TMake>
void EncodeFrames(benchmark::State& state, TMake make)
{
    auto codec = make();
    if (!codec) {
        state.SkipWithError("codec not available");
        return;
    }
    const auto frames = Signal(codec->GetSampleRate());
    uint8_t payload[IAudioCodec::kMaxPayload];
    int f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec->Encode(frames[f].data(), payload));
        // Makes the compiler treat the payload bytes as read; keeping only the returned length
        // would not protect those writes.
        benchmark::ClobberMemory();
        f = (f + 1) % kFrames;
    }
}

// Times Decode alone: the whole second is encoded before the loop, in the order the decoder will
// see it.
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
    for (const auto& frame : Signal(codec->GetSampleRate())) {
        std::vector<uint8_t> payload(IAudioCodec::kMaxPayload);
        // Cuts the buffer to the bytes Encode produced, since the vector's size is later passed to
        // Decode as the payload length. A PCMU frame of 160 samples leaves 160 bytes.
        payload.resize(encoder->Encode(frame.data(), payload.data()));
        payloads.push_back(payload);
    }
    int16_t pcm[IAudioCodec::kMaxFrameSamples];
    int f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(codec->Decode(payloads[f].data(), pcm, int(payloads[f].size())));
        benchmark::ClobberMemory();
        f = (f + 1) % kFrames;
    }
}

// Factories rather than shared instances: DecodeFrames needs two separate codecs, and each run of
// a benchmark must start with fresh codec state.
IAudioCodecPtr MakePCMU() { return std::make_shared<TCodecPCMU>(); }
IAudioCodecPtr MakePCMA() { return std::make_shared<TCodecPCMA>(); }
IAudioCodecPtr MakeGSM() { return std::make_shared<TCodecGSM>(); }
IAudioCodecPtr MakeSpeex()
{
    // Without the library this returns null, which the benchmarks report as skipped while the
    // other codecs still run.
    auto library = TSpeexLibrary::Default();
    return library ? std::make_shared<TCodecSpeex>(library) : nullptr;
}

IAudioCodecPtr MakeG722() { return std::make_shared<TCodecG722>(); }
IAudioCodecPtr MakeOpus() { return std::make_shared<TCodecOpus>(); }

// Opus standing in for a lost frame from the next packet's FEC copy.
void BM_Conceal_Opus(benchmark::State& state)
{
    TCodecOpus encoder;
    TCodecOpus decoder;
    const auto frames = Signal(TCodecOpus::kSampleRate);
    std::vector<std::vector<uint8_t>> payloads;
    for (const auto& frame : frames) {
        std::vector<uint8_t> payload(IAudioCodec::kMaxPayload);
        payload.resize(size_t(encoder.Encode(frame.data(), payload.data())));
        payloads.push_back(payload);
    }
    int16_t pcm[IAudioCodec::kMaxFrameSamples];
    int f = 0;
    for (auto _ : state) {
        // Each iteration conceals and none decodes normally, so the figure is the cost of
        // concealment alone. The packet at f plays the part of the one that follows the lost
        // frame.
        benchmark::DoNotOptimize(decoder.Conceal(payloads[f].data(), int(payloads[f].size()), pcm));
        benchmark::ClobberMemory();
        f = (f + 1) % kFrames;
    }
}

// One frame from a call's rate to another, as a wideband call's conference, recorder and
// detectors need (48 kHz to 8 kHz) or a device left at 8 kHz (8 kHz to 16 kHz).
void ConvertFrames(benchmark::State& state, int inRate, int outRate)
{
    // One resampler serves the whole loop, so consecutive frames pass through it as one stream and
    // its setup is not timed.
    TFrameResampler resampler;
    const auto frames = Signal(inRate);
    int16_t out[IAudioCodec::kMaxFrameSamples];
    int f = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(resampler.Convert(frames[f].data(), inRate, out, outRate));
        benchmark::ClobberMemory();
        f = (f + 1) % kFrames;
    }
}
// Takes 960 samples in and gives 160 out per frame; the next one takes 160 and gives 320.
void BM_Convert_48kTo8k(benchmark::State& state) { ConvertFrames(state, 48000, 8000); }
void BM_Convert_8kTo16k(benchmark::State& state) { ConvertFrames(state, 8000, 16000); }

// BENCHMARK registers a function that takes only the state, and reports it under the function's
// name, so each codec and direction gets its own small wrapper.
void BM_Encode_PCMU(benchmark::State& state) { EncodeFrames(state, MakePCMU); }
void BM_Decode_PCMU(benchmark::State& state) { DecodeFrames(state, MakePCMU); }
void BM_Encode_PCMA(benchmark::State& state) { EncodeFrames(state, MakePCMA); }
void BM_Decode_PCMA(benchmark::State& state) { DecodeFrames(state, MakePCMA); }
void BM_Encode_GSM(benchmark::State& state) { EncodeFrames(state, MakeGSM); }
void BM_Decode_GSM(benchmark::State& state) { DecodeFrames(state, MakeGSM); }
void BM_Encode_Speex(benchmark::State& state) { EncodeFrames(state, MakeSpeex); }
void BM_Decode_Speex(benchmark::State& state) { DecodeFrames(state, MakeSpeex); }

void BM_Encode_G722(benchmark::State& state) { EncodeFrames(state, MakeG722); }
void BM_Decode_G722(benchmark::State& state) { DecodeFrames(state, MakeG722); }
void BM_Encode_Opus(benchmark::State& state) { EncodeFrames(state, MakeOpus); }
void BM_Decode_Opus(benchmark::State& state) { DecodeFrames(state, MakeOpus); }

BENCHMARK(BM_Encode_PCMU);
BENCHMARK(BM_Decode_PCMU);
BENCHMARK(BM_Encode_PCMA);
BENCHMARK(BM_Decode_PCMA);
BENCHMARK(BM_Encode_GSM);
BENCHMARK(BM_Decode_GSM);
BENCHMARK(BM_Encode_Speex);
BENCHMARK(BM_Decode_Speex);
BENCHMARK(BM_Encode_G722);
BENCHMARK(BM_Decode_G722);
BENCHMARK(BM_Encode_Opus);
BENCHMARK(BM_Decode_Opus);
BENCHMARK(BM_Conceal_Opus);
BENCHMARK(BM_Convert_48kTo8k);
BENCHMARK(BM_Convert_8kTo16k);

} // namespace
} // namespace talvo
