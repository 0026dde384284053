#include "sound/WavHeader.h"

#include <algorithm>
#include <cstring>

namespace talvo {

namespace {

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool IsChunkIdAt(std::span<const uint8_t> data, size_t pos) {
    if (pos > data.size() || data.size() - pos < 4)
        return false;
    return std::all_of(data.begin() + pos, data.begin() + pos + 4,
                       [](uint8_t c) { return c >= 0x20 && c < 0x7f; });
}

} // namespace

TWavHeader ReadWavHeader(std::span<const uint8_t> data) {
    TWavHeader header;
    if (data.size() < 4 || std::memcmp(data.data(), "RIFF", 4) != 0) {
        header.FFormatTag = kWavFormatRaw;
        header.FDataSize = data.size();
        return header;
    }

    // Without a "data" chunk the sound is empty; it sits at the end of the stream.
    header.FDataOffset = data.size();
    size_t pos = 12;
    while (pos <= data.size() && data.size() - pos >= 8) {
        const uint8_t* chunk = data.data() + pos;
        const uint32_t chunkSize = Le32(chunk + 4);
        pos += 8;
        const size_t available = data.size() - pos;
        if (std::memcmp(chunk, "data", 4) == 0) {
            header.FDataOffset = pos;
            header.FDataSize = std::min<size_t>(chunkSize, available);
            return header;
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // A field counts only when it lies inside both the chunk and the stream, so a
            // short or truncated format chunk leaves the missing fields at 0.
            const size_t body = std::min<size_t>(chunkSize, available);
            const uint8_t* fmt = data.data() + pos;
            if (body >= 2)
                header.FFormatTag = Le16(fmt);
            if (body >= 4)
                header.FChannels = Le16(fmt + 2);
            if (body >= 8)
                header.FSamplesPerSecond = int(std::min<uint32_t>(Le32(fmt + 4), 0x7fffffff));
            if (body >= 16)
                header.FBitsPerSample = Le16(fmt + 14);
        }
        if (chunkSize > available)
            break;
        pos += chunkSize;
        // RIFF pads every chunk to an even length with a zero byte. Some writers leave the pad
        // out; a chunk identifier (printable text) right after the body shows that.
        if (chunkSize % 2 == 1 && !IsChunkIdAt(data, pos))
            ++pos;
    }
    return header;
}

} // namespace talvo
