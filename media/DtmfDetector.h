#pragma once
#include <cstdint>

#include "base/AudioFrame.h"

namespace talvo {

// In-band DTMF detection on one received 20 ms frame: a Goertzel filter per row frequency
// (697, 770, 852, 941 Hz) and per column frequency (1209, 1336, 1477 Hz). A key is found when
// the strongest of the seven powers is at least 0.2 (samples scaled to ±1) and exactly one row
// and one column reach a tenth of it. There is no 1633 Hz column, so A to D are never found.
// Stateless: the reporting rules (five frames in a row, 250 ms between keys) live in the call.
class TDtmfDetector {
public:
    // The key ('0'-'9', '*', '#') heard in the first 160 samples of Frame, or '\0'.
    static char Detect(const int16_t* frame);
};

} // namespace talvo
