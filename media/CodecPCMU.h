#pragma once
#include "media/IAudioCodec.h"

namespace talvo {

// G.711 u-law, RTP payload type 0: one byte per sample, 160 bytes per 20 ms frame.
// Stateless, so Encode and Decode may run on different threads at once.
class TCodecPCMU : public IAudioCodec {
public:
    static constexpr int kPayloadType = 0;

    int GetFrameSamples() override;
    int GetPayloadType() override;
    // Expands exactly payloadLength bytes; returns 2 * payloadLength (0 when not positive).
    int Decode(const uint8_t* payload, int16_t* pcm, int payloadLength) override;
    // Always 160 bytes.
    int Encode(const int16_t* pcm, uint8_t* payload) override;
};

} // namespace talvo
