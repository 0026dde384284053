#include "sound/GsmWavDecoder.h"

#include "base/AudioFrame.h"
#include "sound/GsmWav.h"

#include <gsm.h>

#include <cstring>

namespace talvo {

void TGsmWavDecoder::TDeleter::operator()(gsm_state* state) const
{
    gsm_destroy(state);
}

TGsmWavDecoder::TGsmWavDecoder()
{
    Reset();
}

TGsmWavDecoder::~TGsmWavDecoder() = default;

void TGsmWavDecoder::Reset()
{
    // The WAV #49 packing: two frames share one block, the first taking 32.5 bytes.
    FCodec.reset(gsm_create());
    if (FCodec) {
        int on = 1;
        gsm_option(FCodec.get(), GSM_OPT_WAV49, &on);
    }
}

bool TGsmWavDecoder::Decode(std::span<const uint8_t> blocks, std::vector<int16_t>& out)
{
    if (!FCodec)
        return false;
    gsm_signal samples[2 * kFrameSamples];
    // gsm_decode takes a non-const pointer; decode from a copy of each block.
    gsm_byte block[kGsmWavBlockBytes];
    for (size_t at = 0; blocks.size() - at >= kGsmWavBlockBytes; at += kGsmWavBlockBytes) {
        std::memcpy(block, blocks.data() + at, kGsmWavBlockBytes);
        // Decoding reads 33 bytes for the first frame and the 32 after them for the second.
        if (gsm_decode(FCodec.get(), block, samples) != 0 ||
            gsm_decode(FCodec.get(), block + 33, samples + kFrameSamples) != 0)
            return false;
        out.insert(out.end(), samples, samples + 2 * kFrameSamples);
    }
    return true;
}

} // namespace talvo
