/*
 * Converts between 16-bit PCM and G.711 bytes, one sample at a time: the template holds the frame
 * loops and the law passed to it converts the single sample.
 */
#include "media/CodecG711.h"

#include "base/AudioFrame.h"
#include "media/G711.h"

namespace talvo {

uint8_t TULaw::Encode(int16_t sample)
{
    return g711::LinearToUlaw14(sample);
}

int16_t TULaw::Decode(uint8_t code)
{
    return g711::kUlawExpansion[code];
}

uint8_t TALaw::Encode(int16_t sample)
{
    return g711::LinearToAlaw(sample);
}

int16_t TALaw::Decode(uint8_t code)
{
    return g711::kAlawExpansion[code];
}

template <typename Law>
int TCodecG711<Law>::GetFrameSamples()
{
    return kFrameSamples;
}

template <typename Law>
int TCodecG711<Law>::GetPayloadType()
{
    return kPayloadType;
}

template <typename Law>
int TCodecG711<Law>::Decode(const uint8_t* payload, int16_t* pcm, int payloadLength)
{
    if (payloadLength <= 0)
        return 0;
    for (int i = 0; i < payloadLength; ++i)
        pcm[i] = Law::Decode(payload[i]);
    // The result counts PCM bytes, not samples: 160 payload bytes give 160 samples and return 320.
    return 2 * payloadLength;
}

template <typename Law>
int TCodecG711<Law>::Encode(const int16_t* pcm, uint8_t* payload)
{
    for (int i = 0; i < kFrameSamples; ++i)
        payload[i] = Law::Encode(pcm[i]);
    return kFrameSamples;
}

// The template bodies are visible only here, so a further law needs its own instantiation or its
// users fail to link.
template class TCodecG711<TULaw>;
template class TCodecG711<TALaw>;

} // namespace talvo
