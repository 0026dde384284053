#pragma once
#include "media/IAudioCodec.h"

namespace talvo {

// G.711 A-law, RTP payload type 8: one byte per sample, 160 bytes per 20 ms frame.
// Samples go to A-law by way of full-16-bit u-law and the G.711 u-law to A-law code
// conversion, and come back through the A-law to u-law conversion and u-law expansion.
// Stateless, so Encode and Decode may run on different threads at once.
class TCodecPCMA : public IAudioCodec {
public:
    static constexpr int kPayloadType = 8;

    int GetFrameSamples() override;
    int GetPayloadType() override;
    // Expands exactly payloadLength bytes; returns 2 * payloadLength (0 when not positive).
    int Decode(const uint8_t* payload, int16_t* pcm, int payloadLength) override;
    // Always 160 bytes.
    int Encode(const int16_t* pcm, uint8_t* payload) override;
};

} // namespace talvo
