#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace talvo {

// One codec instance per call. Encode runs on the capture thread and Decode on the RTP
// receive thread at the same time, so an implementation keeps the two directions' state apart.
//
// A call's audio runs at its codec's sample rate: frames of 20 ms, GetFrameSamples() samples
// of GetSampleRate() Hz (160 at 8 kHz for G.711, GSM and Speex; 320 for G.722; 960 for Opus).
class IAudioCodec {
public:
    virtual ~IAudioCodec() = default;

    // Samples per 20 ms frame at the codec's sample rate.
    virtual int GetFrameSamples() = 0;
    virtual int GetPayloadType() = 0;
    // Decodes one received payload into Pcm and returns the number of PCM bytes written.
    // Pcm must hold at least max(kMaxFrameSamples, PayloadLength) samples (G.711 gives one
    // sample per byte).
    virtual int Decode(const uint8_t* payload, int16_t* pcm, int payloadLength) = 0;
    // Encodes one frame of GetFrameSamples() samples into Payload (at least kMaxPayload bytes)
    // and returns the payload length in bytes.
    virtual int Encode(const int16_t* pcm, uint8_t* payload) = 0;

    // The rate of the PCM the codec takes and gives.
    virtual int GetSampleRate() { return 8000; }
    // The RTP timestamp clock, which is not always the sampling rate: G.722 samples at 16 kHz
    // and counts at 8 kHz for historical reasons.
    virtual int GetClockRate() { return GetSampleRate(); }
    // The encoding as an SDP rtpmap names it ("opus/48000/2"), and its format parameters;
    // empty for the static types that the old offers listed without rtpmap.
    virtual std::string GetRtpMap() { return {}; }
    virtual std::string GetFormatParameters() { return {}; }
    // The payload type the peer gave this codec in its SDP (a dynamic type's number is the
    // peer's choice); GetPayloadType() until told otherwise. Codecs of static types ignore it.
    virtual int GetWirePayloadType() { return GetPayloadType(); }
    virtual void SetWirePayloadType(int) {}
    // Frames lost before a received one: fills Pcm with a frame that stands for the missing one
    // (Next, the payload that arrived after the gap, may carry a coarse copy of it; nullptr
    // when the missing frame is not the last before it) and returns its PCM bytes. 0 when the
    // codec cannot conceal: the gap then stays silent, as it always was.
    virtual int Conceal(const uint8_t* /*next*/, int /*nextLength*/, int16_t* /*pcm*/) { return 0; }

    static constexpr int kMaxPayload = 1024;
    // The longest frame of any codec: 20 ms at 48 kHz.
    static constexpr int kMaxFrameSamples = 960;
};

using IAudioCodecPtr = std::shared_ptr<IAudioCodec>;

// The call's sample rate: its codec's, 8 kHz without one.
inline int CodecSampleRate(const IAudioCodecPtr& codec)
{
    return codec ? codec->GetSampleRate() : 8000;
}

} // namespace talvo
