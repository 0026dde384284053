// What creating sound sources costs: files are converted whole when a source is made, and
// recordings are GSM-encoded whole when saved.
#include "sound/GsmWav.h"
#include "sound/PcmConverter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <sstream>
#include <vector>

namespace {

std::vector<uint8_t> ToneWav(uint32_t rate, double seconds) {
    const uint32_t samples = uint32_t(rate * seconds);
    std::vector<uint8_t> w;
    auto put = [&w](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            w.push_back(uint8_t(v >> (8 * i)));
    };
    w.insert(w.end(), {'R', 'I', 'F', 'F'});
    put(36 + samples * 2, 4);
    w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    put(samples * 2, 4);
    for (uint32_t i = 0; i < samples; ++i)
        put(uint16_t(int16_t(9000 * std::sin(2 * M_PI * 1000 * i / rate))), 2);
    return w;
}

// 10 s of 44.1 kHz sound converted to 8 kHz, as when a music file is loaded for a call.
void BM_ConvertToPcm_44kTo8k_10s(benchmark::State& state) {
    const std::vector<uint8_t> wav = ToneWav(44100, 10);
    for (auto _ : state)
        benchmark::DoNotOptimize(talvo::ConvertToPcm(wav, 16, 8000));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wav.size()));
}
BENCHMARK(BM_ConvertToPcm_44kTo8k_10s)->Unit(benchmark::kMillisecond);

// One minute of recorded call saved as a GSM WAV file.
void BM_SaveAsGsmWav_60s(benchmark::State& state) {
    const std::vector<uint8_t> wav = ToneWav(8000, 60);
    const std::vector<uint8_t> pcm(wav.begin() + 44, wav.end());
    for (auto _ : state) {
        std::ostringstream out;
        talvo::SaveAsGsmWav(pcm, out);
        benchmark::DoNotOptimize(out.str().size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pcm.size()));
}
BENCHMARK(BM_SaveAsGsmWav_60s)->Unit(benchmark::kMillisecond);

} // namespace
