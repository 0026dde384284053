#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace talvo {

// A 16-bit mono PCM WAV file written as the sound comes: samples are gathered a second of
// sound at a time and go to the file in one write, followed by the header's sizes brought up to
// date, so that the file is a valid WAV all along (at most a second behind what was appended),
// a call costs a write a second rather than one per frame, and no more than a second of a long
// call is held in memory. Patch and closing write what is gathered at once. Not thread-safe: one
// owner writes to it.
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
    // Writes what is gathered and brings the header's sizes up to date now.
    void Patch();

    int SampleRate() const { return FSampleRate; }
    // Samples appended, whether in the file yet or gathered.
    uint64_t SampleCount() const { return FDataBytes / 2; }
    // Empty while every write succeeded.
    const std::string& Failure() const { return FFailure; }

private:
    void Fail(const std::string& why);
    // Writes what is gathered; false when the file refused it.
    bool Flush();

    const std::string FFileName;
    const int FSampleRate;
    int FFd = -1;
    uint64_t FDataBytes = 0;     // sample bytes appended
    uint64_t FPatchedBytes = 0;  // data size the header holds
    std::vector<uint8_t> FGathered;  // appended, not yet written: less than a second of sound
    std::string FFailure;
};

} // namespace talvo
