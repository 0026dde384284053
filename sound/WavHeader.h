#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace talvo {

constexpr int kWavFormatPcm = 1;
constexpr int kWavFormatGsm610 = 49;
// Not a real WAV format tag: marks a stream that does not start with "RIFF" (headerless data).
constexpr int kWavFormatRaw = 100000;

// What the header reader learnt about a sound. Offsets and sizes are in bytes and always lie
// inside the stream that was read: a declared data size larger than what follows is clamped.
// Fields a stream did not give stay 0.
struct TWavHeader {
    int FFormatTag = 0;
    int FBitsPerSample = 0;
    int FSamplesPerSecond = 0;
    size_t FDataOffset = 0;
    size_t FDataSize = 0;
    int FChannels = 0;
};

// Reads a RIFF/WAVE header. A stream not starting with "RIFF" is raw data (kWavFormatRaw, all
// of it). Otherwise the chunks are walked from offset 12 up to the first "data" chunk, taking
// the format tag, channel count, samples per second and bits per sample from "fmt ". A RIFF stream without "data" describes an empty sound
// placed at the end of the stream. Never reads past the end of Data.
TWavHeader ReadWavHeader(std::span<const uint8_t> data);

} // namespace talvo
