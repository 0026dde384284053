#pragma once
#include <cstdint>
#include <string>

namespace talvo {

// A 16-bit mono PCM WAV file written as the sound comes: samples go to the file at once, and
// the header's sizes are brought up to date every second of sound and when the writer closes,
// so that the file is a valid WAV all along (its header at most a second behind its data) and
// nothing of a long call is held in memory. Not thread-safe: one owner writes to it.
class TWavFileWriter {
public:
    // Creates or empties FileName and writes the header of an empty sound. Raises ESipError
    // naming the file when it cannot be written.
    TWavFileWriter(const std::string& fileName, int sampleRate);
    ~TWavFileWriter();
    TWavFileWriter(const TWavFileWriter&) = delete;
    TWavFileWriter& operator=(const TWavFileWriter&) = delete;

    // Appends Count samples. A file that can no longer be written, or that has reached the
    // 4 GiB a WAV header can describe, takes nothing more; Failure tells why.
    void Append(const int16_t* samples, int count);
    // Brings the header's sizes up to date now.
    void Patch();

    int SampleRate() const { return FSampleRate; }
    uint64_t SampleCount() const { return FDataBytes / 2; }
    // Empty while every write succeeded.
    const std::string& Failure() const { return FFailure; }

private:
    void Fail(const std::string& why);

    const std::string FFileName;
    const int FSampleRate;
    int FFd = -1;
    uint64_t FDataBytes = 0;     // sample bytes written
    uint64_t FPatchedBytes = 0;  // data size the header holds
    std::string FFailure;
};

} // namespace talvo
