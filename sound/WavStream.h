#pragma once
#include "sound/WavSource.h"

#include <span>
#include <string>

namespace talvo {

// A sound source made from an embedded sound or from spoken text.
class TWavStream : public TWavSource {
public:
    // Holds Resource's bytes exactly as stored, header included (how key tones are played).
    explicit TWavStream(std::span<const uint8_t> resource);
    // Holds Text spoken with voice number Voice as 8 kHz 16-bit mono PCM (see SpeakToPcm):
    // empty when the voice number is outside the installed voices or synthesis fails early.
    TWavStream(const std::string& text, int voice);
};

} // namespace talvo
