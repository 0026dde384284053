#pragma once
#include "media/IAudioCodec.h"
#include "media/PayloadType.h"

struct g722_encode_state_s;
struct g722_decode_state_s;

namespace talvo {

// G.722 at 64 kbit/s, static RTP payload type 9, from spandsp: 16 kHz sampling, 320 samples a
// frame coded into 160 bytes. Its RTP clock runs at 8 kHz (the rate RFC 3551 kept for it by
// mistake and everybody followed), so the SDP names it "G722/8000".
//
// The encoder and the decoder are separate states: Encode (capture thread) and Decode (RTP
// thread) may run at the same time.
class TCodecG722 : public IAudioCodec {
public:
    static constexpr int kPayloadType = kPayloadG722;
    static constexpr int kSampleRate = 16000;
    static constexpr int kFrameSamples = 320;
    static constexpr int kPayloadBytes = 160;

    TCodecG722();
    ~TCodecG722() override;
    TCodecG722(const TCodecG722&) = delete;
    TCodecG722& operator=(const TCodecG722&) = delete;

    int GetFrameSamples() override { return kFrameSamples; }
    int GetPayloadType() override { return kPayloadType; }
    int GetSampleRate() override { return kSampleRate; }
    int GetClockRate() override { return 8000; }
    std::string GetRtpMap() override { return "G722/8000"; }
    // Two samples per payload byte; a payload longer than the decode buffer's
    // kMaxFrameSamples samples is cut there.
    int Decode(const uint8_t* payload, int16_t* pcm, int payloadLength) override;
    // Always returns 160.
    int Encode(const int16_t* pcm, uint8_t* payload) override;

private:
    g722_encode_state_s* FEncoder;
    g722_decode_state_s* FDecoder;
};

} // namespace talvo
