#include "sound/GsmWav.h"

#include "base/AudioFrame.h"
#include "base/SipError.h"
#include "sound/GsmWavDecoder.h"

#include <gsm.h>

#include <cstring>
#include <memory>
#include <ostream>

namespace talvo {

namespace {

struct TGsmDeleter {
    void operator()(gsm_state* state) const { gsm_destroy(state); }
};
using TGsmPtr = std::unique_ptr<gsm_state, TGsmDeleter>;

// A codec state using the WAV #49 packing: two frames share one 65-byte block, the first
// taking 32.5 bytes and the second the rest.
TGsmPtr NewWav49Codec() {
    TGsmPtr codec(gsm_create());
    if (codec) {
        int on = 1;
        gsm_option(codec.get(), GSM_OPT_WAV49, &on);
    }
    return codec;
}

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

} // namespace

std::vector<uint8_t> EncodePcmToGsm(std::span<const uint8_t> pcm) {
    std::vector<uint8_t> out;
    TGsmPtr codec = NewWav49Codec();
    if (!codec)
        return out;
    const size_t blocks = pcm.size() / kGsmWavBlockPcmBytes;
    out.resize(blocks * kGsmWavBlockBytes);
    gsm_signal samples[2 * kFrameSamples];
    for (size_t b = 0; b < blocks; ++b) {
        const uint8_t* in = pcm.data() + b * kGsmWavBlockPcmBytes;
        for (size_t i = 0; i < 2 * kFrameSamples; ++i)
            samples[i] = gsm_signal(uint16_t(in[2 * i] | in[2 * i + 1] << 8));
        // The first frame fills 32 bytes and leaves half a byte for the second, which then
        // writes 33 bytes starting at offset 32.
        uint8_t* block = out.data() + b * kGsmWavBlockBytes;
        gsm_encode(codec.get(), samples, block);
        gsm_encode(codec.get(), samples + kFrameSamples, block + 32);
    }
    return out;
}

std::vector<uint8_t> DecodeGsmToPcm(std::span<const uint8_t> gsm) {
    std::vector<int16_t> samples;
    samples.reserve(gsm.size() / kGsmWavBlockBytes * (kGsmWavBlockPcmBytes / 2));
    TGsmWavDecoder decoder;
    decoder.Decode(gsm, samples);
    std::vector<uint8_t> out(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        PutLe16(out.data() + 2 * i, uint16_t(samples[i]));
    return out;
}

std::array<uint8_t, kGsmWavHeaderBytes> GsmWavHeader(uint32_t gsmDataSize) {
    std::array<uint8_t, kGsmWavHeaderBytes> h{};
    uint8_t* p = h.data();
    std::memcpy(p, "RIFF", 4);
    PutLe32(p + 4, gsmDataSize + 40);
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    PutLe32(p + 16, 20);
    PutLe16(p + 20, 49);   // GSM 06.10
    PutLe16(p + 22, 1);    // channels
    PutLe32(p + 24, 8000); // samples per second
    PutLe32(p + 28, 1625); // average bytes per second: 8000 / 320 blocks of 65 bytes
    PutLe16(p + 32, uint16_t(kGsmWavBlockBytes));
    PutLe16(p + 34, 0);    // bits per sample: not meaningful for GSM
    PutLe16(p + 36, 2);    // extra format bytes
    PutLe16(p + 38, 320);  // samples per block
    std::memcpy(p + 40, "data", 4);
    PutLe32(p + 44, gsmDataSize);
    return h;
}

void SaveAsGsmWav(std::span<const uint8_t> pcm, std::ostream& out) {
    // The RIFF size fields are 32 bits wide: sound beyond some 730 hours does not fit and is
    // left out rather than written with wrapped sizes.
    constexpr size_t kMaxBlocks = (UINT32_MAX - 40) / kGsmWavBlockBytes;
    if (pcm.size() / kGsmWavBlockPcmBytes > kMaxBlocks)
        pcm = pcm.first(kMaxBlocks * kGsmWavBlockPcmBytes);
    const std::vector<uint8_t> gsm = EncodePcmToGsm(pcm);
    const auto header = GsmWavHeader(uint32_t(gsm.size()));
    out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
    out.write(reinterpret_cast<const char*>(gsm.data()), std::streamsize(gsm.size()));
    out.flush();
    if (!out)
        throw ESipError("cannot write the GSM WAV data");
}

} // namespace talvo
