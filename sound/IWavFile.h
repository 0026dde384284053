#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace talvo {

// An in-memory sound source with a byte position. Sources made from files or speech hold
// 8 kHz 16-bit mono PCM without header; sources made from an embedded sound hold its bytes
// as stored, header included.
class IWavFile {
public:
    virtual ~IWavFile() = default;
    // Saves the held PCM as a GSM 06.10 WAV file; afterwards the source holds nothing.
    virtual void SaveToFile(const std::string& fileName) = 0;
    virtual int64_t GetPosition() = 0;
    virtual int32_t GetSize() = 0;
    virtual void SetPosition(int32_t value) = 0;
    // Copies up to Count bytes from the position and advances; 0 at the end.
    virtual int32_t Read(void* buffer, int32_t count) = 0;
};

using IWavFilePtr = std::shared_ptr<IWavFile>;

} // namespace talvo
