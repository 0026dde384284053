#include "media/CodecGSM.h"

#include "base/AudioFrame.h"

#include <algorithm>
#include <new>

#include <gsm.h>

namespace talvo {

namespace {

gsm_state* CreateGsmState()
{
    gsm state = gsm_create();
    if (state == nullptr)
        throw std::bad_alloc();
    return state;
}

} // namespace

void TCodecGSM::TGsmDeleter::operator()(gsm_state* state) const
{
    gsm_destroy(state);
}

TCodecGSM::TCodecGSM()
    : FEncoder(CreateGsmState())
    , FDecoder(CreateGsmState())
{
}

int TCodecGSM::GetFrameSamples()
{
    return kFrameSamples;
}

int TCodecGSM::GetPayloadType()
{
    return kPayloadType;
}

int TCodecGSM::Decode(const uint8_t* payload, int16_t* pcm, int payloadLength)
{
    // libgsm always reads 33 bytes, so a short payload is never handed to it.
    // gsm_decode takes a non-const pointer but only reads the frame; copy it anyway so
    // that the caller's buffer is never at the library's mercy.
    bool decoded = false;
    if (payloadLength >= kPayloadBytes) {
        gsm_frame frame;
        std::copy_n(payload, kPayloadBytes, frame);
        decoded = gsm_decode(FDecoder.get(), frame, pcm) == 0;
    }
    if (!decoded)
        std::fill_n(pcm, kFrameSamples, int16_t{0});
    return kFrameBytes;
}

int TCodecGSM::Encode(const int16_t* pcm, uint8_t* payload)
{
    // gsm_encode's input pointer is not const; work on a copy of the frame.
    gsm_signal samples[kFrameSamples];
    std::copy_n(pcm, kFrameSamples, samples);
    gsm_encode(FEncoder.get(), samples, payload);
    return kPayloadBytes;
}

} // namespace talvo
