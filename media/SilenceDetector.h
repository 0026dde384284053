#pragma once
#include <cstdint>

#include "base/AudioFrame.h"

namespace talvo {

// The loudness measure of received audio: the RMS level of a 160-sample frame around its own
// mean, in 16-bit sample units (full scale 32767). A frame is silent when its level is below
// the threshold. The usual threshold of 500 is about -36 dBFS: a quiet line (idle-channel
// noise, the low-noise mute frame, digital silence, a constant offset) stays far below it;
// telephone speech, at about -20 dBFS in its voiced frames, and any tone at an ordinary level
// stay far above it. The measure looks at all frequencies alike, so a tone reads by its level
// whatever its pitch. Stateless; the timeout rule lives in the media stream.
class TSilenceDetector {
public:
    // The RMS level of the first 160 samples of Frame, its mean removed.
    static double Loudness(const int16_t* frame);
    static bool IsSilent(const int16_t* frame, int threshold);
};

} // namespace talvo
