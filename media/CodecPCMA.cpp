/*
 * Converts between 16-bit PCM and A-law bytes, sample by sample.
 */
#include "media/CodecPCMA.h"

#include "media/G711.h"

namespace talvo {

namespace {
constexpr int kFrameSamples = 160;
}

int TCodecPCMA::GetFrameSamples()
{
    return kFrameSamples;
}

int TCodecPCMA::GetPayloadType()
{
    return kPayloadType;
}

int TCodecPCMA::Decode(const uint8_t* payload, int16_t* pcm, int payloadLength)
{
    if (payloadLength <= 0)
        return 0;
    for (int i = 0; i < payloadLength; ++i)
        pcm[i] = g711::kAlawExpansion[payload[i]];
    // Counts bytes of PCM: 160 payload bytes return 320.
    return 2 * payloadLength;
}

int TCodecPCMA::Encode(const int16_t* pcm, uint8_t* payload)
{
    // Reads a full frame, so pcm must hold 160 samples and payload have room for 160 bytes.
    for (int i = 0; i < kFrameSamples; ++i)
        payload[i] = g711::LinearToAlaw(pcm[i]);
    return kFrameSamples;
}

} // namespace talvo
