/*
 * Codes 48 kHz voice with libopus and fills in lost frames. Encoder and decoder keep their state
 * from packet to packet, so each must be fed in stream order.
 */
#include "media/CodecOpus.h"

#include <new>

#include <opus/opus.h>

namespace talvo {

TCodecOpus::TCodecOpus()
{
    int error = OPUS_OK;
    FEncoder = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &error);
    if (FEncoder != nullptr)
        FDecoder = opus_decoder_create(kSampleRate, 1, &error);
    if (FEncoder == nullptr || FDecoder == nullptr) {
        // A throwing constructor skips the destructor, so an encoder left without its decoder is
        // released here.
        opus_encoder_destroy(FEncoder);
        throw std::bad_alloc();
    }
    opus_encoder_ctl(FEncoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(FEncoder, OPUS_SET_BITRATE(kBitrate));
    opus_encoder_ctl(FEncoder, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(FEncoder, OPUS_SET_PACKET_LOSS_PERC(kExpectedLossPercent));
    opus_encoder_ctl(FEncoder, OPUS_SET_COMPLEXITY(kComplexity));
}

TCodecOpus::~TCodecOpus()
{
    opus_encoder_destroy(FEncoder);
    opus_decoder_destroy(FDecoder);
}

int TCodecOpus::Decode(const uint8_t* payload, int16_t* pcm, int payloadLength)
{
    if (payload == nullptr || payloadLength <= 0)
        return 0;
    // The limit is in samples; a packet that holds more makes libopus return a negative error,
    // which becomes 0 below.
    const int samples = opus_decode(FDecoder, payload, payloadLength, pcm, kMaxFrameSamples, 0);
    // Samples become bytes: 960 give 1920.
    return samples > 0 ? 2 * samples : 0;
}

int TCodecOpus::Encode(const int16_t* pcm, uint8_t* payload)
{
    const int bytes = opus_encode(FEncoder, pcm, kFrameSamples, payload, kMaxPayload);
    return bytes > 0 ? bytes : 0;
}

// For a lost frame, call this before Decode gets the packet passed as next, because the rebuilt
// audio comes just ahead of it in the stream.
int TCodecOpus::Conceal(const uint8_t* next, int nextLength, int16_t* pcm)
{
    // With the next packet at hand, its FEC copy rebuilds the missing frame; without it (or
    // when it carries none, which the decoder then conceals itself) the decoder extrapolates.
    const int samples = next != nullptr && nextLength > 0
                            ? opus_decode(FDecoder, next, nextLength, pcm, kFrameSamples, 1)
                            : opus_decode(FDecoder, nullptr, 0, pcm, kFrameSamples, 0);
    return samples > 0 ? 2 * samples : 0;
}

} // namespace talvo
