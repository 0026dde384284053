// Cost of echo cancellation and noise suppression per 20 ms frame at each call rate: the far
// end's frame given as it goes to the speaker plus the captured frame with its echo processed,
// what one call adds to its media path every frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "media/EchoCanceller.h"

namespace talvo {
namespace {

constexpr int kFrames = 100; // two seconds, cycled

void CancelEcho(benchmark::State& state)
{
    const int rate = int(state.range(0));
    const int samples = rate / 50;
    const int delay = rate * 60 / 1000;
    // A far end of two tones at a slowly changing level with noise; the microphone hears it
    // 60 ms later at half the level, with a near end of its own.
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, 200);
    std::vector<int16_t> farEnd(size_t(kFrames * samples));
    std::vector<int16_t> mic(farEnd.size());
    for (size_t i = 0; i < farEnd.size(); ++i) {
        const double t = double(i) / rate;
        const double level = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 2 * t);
        farEnd[i] = int16_t(std::lround(level * (5000 * std::sin(2 * std::numbers::pi * 240 * t) +
                                                 2500 * std::sin(2 * std::numbers::pi * 1700 * t)) +
                                        noise(random)));
    }
    for (size_t i = 0; i < mic.size(); ++i) {
        const double t = double(i) / rate;
        const double echo = i >= size_t(delay) ? 0.5 * farEnd[i - size_t(delay)] : 0;
        mic[i] = int16_t(std::lround(echo + 1500 * std::sin(2 * std::numbers::pi * 450 * t)));
    }
    SetEchoCancellationEnabled(true);
    TEchoCanceller canceller;
    std::vector<int16_t> frame(static_cast<size_t>(samples), 0);
    int at = 0;
    for (auto _ : state) {
        const size_t offset = size_t(at) * size_t(samples);
        canceller.AnalyzeFarEnd(farEnd.data() + offset, samples, rate);
        std::copy(mic.begin() + long(offset), mic.begin() + long(offset) + samples, frame.begin());
        canceller.ProcessNearEnd(frame.data(), samples, rate);
        benchmark::DoNotOptimize(frame.data());
        at = (at + 1) % kFrames;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CancelEcho)->Arg(8000)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace talvo
