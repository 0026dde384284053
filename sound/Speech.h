#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace talvo {

// Speech synthesis with espeak-ng, to memory. The library keeps global state, so every call
// is serialised by one process-wide lock and the library is initialised once, on first use.

// Speaks Text (UTF-8) with voice number Voice, the position in espeak-ng's list of installed
// voices (from 0), and returns the sound as 8 kHz 16-bit little-endian mono PCM. A voice
// number outside the list gives no sound, as does a missing synthesiser. Errors of the
// synthesiser are not raised: the result then holds what was produced before them.
std::vector<uint8_t> SpeakToPcm(const std::string& text, int voice);

// How many voices SpeakToPcm can choose from (0 when the synthesiser is not available).
int SpeechVoiceCount();

} // namespace talvo
