/*
 * Wraps spandsp's G.722 encoder and decoder, whose states carry over from frame to frame.
 */
#include "media/CodecG722.h"

#include <algorithm>
#include <new>

#include <spandsp.h>

namespace talvo {

TCodecG722::TCodecG722()
    : FEncoder(g722_encode_init(nullptr, 64000, 0)), FDecoder(g722_decode_init(nullptr, 64000, 0))
{
    if (FEncoder == nullptr || FDecoder == nullptr) {
        // The destructor does not run when a constructor throws, so the half that was created is
        // freed here.
        if (FEncoder)
            g722_encode_free(FEncoder);
        if (FDecoder)
            g722_decode_free(FDecoder);
        throw std::bad_alloc();
    }
}

TCodecG722::~TCodecG722()
{
    g722_encode_free(FEncoder);
    g722_decode_free(FDecoder);
}

int TCodecG722::Decode(const uint8_t* payload, int16_t* pcm, int payloadLength)
{
    // Each byte yields two samples, so half the buffer's sample count is the limit.
    const int bytes = std::min(payloadLength, kMaxFrameSamples / 2);
    if (payload == nullptr || bytes <= 0)
        return 0;
    return 2 * g722_decode(FDecoder, pcm, payload, bytes);
}

int TCodecG722::Encode(const int16_t* pcm, uint8_t* payload)
{
    return g722_encode(FEncoder, payload, pcm, kFrameSamples);
}

} // namespace talvo
