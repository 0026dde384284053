#pragma once
#include "media/IAudioCodec.h"
#include "media/PayloadType.h"

#include <memory>

#include <speex/speex_bits.h>

namespace talvo {

class TSpeexLibrary;

// Speex narrow band, RTP payload type 110: 160-sample frames at 8000 Hz, quality 10,
// perceptual enhancement off; the payload is whatever the encoder writes for the frame.
// Calls go through a TSpeexLibrary loaded at run time, kept alive by every codec using it.
//
// Encoder and decoder have their own Speex state and bit buffer, so Encode and Decode may
// run on different threads at once; each direction is single-threaded.
class TCodecSpeex : public IAudioCodec {
public:
    static constexpr int kPayloadType = kPayloadSpeex;

    // Uses the process-wide library; throws std::runtime_error when it is not available.
    TCodecSpeex();
    // Throws std::runtime_error when library is null or the codec cannot be created.
    explicit TCodecSpeex(std::shared_ptr<const TSpeexLibrary> library);
    ~TCodecSpeex() override;
    TCodecSpeex(const TCodecSpeex&) = delete;
    TCodecSpeex& operator=(const TCodecSpeex&) = delete;

    int GetFrameSamples() override;
    int GetPayloadType() override;
    // Always returns 320. An empty, truncated or corrupt payload that the decoder rejects
    // gives a frame of silence. Samples are rounded to the nearest integer and clipped to
    // the 16-bit range.
    int Decode(const uint8_t* payload, int16_t* pcm, int payloadLength) override;
    // Returns the number of bytes the encoder produced for the frame.
    int Encode(const int16_t* pcm, uint8_t* payload) override;

private:
    void Release();

    std::shared_ptr<const TSpeexLibrary> FLibrary;
    SpeexBits FEncoderBits{};
    SpeexBits FDecoderBits{};
    void* FEncoder = nullptr;
    void* FDecoder = nullptr;
};

} // namespace talvo
