#pragma once
#include <cstdint>

#include "base/AudioFrame.h"

namespace talvo {

// The loudness measure of received audio: each sample is reduced to a byte (sample >> 9, low
// 8 bits), the byte is read as an unsigned sample centred on 128 and scaled to ±1, and a
// Goertzel filter runs at 18 speech-band frequencies over the 160 samples of a frame. A frame
// is silent when the threshold is greater than the largest of the 18 powers.
//
// The reduced byte is not re-centred: a negative sample reads as a byte near 255 and a small
// positive one as a byte near 0, so the measure mostly follows the signs of the samples. That
// is what the usual threshold of 500 is set for: digital silence (about 36), a constant offset
// and the low-noise mute frame (about 410) stay below it, while speech, at any level, rises far
// above it (thousands) in most of its frames and never stays below it for long. Re-centring
// would turn the measure into a plain energy measure on 7-bit samples, on which even
// full-level speech stays below 100, so that with that threshold every frame would be silent.
// The price of the sign measure is that a line with audible background noise often reads as
// sound. Stateless; the timeout rule lives in the call.
class TSilenceDetector {
public:
    // The largest of the 18 Goertzel powers of the first 160 samples of Frame (reduced as above).
    static double Loudness(const int16_t* frame);
    static bool IsSilent(const int16_t* frame, int threshold);
};

} // namespace talvo
