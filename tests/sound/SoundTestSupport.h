#pragma once
// Helpers shared by the sound tests: building WAV images byte by byte, synthesising tones and
// measuring how much of a signal's energy sits at one frequency.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace talvo::test {

using TBytes = std::vector<uint8_t>;

inline void PutLe(TBytes& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

inline uint32_t GetLe(std::span<const uint8_t> in, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= uint32_t(in[at + size_t(i)]) << (8 * i);
    return v;
}

inline void PutChunk(TBytes& out, const char* id, uint32_t declaredSize, const TBytes& body) {
    out.insert(out.end(), id, id + 4);
    PutLe(out, declaredSize, 4);
    out.insert(out.end(), body.begin(), body.end());
}

inline TBytes FmtBody(int tag, uint32_t rate, int bits, size_t size = 16, int channels = 1) {
    TBytes b;
    PutLe(b, uint32_t(tag), 2);
    PutLe(b, uint32_t(channels), 2);
    PutLe(b, rate, 4);
    PutLe(b, rate * uint32_t(channels * bits / 8), 4);
    PutLe(b, uint32_t(channels * bits / 8), 2);
    PutLe(b, uint32_t(bits), 2);
    b.resize(size, 0);
    return b;
}

// "RIFF", a size, "WAVE" and then the given chunk bytes.
inline TBytes Riff(const TBytes& chunks) {
    TBytes out{'R', 'I', 'F', 'F'};
    PutLe(out, uint32_t(chunks.size() + 4), 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E'});
    out.insert(out.end(), chunks.begin(), chunks.end());
    return out;
}

inline TBytes PcmWav(uint32_t rate, int bits, const TBytes& data, int tag = 1, int channels = 1) {
    TBytes chunks;
    PutChunk(chunks, "fmt ", 16, FmtBody(tag, rate, bits, 16, channels));
    PutChunk(chunks, "data", uint32_t(data.size()), data);
    return Riff(chunks);
}

// Samples of a sine (optionally after a stretch of silence) at Rate.
inline std::vector<double> Sine(double freq, double amplitude, int rate, double seconds, double silenceBefore = 0) {
    std::vector<double> out(size_t(std::lround((seconds + silenceBefore) * rate)), 0.0);
    const size_t start = size_t(std::lround(silenceBefore * rate));
    for (size_t i = start; i < out.size(); ++i)
        out[i] = amplitude * std::sin(2 * M_PI * freq * double(i - start) / rate);
    return out;
}

// Encodes samples (in 16-bit units) as PCM of the given width, as WAV files store it.
inline TBytes EncodeSamples(const std::vector<double>& samples, int bits) {
    TBytes out;
    for (double s : samples) {
        const long v = std::lround(s);
        switch (bits) {
        case 8: out.push_back(uint8_t(128 + std::lround(s / 256.0))); break;
        case 16: PutLe(out, uint32_t(v), 2); break;
        case 24: PutLe(out, uint32_t(v * 256), 3); break;
        case 32: PutLe(out, uint32_t(v * 65536), 4); break;
        }
    }
    return out;
}

inline std::vector<double> Pcm16(std::span<const uint8_t> bytes) {
    std::vector<double> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = int16_t(GetLe(bytes, 2 * i, 2));
    return out;
}

inline std::vector<double> Slice(const std::vector<double>& s, size_t from, size_t to) {
    to = std::min(to, s.size());
    from = std::min(from, to);
    return {s.begin() + long(from), s.begin() + long(to)};
}

inline double Energy(const std::vector<double>& s) {
    double e = 0;
    for (double v : s)
        e += v * v;
    return e;
}

inline double Rms(const std::vector<double>& s) { return s.empty() ? 0 : std::sqrt(Energy(s) / double(s.size())); }

// Share of the signal's energy at Freq (Goertzel): 1 for a pure tone at Freq, near 0 when
// the tone is absent.
inline double ToneShare(const std::vector<double>& s, int rate, double freq) {
    const double energy = Energy(s);
    if (s.empty() || energy == 0)
        return 0;
    const double coeff = 2 * std::cos(2 * M_PI * freq / rate);
    double q1 = 0, q2 = 0;
    for (double v : s) {
        const double q0 = coeff * q1 - q2 + v;
        q2 = q1;
        q1 = q0;
    }
    const double power = q1 * q1 + q2 * q2 - coeff * q1 * q2;
    return power * 2 / (double(s.size()) * energy);
}

// A fresh directory removed with its contents when the object goes.
class TTempDir {
public:
    TTempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-sound-XXXXXX").string();
        FPath = mkdtemp(templ.data()) ? templ : std::string();
    }
    ~TTempDir() {
        std::error_code ec;
        if (!FPath.empty())
            std::filesystem::remove_all(FPath, ec);
    }
    std::string File(const std::string& name) const { return (std::filesystem::path(FPath) / name).string(); }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

inline void WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline TBytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace talvo::test
