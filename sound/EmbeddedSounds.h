#pragma once
#include <cstdint>
#include <span>

namespace talvo {

// Sounds built into the program, each a complete RIFF/WAVE file:
// 1 to 9 the key tones of the digits 1 to 9, 10 of "0", 11 of "*", 12 of "#" (8 kHz 16-bit
// mono, 44-byte header, 300 ms of the key's two DTMF frequencies then 50 ms of silence), and
// 13 the ring tone (22050 Hz 16-bit mono, a "fact" chunk, 103322 data bytes).
constexpr int kFirstKeyToneResource = 1;
constexpr int kLastKeyToneResource = 12;
constexpr int kRingToneResource = 13;

// The bytes of embedded sound Resource; empty for a number that names none.
std::span<const uint8_t> EmbeddedSound(int resource);

// The resource number of the key tone of Key ('0'-'9', '*', '#'), or 0 for another key.
int KeyToneResource(char key);

} // namespace talvo
