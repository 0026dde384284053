/*
 * Converts between 16-bit PCM and u-law bytes, sample by sample.
 */
#include "media/CodecPCMU.h"

#include "media/G711.h"

namespace talvo {

namespace {
constexpr int kFrameSamples = 160;
}

int TCodecPCMU::GetFrameSamples()
{
    return kFrameSamples;
}

int TCodecPCMU::GetPayloadType()
{
    return kPayloadType;
}

int TCodecPCMU::Decode(const uint8_t* payload, int16_t* pcm, int payloadLength)
{
    if (payloadLength <= 0)
        return 0;
    // Writes one sample per payload byte, so pcm needs room for payloadLength samples.
    for (int i = 0; i < payloadLength; ++i)
        pcm[i] = g711::kUlawExpansion[payload[i]];
    return 2 * payloadLength;
}

int TCodecPCMU::Encode(const int16_t* pcm, uint8_t* payload)
{
    // Takes no length: the caller must supply a full frame of 160 samples.
    for (int i = 0; i < kFrameSamples; ++i)
        payload[i] = g711::LinearToUlaw14(pcm[i]);
    return kFrameSamples;
}

} // namespace talvo
