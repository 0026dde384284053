#pragma once
#include <array>
#include <bit>
#include <cstdint>

// G.711 companding shared by the u-law and A-law codecs (and anything else that meets
// 8-bit telephone audio). Everything here is a pure function, safe from any thread.
namespace talvo::g711 {

// u-law of the 14 most significant bits of a sample, the form the u-law codec sends.
// The all-zero code is never sent: it becomes 0x02, the usual zero-code suppression of
// u-law (digital trunks need some one bits in every octet).
constexpr uint8_t LinearToUlaw14(int16_t sample)
{
    int value = sample >> 2; // arithmetic: keeps the sign, drops the two low bits
    int mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    if (value > 8159)
        value = 8159;
    value += 33;
    // Segment ends 0x3F, 0x7F, ..., 0x1FFF: the segment is the bit width of value / 64.
    const int segment = std::bit_width(static_cast<unsigned>(value) >> 6);
    int code;
    if (segment >= 8)
        code = 0x7F ^ mask;
    else
        code = ((segment << 4) | ((value >> (segment + 1)) & 0x0F)) ^ mask;
    return code == 0 ? 0x02 : static_cast<uint8_t>(code);
}

// u-law of the full 16-bit sample (magnitude clipped to 32635, bias 132), without the
// zero-code substitution. This is the first step of the A-law encoder.
constexpr uint8_t LinearToUlaw16(int16_t sample)
{
    int value = sample;
    int mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    if (value > 32635)
        value = 32635;
    value += 132;
    const int segment = std::bit_width(static_cast<unsigned>(value) >> 8); // 0..7
    return static_cast<uint8_t>(((segment << 4) | ((value >> (segment + 3)) & 0x0F)) ^ mask);
}

// u-law expansion: segment magnitudes 0, 132, 396, 924, 1980, 4092, 8316, 16764 plus the
// mantissa step of the segment.
constexpr int16_t ExpandUlaw(uint8_t code)
{
    const int inverted = ~code & 0xFF;
    const int segment = (inverted >> 4) & 0x07;
    const int magnitude = ((((inverted & 0x0F) << 3) + 132) << segment) - 132;
    return static_cast<int16_t>((inverted & 0x80) ? -magnitude : magnitude);
}

namespace detail {

// The code conversion tables of G.711 between the two laws, indexed by code number
// (0 is the smallest magnitude, 127 the largest). The sign bit carries over unchanged.
// u-law code number = 127 - (low 7 bits of the code); A-law code number = low 7 bits of
// (code XOR 0x55).
inline constexpr std::array<uint8_t, 128> kUlawToAlawNumber = {
    0,   0,   1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,
    8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,
    24,  26,  28,  30,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,
    45,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,
    63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,
    79,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
};

inline constexpr std::array<uint8_t, 128> kAlawToUlawNumber = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,
    24,  25,  26,  27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,
    36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  48,  49,  49,
    50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  64,
    65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,
    80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
};

} // namespace detail

constexpr uint8_t UlawToAlaw(uint8_t ulaw)
{
    const int number = detail::kUlawToAlawNumber[0x7F - (ulaw & 0x7F)];
    return static_cast<uint8_t>(((ulaw & 0x80) | number) ^ 0x55);
}

constexpr uint8_t AlawToUlaw(uint8_t alaw)
{
    const int number = detail::kAlawToUlawNumber[(alaw ^ 0x55) & 0x7F];
    return static_cast<uint8_t>((alaw & 0x80) | (0x7F - number));
}

// A-law as this system defines it: through full-16-bit u-law and the conversion table.
constexpr uint8_t LinearToAlaw(int16_t sample)
{
    return UlawToAlaw(LinearToUlaw16(sample));
}

constexpr int16_t ExpandAlaw(uint8_t code)
{
    return ExpandUlaw(AlawToUlaw(code));
}

namespace detail {

template <int16_t (*Expand)(uint8_t)>
constexpr std::array<int16_t, 256> MakeExpansionTable()
{
    std::array<int16_t, 256> table{};
    for (int code = 0; code < 256; ++code)
        table[code] = Expand(static_cast<uint8_t>(code));
    return table;
}

} // namespace detail

// Decoding is a lookup: 512 bytes per law, built at compile time.
inline constexpr std::array<int16_t, 256> kUlawExpansion = detail::MakeExpansionTable<ExpandUlaw>();
inline constexpr std::array<int16_t, 256> kAlawExpansion = detail::MakeExpansionTable<ExpandAlaw>();

} // namespace talvo::g711
