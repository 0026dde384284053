#pragma once
#include <cstdint>

struct SpeexResamplerState_;

namespace talvo {

// Converts 20 ms frames of a continuous stream from one sample rate to another with speexdsp's
// resampler, keeping the filter's state from frame to frame so that the joins are inaudible.
// Where a call's audio meets a part that runs at another rate: the devices after a codec
// change, the 8 kHz conference, recorder, digit and silence detectors, sounds played into a
// wideband call.
//
// The state is made when the rates are first given and again only when they change, so the
// media threads allocate nothing per frame. One thread at a time.
class TFrameResampler {
public:
    TFrameResampler() = default;
    ~TFrameResampler();
    TFrameResampler(const TFrameResampler&) = delete;
    TFrameResampler& operator=(const TFrameResampler&) = delete;

    // Converts one frame of InRate/50 samples into OutRate/50 samples at Out (room for them).
    // Equal rates copy. Returns the samples written: OutRate/50, or 0 when the rates are not
    // positive or the resampler cannot be made.
    int Convert(const int16_t* in, int inRate, int16_t* out, int outRate);

private:
    SpeexResamplerState_* FState = nullptr;
    int FInRate = 0;
    int FOutRate = 0;
};

} // namespace talvo
