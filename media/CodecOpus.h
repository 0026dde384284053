#pragma once
#include "media/IAudioCodec.h"
#include "media/PayloadType.h"

#include <atomic>

struct OpusEncoder;
struct OpusDecoder;

namespace talvo {

// Opus from libopus, mono voice at 48 kHz in 20 ms frames. The SDP names it "opus/48000/2" as
// RFC 7587 requires of every Opus stream; we send mono, and the decoder takes a stereo peer's
// packets down to mono. The encoder puts a coarse copy of each frame into the next packet
// (in-band FEC); a lost frame is rebuilt from that copy when the next packet came, else
// concealed by the decoder.
//
// The payload type is dynamic: 111 in our offers, the peer's number once its SDP gave one.
// The encoder and the decoder are separate states: Encode (capture thread) and Decode and
// Conceal (RTP thread) may run at the same time.
class TCodecOpus : public IAudioCodec {
public:
    static constexpr int kPayloadType = kPayloadOpus;
    static constexpr int kSampleRate = 48000;
    static constexpr int kFrameSamples = 960;
    // Voice in full band with room for the FEC copy.
    static constexpr int kBitrate = 32000;
    // The loss the encoder plans for: its FEC copies are made only when it expects some.
    static constexpr int kExpectedLossPercent = 10;
    // The encoder's effort, 0 to 10. The encoder is most of an Opus call's CPU; at 5 it costs
    // about a fifth less per frame than at the library's 10, for no difference a voice at this
    // rate lets one hear.
    static constexpr int kComplexity = 5;

    TCodecOpus();
    ~TCodecOpus() override;
    TCodecOpus(const TCodecOpus&) = delete;
    TCodecOpus& operator=(const TCodecOpus&) = delete;

    int GetFrameSamples() override { return kFrameSamples; }
    int GetPayloadType() override { return kPayloadType; }
    int GetSampleRate() override { return kSampleRate; }
    std::string GetRtpMap() override { return "opus/48000/2"; }
    std::string GetFormatParameters() override { return "useinbandfec=1"; }
    int GetWirePayloadType() override { return FWireType; }
    void SetWirePayloadType(int type) override { FWireType = type; }
    // Packets of up to 20 ms; a longer or broken one decodes to nothing.
    int Decode(const uint8_t* payload, int16_t* pcm, int payloadLength) override;
    int Encode(const int16_t* pcm, uint8_t* payload) override;
    int Conceal(const uint8_t* next, int nextLength, int16_t* pcm) override;

private:
    OpusEncoder* FEncoder = nullptr;
    OpusDecoder* FDecoder = nullptr;
    std::atomic<int> FWireType{kPayloadType};
};

} // namespace talvo
