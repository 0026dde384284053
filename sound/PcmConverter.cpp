#include "sound/PcmConverter.h"

#include "base/SipError.h"
#include "sound/GsmWav.h"
#include "sound/WavHeader.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <memory>
#include <string>

namespace talvo {

namespace {

// Rates outside this range are not sound a telephone can use, and a tiny declared rate
// would turn a small file into a huge upsampled buffer.
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 384000;
// Conversion happens once, when a source is created, so a good filter costs nothing later.
constexpr int kResamplerQuality = SPEEX_RESAMPLER_QUALITY_DESKTOP;

struct TResamplerDeleter {
    void operator()(SpeexResamplerState* st) const { speex_resampler_destroy(st); }
};

bool IsSupportedWidth(int bits) { return bits == 8 || bits == 16 || bits == 24 || bits == 32; }
bool IsSupportedRate(int rate) { return rate >= kMinRate && rate <= kMaxRate; }

// The average of the channels of each frame: a stereo file read as one channel would play at
// half speed with its two sides interleaved. A trailing partial frame is dropped.
std::vector<int16_t> MixToMono(std::vector<int16_t> samples, int channels) {
    if (channels <= 1)
        return samples;
    const size_t frames = samples.size() / size_t(channels);
    for (size_t f = 0; f < frames; ++f) {
        int64_t sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += samples[f * size_t(channels) + size_t(c)];
        samples[f] = int16_t(sum / channels);
    }
    samples.resize(frames);
    return samples;
}

std::vector<int16_t> ToSamples(std::span<const uint8_t> data, int bits) {
    const size_t width = size_t(bits / 8);
    std::vector<int16_t> samples(data.size() / width);
    const uint8_t* p = data.data();
    for (size_t i = 0; i < samples.size(); ++i, p += width) {
        switch (bits) {
        case 8: samples[i] = int16_t((p[0] - 128) * 256); break;        // 8-bit PCM is unsigned
        default: samples[i] = int16_t(p[width - 2] | p[width - 1] << 8); // keep the top 16 bits
        }
    }
    return samples;
}

std::vector<uint8_t> FromSamples(std::span<const int16_t> samples, int bits) {
    std::vector<uint8_t> out(samples.size() * size_t(bits / 8));
    for (size_t i = 0; i < samples.size(); ++i) {
        const uint16_t s = uint16_t(samples[i]);
        if (bits == 8) {
            out[i] = uint8_t((s >> 8) ^ 0x80);
        } else {
            out[2 * i] = uint8_t(s);
            out[2 * i + 1] = uint8_t(s >> 8);
        }
    }
    return out;
}

} // namespace

bool IsConvertiblePcm(int bits, int rate) { return IsSupportedWidth(bits) && IsSupportedRate(rate); }

void AppendMono16(std::span<const uint8_t> data, int bits, int channels, std::vector<int16_t>& out) {
    const size_t frameBytes = size_t(bits / 8) * size_t(std::max(channels, 1));
    const std::vector<int16_t> mono =
        MixToMono(ToSamples(data.first(data.size() / frameBytes * frameBytes), bits), std::max(channels, 1));
    out.insert(out.end(), mono.begin(), mono.end());
}

std::vector<int16_t> ResamplePcm16(std::span<const int16_t> samples, int inRate, int outRate) {
    if (inRate == outRate || samples.empty())
        return {samples.begin(), samples.end()};
    if (!IsSupportedRate(inRate) || !IsSupportedRate(outRate))
        throw ESipError("unsupported sample rate conversion " + std::to_string(inRate) + " Hz to " +
                        std::to_string(outRate) + " Hz");

    int err = 0;
    std::unique_ptr<SpeexResamplerState, TResamplerDeleter> st(
        speex_resampler_init(1, spx_uint32_t(inRate), spx_uint32_t(outRate), kResamplerQuality, &err));
    if (!st)
        throw ESipError(std::string("cannot open the rate converter: ") + speex_resampler_strerror(err));
    // The filter delays its output; dropping its leading zeros and flushing it with zeros at
    // the end keeps the result aligned with the input.
    speex_resampler_skip_zeros(st.get());

    const size_t wanted = size_t((uint64_t(samples.size()) * uint64_t(outRate) + uint64_t(inRate) / 2) /
                                 uint64_t(inRate));
    std::vector<int16_t> out(wanted + 64);
    size_t produced = 0;
    size_t consumed = 0;
    const std::vector<int16_t> zeros(size_t(speex_resampler_get_input_latency(st.get())) * 2 + 64);
    bool flushed = false;
    while (produced < wanted) {
        const bool input = consumed < samples.size();
        if (!input && flushed)
            break;
        const int16_t* in = input ? samples.data() + consumed : zeros.data();
        spx_uint32_t inLen = spx_uint32_t(input ? std::min<size_t>(samples.size() - consumed, 1 << 16)
                                                : zeros.size());
        spx_uint32_t outLen = spx_uint32_t(std::min<size_t>(out.size() - produced, 1 << 20));
        if (speex_resampler_process_int(st.get(), 0, in, &inLen, out.data() + produced, &outLen) !=
            RESAMPLER_ERR_SUCCESS)
            break;
        if (inLen == 0 && outLen == 0)
            break;
        produced += outLen;
        if (input)
            consumed += inLen;
        else
            flushed = true;
        if (produced == out.size())
            break;
    }
    out.resize(std::min(produced, wanted));
    out.resize(wanted); // a short tail (never more than a few samples) is completed with silence
    return out;
}

std::vector<uint8_t> ConvertToPcm(std::span<const uint8_t> source, int wantedBits, int wantedRate) {
    if ((wantedBits != 8 && wantedBits != 16) || !IsSupportedRate(wantedRate))
        throw ESipError("unsupported PCM output: " + std::to_string(wantedBits) + " bits, " +
                        std::to_string(wantedRate) + " Hz");

    const TWavHeader header = ReadWavHeader(source);
    std::span<const uint8_t> data = source.subspan(header.FDataOffset, header.FDataSize);
    if (data.empty())
        return {};

    int bits = header.FBitsPerSample;
    int rate = header.FSamplesPerSecond;
    std::vector<uint8_t> decoded;
    switch (header.FFormatTag) {
    case kWavFormatPcm:
        break;
    case kWavFormatGsm610:
        decoded = DecodeGsmToPcm(data);
        data = decoded;
        bits = 16;
        rate = 8000;
        break;
    case kWavFormatRaw:
        bits = 16;
        rate = 8000;
        break;
    default:
        throw ESipError("unsupported WAV format " + std::to_string(header.FFormatTag) +
                        " (only PCM and GSM 6.10 are read)");
    }
    if (!IsSupportedWidth(bits) || !IsSupportedRate(rate))
        throw ESipError("unsupported PCM format: " + std::to_string(bits) + " bits, " +
                        std::to_string(rate) + " Hz");

    // Channels are interleaved frame by frame; a file that names none is taken as mono.
    const int channels = header.FFormatTag == kWavFormatPcm ? std::max(header.FChannels, 1) : 1;
    if (bits == wantedBits && rate == wantedRate && channels == 1)
        return {data.begin(), data.end()};
    // Sources hold at most 2 GiB; refuse before allocating rather than after.
    const uint64_t outBytes = uint64_t(data.size() / size_t(bits / 8)) * uint64_t(wantedRate) / uint64_t(rate) *
                              uint64_t(wantedBits / 8);
    if (outBytes > uint64_t(INT32_MAX))
        throw ESipError("sound too long: over 2 GiB once converted");
    const std::vector<int16_t> samples = ResamplePcm16(MixToMono(ToSamples(data, bits), channels), rate, wantedRate);
    return FromSamples(samples, wantedBits);
}

} // namespace talvo
