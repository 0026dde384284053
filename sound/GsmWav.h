#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <vector>

namespace talvo {

// GSM 06.10 in WAV files (format tag 49): blocks of 65 bytes, each holding two 20 ms frames,
// that is 320 samples (640 bytes of 8 kHz 16-bit mono PCM).
constexpr size_t kGsmWavBlockBytes = 65;
constexpr size_t kGsmWavBlockPcmBytes = 640;
constexpr size_t kGsmWavHeaderBytes = 48;

// Encodes 8 kHz 16-bit little-endian mono PCM into 65-byte blocks. A last piece shorter than
// 640 bytes is dropped.
std::vector<uint8_t> EncodePcmToGsm(std::span<const uint8_t> pcm);

// Decodes 65-byte blocks into 8 kHz 16-bit little-endian mono PCM, 640 bytes per block. A
// last piece shorter than 65 bytes is dropped; decoding stops at the first block the codec
// refuses, keeping what was decoded before it.
std::vector<uint8_t> DecodeGsmToPcm(std::span<const uint8_t> gsm);

// The 48-byte header of a GSM WAV file whose data chunk holds GsmDataSize bytes: "RIFF",
// a 20-byte "fmt " chunk (tag 49, mono, 8000 Hz, 1625 bytes/s, block align 65, 320 samples
// per block) and the "data" chunk header. No "fact" chunk.
std::array<uint8_t, kGsmWavHeaderBytes> GsmWavHeader(uint32_t gsmDataSize);

// Writes Pcm (8 kHz 16-bit mono) to Out as a complete GSM WAV file. Used for saving sound
// sources and call recordings; the caller empties its PCM holder afterwards. Raises ESipError
// when the stream refuses the bytes.
void SaveAsGsmWav(std::span<const uint8_t> pcm, std::ostream& out);

} // namespace talvo
