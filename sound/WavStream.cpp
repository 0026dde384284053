/*
 * Both constructors fill the inherited buffer through Append, so its size limit applies.
 */
#include "sound/WavStream.h"

#include "sound/Speech.h"

namespace talvo {

TWavStream::TWavStream(std::span<const uint8_t> resource) { Append(resource); }

TWavStream::TWavStream(const std::string& text, int voice) { Append(SpeakToPcm(text, voice)); }

} // namespace talvo
