#pragma once
#include "sound/IWavFile.h"

#include <cstdint>
#include <span>
#include <vector>

namespace talvo {

// The in-memory sound shared by file, resource and speech sources: a byte buffer and a read
// position. There is no lock: one thread at a time reads a source (a call's media thread does
// so under the call's lock).
class TWavSource : public IWavFile {
public:
    void SaveToFile(const std::string& fileName) override;
    int64_t GetPosition() override { return int64_t(FPosition); }
    int32_t GetSize() override { return int32_t(FSound.size()); }
    // Positions outside the sound are clamped to its start or end.
    void SetPosition(int32_t value) override;
    int32_t Read(void* buffer, int32_t count) override;

    std::span<const uint8_t> Bytes() const { return FSound; }

protected:
    TWavSource() = default;
    // Appends to the held sound; raises ESipError when the sound would pass the 2 GiB that
    // the 32-bit size can report.
    void Append(std::span<const uint8_t> bytes);

private:
    std::vector<uint8_t> FSound;
    size_t FPosition = 0;
};

} // namespace talvo
