/*
 * Writes 16-bit mono samples to a WAV file whose header is brought up to date as it grows. Append
 * gathers samples in memory, and once about a second is held Patch writes them out and then
 * corrects the two sizes in the header. The destructor does the same for the remainder. The first
 * failure is kept as text in FFailure, after which Append ignores further samples.
 */
#include "sound/WavFileWriter.h"

#include "base/SipError.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvo {

namespace {

// 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header.
constexpr size_t kHeaderBytes = 44;
// Where the RIFF size and the data size sit in the header.
constexpr off_t kRiffSizeAt = 4;
constexpr off_t kDataSizeAt = 40;
// The most sample bytes whose RIFF size (data + 36) still fits in 32 bits, kept even.
constexpr uint64_t kMaxDataBytes = (0xFFFFFFFFull - 36) & ~1ull;

void PutLe(uint8_t* at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

// Writes all of Size bytes at Offset (or at the file position when Offset is -1).
bool WriteAll(int fd, const uint8_t* data, size_t size, off_t offset = -1)
{
    while (size > 0) {
        // pwrite leaves the file position alone, so after the header is patched the next samples
        // still go to the end of the file.
        const ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
        if (offset >= 0)
            offset += n;
    }
    return true;
}

} // namespace

TWavFileWriter::TWavFileWriter(const std::string& fileName, int sampleRate)
    : FFileName(fileName), FSampleRate(sampleRate)
{
    FGathered.reserve(size_t(sampleRate > 0 ? sampleRate : 8000) * 2);
    FFd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (FFd < 0)
        throw ESipError("cannot write " + fileName + ": " + std::strerror(errno));
    uint8_t header[kHeaderBytes];
    std::memcpy(header, "RIFF", 4);
    // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36 while there is no sound.
    PutLe(header + 4, 36, 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    PutLe(header + 16, 16, 4);
    PutLe(header + 20, 1, 2);  // PCM
    PutLe(header + 22, 1, 2);  // mono
    PutLe(header + 24, uint32_t(sampleRate), 4);
    // Bytes per second, at two bytes a sample: 16000 for 8000 Hz.
    PutLe(header + 28, uint32_t(sampleRate) * 2, 4);
    PutLe(header + 32, 2, 2);
    PutLe(header + 34, 16, 2);
    std::memcpy(header + 36, "data", 4);
    PutLe(header + 40, 0, 4);
    if (!WriteAll(FFd, header, sizeof header)) {
        // Taken before close, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(FFd);
        throw ESipError("cannot write " + fileName + ": " + why);
    }
}

TWavFileWriter::~TWavFileWriter()
{
    Patch();
    ::close(FFd);
}

void TWavFileWriter::Append(const int16_t* samples, int count)
{
    if (count <= 0 || !FFailure.empty())
        return;
    uint64_t bytes = uint64_t(count) * 2;
    // The limit is 4294967258 bytes. The part that still fits is kept and written as usual, while
    // the failure set here makes later calls return at once.
    if (FDataBytes + bytes > kMaxDataBytes) {
        bytes = kMaxDataBytes - FDataBytes;
        Fail("4 GiB written: the rest is left out");
    }
    // The samples are stored little-endian, as the machine holds them.
    const auto* data = reinterpret_cast<const uint8_t*>(samples);
    FGathered.insert(FGathered.end(), data, data + bytes);
    FDataBytes += bytes;
    if (FGathered.size() >= size_t(FSampleRate) * 2)
        Patch();
}

bool TWavFileWriter::Flush()
{
    if (FGathered.empty())
        return true;
    const bool ok = WriteAll(FFd, FGathered.data(), FGathered.size());
    // Emptied even when the write failed, so the same samples are not written a second time.
    FGathered.clear();
    if (!ok)
        Fail(std::strerror(errno));
    return ok;
}

void TWavFileWriter::Patch()
{
    // Samples go first, so that the header doesn't announce sound the file has yet to receive.
    if (!Flush())
        return;
    if (FPatchedBytes == FDataBytes)
        return;
    uint8_t size[4];
    // With 16000 bytes of samples the RIFF size becomes 16036 and the data size 16000.
    PutLe(size, uint32_t(FDataBytes + 36), 4);
    bool ok = WriteAll(FFd, size, 4, kRiffSizeAt);
    PutLe(size, uint32_t(FDataBytes), 4);
    ok = ok && WriteAll(FFd, size, 4, kDataSizeAt);
    if (!ok) {
        Fail(std::strerror(errno));
        return;
    }
    FPatchedBytes = FDataBytes;
}

void TWavFileWriter::Fail(const std::string& why)
{
    // Keeps the first reason; later ones are dropped.
    if (FFailure.empty())
        FFailure = "cannot write " + FFileName + ": " + why;
}

} // namespace talvo
