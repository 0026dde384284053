#pragma once
#include <cstdint>
#include <memory>

namespace talvo {

// One codec instance per call. Encode runs on the capture thread and Decode on the RTP
// receive thread at the same time, so an implementation keeps the two directions' state apart.
class IAudioCodec {
public:
    virtual ~IAudioCodec() = default;

    // Samples per 20 ms frame; 160 for every codec of the system.
    virtual int GetFrameSamples() = 0;
    virtual int GetPayloadType() = 0;
    // Decodes one received payload into Pcm and returns the number of PCM bytes written.
    // Pcm must hold at least max(160, PayloadLength) samples (G.711 gives one sample per byte).
    virtual int Decode(const uint8_t* payload, int16_t* pcm, int payloadLength) = 0;
    // Encodes one frame of 160 samples into Payload (at least kMaxPayload bytes) and returns
    // the payload length in bytes.
    virtual int Encode(const int16_t* pcm, uint8_t* payload) = 0;

    static constexpr int kMaxPayload = 1024;
};

using IAudioCodecPtr = std::shared_ptr<IAudioCodec>;

} // namespace talvo
