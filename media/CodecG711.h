#pragma once
#include "media/IAudioCodec.h"
#include "media/PayloadType.h"

namespace talvo {

// The two G.711 laws differ only in their payload type and in how a sample becomes a byte and
// back, so one codec is written over a law that supplies those three things.

// u-law: the 14 most significant bits of each sample, with the all-zero code suppressed.
struct TULaw {
    static constexpr int kPayloadType = kPayloadPCMU;
    static uint8_t Encode(int16_t sample);
    static int16_t Decode(uint8_t code);
};

// A-law: samples go to A-law by way of full-16-bit u-law and the G.711 u-law to A-law code
// conversion, and come back through the A-law to u-law conversion and u-law expansion.
struct TALaw {
    static constexpr int kPayloadType = kPayloadPCMA;
    static uint8_t Encode(int16_t sample);
    static int16_t Decode(uint8_t code);
};

// G.711 under the given law: one byte per sample, 160 bytes per 20 ms frame.
// Stateless, so Encode and Decode may run on different threads at once.
// Instantiated for TULaw and TALaw only (in CodecG711.cpp).
template <typename Law>
class TCodecG711 : public IAudioCodec {
public:
    static constexpr int kPayloadType = Law::kPayloadType;

    int GetFrameSamples() override;
    int GetPayloadType() override;
    // Expands exactly payloadLength bytes; returns 2 * payloadLength (0 when not positive).
    int Decode(const uint8_t* payload, int16_t* pcm, int payloadLength) override;
    // Always 160 bytes.
    int Encode(const int16_t* pcm, uint8_t* payload) override;
};

extern template class TCodecG711<TULaw>;
extern template class TCodecG711<TALaw>;

// The names the registry, the tests and the benchmarks use.
using TCodecPCMU = TCodecG711<TULaw>;
using TCodecPCMA = TCodecG711<TALaw>;

} // namespace talvo
