#pragma once
#include <cstdint>
#include <span>
#include <vector>

namespace talvo {

// Converts a whole sound (a RIFF/WAVE file image, or headerless data) to mono PCM with
// WantedBits (8 unsigned or 16 signed little-endian) at WantedRate samples per second.
// - PCM already in the wanted format: the data chunk is copied byte for byte.
// - Other PCM (8, 16, 24 or 32 bits, 1 kHz to 384 kHz, any number of channels): converted,
//   its channels averaged to one, and resampled.
// - GSM 06.10 (tag 49): decoded to 8 kHz 16-bit, then converted like PCM if needed.
// - Headerless data: taken as 8 kHz 16-bit PCM.
// A sound without data gives an empty result. Other formats raise ESipError.
std::vector<uint8_t> ConvertToPcm(std::span<const uint8_t> source, int wantedBits, int wantedRate);

// True when PCM of Bits per sample at Rate can be converted: 8, 16, 24 or 32 bits, 1 kHz to
// 384 kHz.
bool IsConvertiblePcm(int bits, int rate);

// Appends the frames of interleaved PCM (Bits per sample, Channels channels) to Out as 16-bit
// mono, each frame the average of its channels. A trailing partial frame is left out.
void AppendMono16(std::span<const uint8_t> data, int bits, int channels, std::vector<int16_t>& out);

// Resamples 16-bit mono samples from InRate to OutRate; the result holds
// round(size x OutRate / InRate) samples, aligned in time with the input.
std::vector<int16_t> ResamplePcm16(std::span<const int16_t> samples, int inRate, int outRate);

} // namespace talvo
