/*
 * Saves, seeks, reads and grows one in-memory sound. FPosition stays within the buffer, and a
 * successful save leaves the buffer empty.
 */
#include "sound/WavSource.h"

#include "base/SipError.h"
#include "sound/GsmWav.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace talvo {

void TWavSource::SaveToFile(const std::string& fileName) {
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    if (!out)
        throw ESipError("cannot create the sound file \"" + fileName + "\"");
    // Raised again with the file's name; FSound and FPosition stay as they were.
    try {
        SaveAsGsmWav(FSound, out);
    } catch (const ESipError&) {
        throw ESipError("cannot write the sound file \"" + fileName + "\"");
    }
    // Only a sound that reached its file is let go.
    std::vector<uint8_t>().swap(FSound);
    FPosition = 0;
}

void TWavSource::SetPosition(int32_t value) {
    // Negative values become 0 before the cast, which would otherwise turn them into huge sizes
    // clamped to the end.
    FPosition = std::min<size_t>(size_t(std::max<int32_t>(value, 0)), FSound.size());
}

int32_t TWavSource::Read(void* buffer, int32_t count) {
    if (buffer == nullptr || count <= 0 || FPosition >= FSound.size())
        return 0;
    const size_t n = std::min<size_t>(size_t(count), FSound.size() - FPosition);
    std::memcpy(buffer, FSound.data() + FPosition, n);
    FPosition += n;
    return int32_t(n);
}

void TWavSource::Append(std::span<const uint8_t> bytes) {
    // Subtracting avoids overflow in the comparison, as the held size never passes INT32_MAX.
    if (bytes.size() > size_t(INT32_MAX) - FSound.size())
        throw ESipError("sound too large (over 2 GiB)");
    FSound.insert(FSound.end(), bytes.begin(), bytes.end());
}

} // namespace talvo
