// Cost of the work the audio threads add per 20 ms frame: converting a frame for a device that
// cannot run at 8 kHz, and a frame through the speaker's bounded queue.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "media/AudioBackend.h"
#include "media/MemoryAudioBackend.h"
#include "media/SpeakerThread.h"
#include "media/StreamResampler.h"

namespace talvo {
namespace {

std::vector<int16_t> Tone(int rate, int samples)
{
    std::vector<int16_t> out(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i)
        out[size_t(i)] = int16_t(8000 * std::sin(2 * 3.14159265358979 * 440 * i / rate));
    return out;
}

// One 20 ms frame from a 48 kHz device down to 8 kHz (capture) or back up (playback).
void BM_ResampleFrame(benchmark::State& state)
{
    const int in = int(state.range(0));
    const int out = int(state.range(1));
    TStreamResampler resampler(in, out);
    const auto frame = Tone(in, in / 50);
    std::vector<int16_t> converted;
    for (auto _ : state) {
        converted.clear();
        resampler.Process(frame.data(), int(frame.size()), converted);
        benchmark::DoNotOptimize(converted.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResampleFrame)->Args({48000, 8000})->Args({8000, 48000})->Args({44100, 8000});

// Play and CanPlay as the receive thread calls them, with the device stalled so that the
// queue stays full after the first 16 frames: the cost of a dropped frame, as in a burst.
void BM_SpeakerPlayFullQueue(benchmark::State& state)
{
    auto backend = std::make_shared<TMemoryAudioBackend>();
    auto recording = backend->SetPlaybackToMemory(0);
    recording->SetStalled(true);
    SetAudioBackend(backend);
    {
        TSpeakerThread speaker(0);
        const auto frame = Tone(kAudioSampleRate, kAudioFrameSamples);
        for (auto _ : state) {
            if (speaker.CanPlay())
                speaker.Play(frame.data(), kAudioFrameBytes);
            speaker.Play(frame.data(), kAudioFrameBytes);
        }
        recording->SetStalled(false);
    }
    SetAudioBackend(nullptr);
}
BENCHMARK(BM_SpeakerPlayFullQueue);

} // namespace
} // namespace talvo
