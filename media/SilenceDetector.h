#pragma once
#include <cstdint>

namespace talvo {

// The loudness measure of received audio: each sample is reduced to its top 7 bits
// (sample >> 9, -64 to 63) and scaled by 1/128, then a Goertzel filter runs at 18 speech-band
// frequencies over the 160 samples of a frame. A frame is silent when the threshold is
// greater than the largest of the 18 powers.
//
// The reduced samples are measured as signed values around zero (the same as an unsigned
// byte centred on 128). Read as unsigned bytes without centring, ordinary low line noise
// around zero would jump between 0 and 255 and measure as loud, while a constant offset would
// measure as quiet. Stateless; the timeout rule lives in the call.
class TSilenceDetector {
public:
    static constexpr int kFrameSamples = 160;

    // The largest of the 18 Goertzel powers of the first 160 samples of Frame.
    static double Loudness(const int16_t* frame);
    static bool IsSilent(const int16_t* frame, int threshold);
};

} // namespace talvo
