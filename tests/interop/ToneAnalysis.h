#pragma once
// Test tones made with sox, and what a WAV file holds, measured with the Goertzel filter.
#include "tests/interop/ChildProcess.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace talvo::test {

// Writes a sine of Frequency Hz, Seconds long, at half of full scale, as 8 kHz 16-bit mono.
inline bool MakeTone(const std::string& sox, const std::filesystem::path& file, int frequency, int seconds)
{
    TChildProcess process;
    if (!process.Start({sox, "-n", "-r", "8000", "-c", "1", "-b", "16", file.string(), "synth",
                        std::to_string(seconds), "sine", std::to_string(frequency), "vol", "0.5"}))
        return false;
    return process.Wait(10000) == std::optional<int>(0);
}

struct TWavSound {
    int FRate = 0;
    std::vector<int16_t> FSamples; // the first channel
};

// A 16-bit PCM WAV file; no samples when it is anything else.
inline TWavSound ReadWav(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto u16 = [&](size_t at) { return unsigned(uint8_t(data[at])) | unsigned(uint8_t(data[at + 1])) << 8; };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    TWavSound sound;
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0)
        return sound;
    unsigned channels = 0;
    unsigned bits = 0;
    for (size_t at = 12; at + 8 <= data.size();) {
        const std::string id = data.substr(at, 4);
        const size_t size = u32(at + 4);
        const size_t body = at + 8;
        if (id == "fmt " && body + 16 <= data.size()) {
            channels = u16(body + 2);
            sound.FRate = int(u32(body + 4));
            bits = u16(body + 14);
            if (u16(body) != 1)
                return {};
        } else if (id == "data" && bits == 16 && channels > 0) {
            const size_t end = std::min(data.size(), body + size);
            for (size_t p = body; p + 2 * channels <= end; p += 2 * channels)
                sound.FSamples.push_back(int16_t(u16(p)));
            return sound;
        }
        at = body + size + (size & 1);
    }
    return {};
}

// The amplitude of the Frequency component of Samples (about half the peak for a pure tone).
inline double ToneLevel(const std::vector<int16_t>& samples, int rate, double frequency)
{
    if (samples.empty() || rate <= 0)
        return 0;
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0;
    double s2 = 0;
    for (const int16_t x : samples) {
        const double s = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return std::sqrt(std::max(power, 0.0)) / double(samples.size());
}

} // namespace talvo::test
