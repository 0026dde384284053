#pragma once
#include "media/IAudioCodec.h"
#include "media/PayloadType.h"

#include <memory>

struct gsm_state;

namespace talvo {

// GSM 06.10 full rate, RTP payload type 3: one 33-byte frame per 20 ms in the RTP layout
// (0xD signature nibble, then the 260 parameter bits most significant first), which is
// libgsm's plain frame format. Each frame is coded on its own, so a frame encoded now is
// the frame sent now: there is no pairing of frames and no added delay.
//
// The encoder and the decoder are separate libgsm states: Encode (capture thread) and
// Decode (RTP thread) may run at the same time; each direction is single-threaded.
class TCodecGSM : public IAudioCodec {
public:
    static constexpr int kPayloadType = kPayloadGSM;
    // One coded frame; not kFrameBytes, which counts the PCM of a frame.
    static constexpr int kPayloadBytes = 33;

    TCodecGSM();

    int GetFrameSamples() override;
    int GetPayloadType() override;
    // Always returns 320. Only the first 33 bytes are read; a shorter payload, or one
    // without the GSM signature, decodes to silence.
    int Decode(const uint8_t* payload, int16_t* pcm, int payloadLength) override;
    // Always returns 33.
    int Encode(const int16_t* pcm, uint8_t* payload) override;

private:
    struct TGsmDeleter {
        void operator()(gsm_state* state) const;
    };
    std::unique_ptr<gsm_state, TGsmDeleter> FEncoder;
    std::unique_ptr<gsm_state, TGsmDeleter> FDecoder;
};

} // namespace talvo
