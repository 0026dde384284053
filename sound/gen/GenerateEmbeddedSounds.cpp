// Build-time tool: synthesises the sounds built into Talvo (twelve key tones and the ring
// tone) as complete WAV files and writes them as C++ byte arrays.
//
//   GenerateEmbeddedSounds <header to write> <source to write> [directory for .wav copies]
//
// It depends on nothing but the standard library, so it builds before the Talvo libraries.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

using TBytes = std::vector<uint8_t>;

void PutText(TBytes& out, const char* text) {
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(text[i]));
}

void PutLe(TBytes& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// A mono 16-bit PCM WAV file; with a "fact" chunk (sample count) when asked.
TBytes MakeWav(const std::vector<int16_t>& samples, uint32_t rate, bool withFact) {
    const uint32_t dataSize = uint32_t(samples.size() * 2);
    TBytes out;
    PutText(out, "RIFF");
    PutLe(out, 4 + 24 + (withFact ? 12 : 0) + 8 + dataSize, 4);
    PutText(out, "WAVE");
    PutText(out, "fmt ");
    PutLe(out, 16, 4);
    PutLe(out, 1, 2);        // PCM
    PutLe(out, 1, 2);        // mono
    PutLe(out, rate, 4);
    PutLe(out, rate * 2, 4); // bytes per second
    PutLe(out, 2, 2);        // block align
    PutLe(out, 16, 2);       // bits per sample
    if (withFact) {
        PutText(out, "fact");
        PutLe(out, 4, 4);
        PutLe(out, uint32_t(samples.size()), 4);
    }
    PutText(out, "data");
    PutLe(out, dataSize, 4);
    for (int16_t s : samples)
        PutLe(out, uint16_t(s), 2);
    return out;
}

// 300 ms of the key's two frequencies, each at amplitude 16000 so that their sum peaks just
// under full scale, then 50 ms of silence; 8000 samples per second. Short raised-cosine
// edges keep the tone from clicking.
TBytes KeyTone(double low, double high) {
    constexpr int kRate = 8000;
    constexpr int kToneSamples = 2400;
    constexpr int kSilenceSamples = 400;
    constexpr int kEdge = 16;
    std::vector<int16_t> samples(kToneSamples + kSilenceSamples, 0);
    for (int i = 0; i < kToneSamples; ++i) {
        const double t = double(i) / kRate;
        double gain = 1.0;
        const int fromEdge = std::min(i, kToneSamples - 1 - i);
        if (fromEdge < kEdge)
            gain = 0.5 - 0.5 * std::cos(kPi * fromEdge / kEdge);
        const double v = 16000.0 * (std::sin(2 * kPi * low * t) + std::sin(2 * kPi * high * t));
        samples[size_t(i)] = int16_t(std::lround(gain * v));
    }
    return MakeWav(samples, kRate, false);
}

// A soft two-note chime ("ding" on E5, "dong" on C5) with bell-like decaying partials,
// fading to silence well before the 2.3 s after which the ring player starts it again.
TBytes RingTone() {
    constexpr int kRate = 22050;
    constexpr size_t kSamples = 103322 / 2;
    struct TNote {
        double FStart, FFrequency;
    };
    const TNote notes[] = {{0.00, 659.25}, {0.42, 523.25}};
    // Partials of a small bell: relative frequency, level and decay time in seconds.
    const double partials[][3] = {{1.0, 1.0, 0.55}, {2.0, 0.30, 0.30}, {3.0, 0.10, 0.18}, {4.2, 0.04, 0.10}};

    std::vector<double> mix(kSamples, 0.0);
    for (const TNote& note : notes) {
        for (size_t i = size_t(note.FStart * kRate); i < kSamples; ++i) {
            const double t = double(i) / kRate - note.FStart;
            const double attack = 0.5 - 0.5 * std::cos(kPi * std::min(1.0, t / 0.008));
            double v = 0;
            for (const auto& p : partials)
                v += p[1] * std::exp(-t / p[2]) * std::sin(2 * kPi * note.FFrequency * p[0] * t);
            mix[i] += attack * v;
        }
    }
    // Fade the tail out completely by 2.2 s so that the loop joins on silence.
    const size_t fadeStart = size_t(1.6 * kRate), fadeEnd = size_t(2.2 * kRate);
    for (size_t i = fadeStart; i < kSamples; ++i)
        mix[i] *= i >= fadeEnd ? 0.0 : 0.5 + 0.5 * std::cos(kPi * double(i - fadeStart) / double(fadeEnd - fadeStart));

    double peak = 0;
    for (double v : mix)
        peak = std::max(peak, std::fabs(v));
    std::vector<int16_t> samples(kSamples);
    for (size_t i = 0; i < kSamples; ++i)
        samples[i] = int16_t(std::lround(mix[i] / peak * 20000.0));
    return MakeWav(samples, kRate, true);
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out.flush());
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " <header> <source> [wav directory]\n";
        return 2;
    }
    // Resources 1 to 12: the keys 1-9, 0, *, #.
    const double keys[12][2] = {{697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336}, {770, 1477},
                                {852, 1209}, {852, 1336}, {852, 1477}, {941, 1336}, {941, 1209}, {941, 1477}};
    std::vector<TBytes> sounds;
    for (const auto& key : keys)
        sounds.push_back(KeyTone(key[0], key[1]));
    sounds.push_back(RingTone());

    std::string header =
        "// Generated by GenerateEmbeddedSounds; do not edit.\n"
        "#pragma once\n#include <cstddef>\n#include <cstdint>\n\nnamespace talvo {\n\n"
        "struct TEmbeddedSoundData {\n    const uint8_t* FBytes;\n    size_t FSize;\n};\n\n"
        "extern const TEmbeddedSoundData kEmbeddedSoundData[" + std::to_string(sounds.size()) + "];\n\n"
        "} // namespace talvo\n";

    std::string source = "// Generated by GenerateEmbeddedSounds; do not edit.\n#include \"EmbeddedSoundData.h\"\n\n"
                         "namespace talvo {\n\nnamespace {\n\n";
    char hex[16];
    for (size_t s = 0; s < sounds.size(); ++s) {
        source += "const uint8_t kSound" + std::to_string(s + 1) + "[] = {";
        for (size_t i = 0; i < sounds[s].size(); ++i) {
            std::snprintf(hex, sizeof hex, "%s0x%02x,", i % 20 == 0 ? "\n    " : "", sounds[s][i]);
            source += hex;
        }
        source += "\n};\n\n";
    }
    source += "} // namespace\n\nconst TEmbeddedSoundData kEmbeddedSoundData[" + std::to_string(sounds.size()) + "] = {\n";
    for (size_t s = 0; s < sounds.size(); ++s)
        source += "    {kSound" + std::to_string(s + 1) + ", sizeof kSound" + std::to_string(s + 1) + "},\n";
    source += "};\n\n} // namespace talvo\n";

    if (!WriteText(argv[1], header) || !WriteText(argv[2], source)) {
        std::cerr << "cannot write " << argv[1] << " or " << argv[2] << "\n";
        return 1;
    }
    if (argc > 3) {
        for (size_t s = 0; s < sounds.size(); ++s)
            WriteText(std::string(argv[3]) + "/sound" + std::to_string(s + 1) + ".wav",
                      std::string(sounds[s].begin(), sounds[s].end()));
    }
    return 0;
}
