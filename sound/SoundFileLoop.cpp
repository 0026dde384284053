#include "sound/SoundFileLoop.h"

#include "base/SipError.h"
#include "sound/GsmWav.h"
#include "sound/GsmWavDecoder.h"
#include "sound/PcmConverter.h"
#include "sound/WavFile.h"
#include "sound/WavHeader.h"

#include <speex/speex_resampler.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talvo {

namespace {

// How much of a file is read at a time: a second of 8 kHz 16-bit sound.
constexpr size_t kBlockBytes = 16 * 1024;
// How much of a file's start is read for its header at first; a header that does not end
// there (long metadata before the sound) is looked for in a start four times as large.
constexpr size_t kHeaderWindow = 64 * 1024;
// As for whole files: conversion quality that costs little at telephone rates.
constexpr int kResamplerQuality = SPEEX_RESAMPLER_QUALITY_DESKTOP;

[[noreturn]] void FailToRead(const std::string& name, const std::string& why)
{
    throw ESipError("cannot read the sound file \"" + name + "\": " + why);
}

[[noreturn]] void FailToUse(const std::string& name, const std::string& why)
{
    throw ESipError("cannot use the sound file \"" + name + "\": " + why);
}

class TFd {
public:
    explicit TFd(int fd) : FFd(fd) {}
    ~TFd()
    {
        if (FFd >= 0)
            ::close(FFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return FFd; }

private:
    int FFd;
};

// Up to Size bytes at Offset; fewer at the end of the file. Raises nothing: a failed read
// gives what was read before it.
size_t ReadAt(int fd, uint8_t* data, size_t size, uint64_t offset)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, data + got, size - got, off_t(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    return got;
}

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

// What a file holds, learnt from its header: its sound as PCM of Bits, Channels and Rate once
// decoded, and where the sound lies in the file.
struct TSoundFileLoop::TFile {
    std::string Name;
    int Format = kWavFormatRaw;
    int Bits = 16;
    int Channels = 1;
    int Rate = 8000;
    uint64_t DataOffset = 0;
    uint64_t DataSize = 0;

    // The bytes of the file's sound that make whole frames (or GSM blocks) of it.
    size_t Unit() const
    {
        return Format == kWavFormatGsm610 ? kGsmWavBlockBytes : size_t(Bits / 8) * size_t(Channels);
    }
};

// One pass over one file: its sound read a block at a time, decoded and brought to the loop's
// rate. Resampling gives the same samples as converting the file whole would: the filter's
// leading zeros are dropped and its tail flushed with silence, for round(n x out / in) samples.
class TSoundFileLoop::TConverter {
public:
    TConverter(const TFile& file, int rate) : FFile(file), FRate(rate)
    {
        FFd = ::open(file.Name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (FFd >= 0 && file.Rate != rate) {
            int err = 0;
            FResampler = speex_resampler_init(1, spx_uint32_t(file.Rate), spx_uint32_t(rate), kResamplerQuality, &err);
            if (FResampler)
                speex_resampler_skip_zeros(FResampler);
        }
    }
    ~TConverter()
    {
        if (FResampler)
            speex_resampler_destroy(FResampler);
        if (FFd >= 0)
            ::close(FFd);
    }
    TConverter(const TConverter&) = delete;
    TConverter& operator=(const TConverter&) = delete;

    // Appends the next samples to Out (possibly none yet, while the filter fills); false once
    // the file has given all it holds.
    bool Next(std::vector<int16_t>& out)
    {
        if (FDone)
            return false;
        FMono.clear();
        const bool more = ReadBlock();
        if (FFile.Rate == FRate) {
            out.insert(out.end(), FMono.begin(), FMono.end());
        } else if (FResampler) {
            FFedIn += FMono.size();
            Resample(FMono.data(), FMono.size(), out);
            if (!more)
                Flush(out);
        } // else no rate converter could be had: the file gives nothing, as a failed conversion
        FDone = !more;
        return more;
    }

private:
    // Decodes the next block of the file into FMono; false once the file's sound is all read.
    bool ReadBlock()
    {
        if (FFd < 0 || FDone)
            return false;
        const uint64_t left = FFile.DataSize - FRead;
        const size_t unit = FFile.Unit();
        size_t want = size_t(std::min<uint64_t>(left, kBlockBytes / unit * unit));
        if (want == 0)
            return false;
        FBlock.resize(want);
        const size_t got = ReadAt(FFd, FBlock.data(), want, FFile.DataOffset + FRead);
        FRead += got;
        // The file shrank while being played: its sound ends where it ends now.
        const bool ended = got < want;
        if (FFile.Format == kWavFormatGsm610) {
            if (!FGsm.Decode(std::span<const uint8_t>(FBlock.data(), got), FMono))
                return false; // as whole: decoding stops at the first block the codec refuses
        } else {
            AppendMono16(std::span<const uint8_t>(FBlock.data(), got), FFile.Bits, FFile.Channels, FMono);
        }
        return !ended && FRead < FFile.DataSize;
    }

    void Resample(const int16_t* in, size_t count, std::vector<int16_t>& out)
    {
        while (count > 0) {
            int16_t piece[4096];
            spx_uint32_t inLen = spx_uint32_t(std::min<size_t>(count, 1 << 16));
            spx_uint32_t outLen = spx_uint32_t(std::size(piece));
            if (speex_resampler_process_int(FResampler, 0, in, &inLen, piece, &outLen) != RESAMPLER_ERR_SUCCESS)
                return;
            out.insert(out.end(), piece, piece + outLen);
            FProduced += outLen;
            if (inLen == 0 && outLen == 0)
                return;
            in += inLen;
            count -= inLen;
        }
    }

    // The filter's tail, then silence, up to the length the whole file converts to.
    void Flush(std::vector<int16_t>& out)
    {
        const uint64_t wanted = (FFedIn * uint64_t(FRate) + uint64_t(FFile.Rate) / 2) / uint64_t(FFile.Rate);
        const std::vector<int16_t> zeros(size_t(speex_resampler_get_input_latency(FResampler)) * 2 + 64);
        if (FProduced < wanted)
            Resample(zeros.data(), zeros.size(), out);
        // What passes Wanted came from the flush, at the end of Out.
        if (FProduced > wanted)
            out.resize(out.size() - size_t(FProduced - wanted));
        else
            out.resize(out.size() + size_t(wanted - FProduced), 0);
        FProduced = wanted;
    }

    const TFile& FFile;
    const int FRate;
    int FFd = -1;
    SpeexResamplerState* FResampler = nullptr;
    TGsmWavDecoder FGsm;
    std::vector<uint8_t> FBlock;
    std::vector<int16_t> FMono;
    uint64_t FRead = 0;     // bytes of the sound read
    uint64_t FFedIn = 0;    // samples given to the resampler
    uint64_t FProduced = 0; // samples it gave
    bool FDone = false;
};

TSoundFileLoop::TSoundFileLoop(const std::string& fileNames, int sampleRate)
    : FRate(sampleRate)
{
    for (const std::string& name : TWavFile::SplitFileNames(fileNames)) {
        const TFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (fd.Get() < 0)
            FailToRead(name, std::strerror(errno));
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0)
            FailToRead(name, std::strerror(errno));
        if (!S_ISREG(st.st_mode))
            FailToRead(name, "not a regular file");
        const uint64_t size = uint64_t(st.st_size);

        std::vector<uint8_t> start;
        TWavHeader header;
        for (size_t window = kHeaderWindow;; window *= 4) {
            start.resize(size_t(std::min<uint64_t>(size, window)));
            start.resize(ReadAt(fd.Get(), start.data(), start.size(), 0));
            header = ReadWavHeader(start);
            // Not yet at the sound: the header goes on past what was read.
            if (header.FFormatTag == kWavFormatRaw || header.FDataOffset < start.size() || start.size() == size)
                break;
        }
        TFile file;
        file.Name = name;
        file.Format = header.FFormatTag;
        file.DataOffset = header.FDataOffset;
        file.DataSize = header.FDataSize;
        if (header.FFormatTag == kWavFormatRaw) {
            file.DataSize = size; // all of it, not only what was read of it
        } else if (header.FDataOffset >= 8 && header.FDataOffset <= start.size() &&
                   std::memcmp(start.data() + header.FDataOffset - 8, "data", 4) == 0) {
            // The declared size, within the file rather than within what was read of it.
            file.DataSize = std::min<uint64_t>(Le32(start.data() + header.FDataOffset - 4), size - header.FDataOffset);
        }
        if (file.DataSize > 0) {
            switch (header.FFormatTag) {
            case kWavFormatPcm:
                file.Bits = header.FBitsPerSample;
                file.Rate = header.FSamplesPerSecond;
                file.Channels = std::max(header.FChannels, 1);
                if (!IsConvertiblePcm(file.Bits, file.Rate))
                    FailToUse(name, "unsupported PCM format: " + std::to_string(file.Bits) + " bits, " +
                                        std::to_string(file.Rate) + " Hz");
                break;
            case kWavFormatGsm610:
            case kWavFormatRaw:
                break; // 8 kHz 16-bit mono once decoded
            default:
                FailToUse(name, "unsupported WAV format " + std::to_string(header.FFormatTag) +
                                    " (only PCM and GSM 6.10 are read)");
            }
        }
        FFiles.push_back(std::move(file));
    }
    if (!IsConvertiblePcm(16, sampleRate))
        throw ESipError("unsupported PCM output: 16 bits, " + std::to_string(sampleRate) + " Hz");
}

TSoundFileLoop::~TSoundFileLoop() = default;

bool TSoundFileLoop::Refill()
{
    FReady.clear();
    FReadyAt = 0;
    // Every file of a round ending without a sample (the one being read counting too) is
    // silence for good.
    for (size_t ended = 0; ended <= FFiles.size();) {
        if (!FConverter)
            FConverter = std::make_unique<TConverter>(FFiles[FCurrent], FRate);
        const bool more = FConverter->Next(FReady);
        if (!FReady.empty())
            return true;
        if (!more) {
            FConverter.reset();
            FCurrent = (FCurrent + 1) % FFiles.size();
            ++ended;
        }
    }
    return false;
}

void TSoundFileLoop::Read(int16_t* samples, int count)
{
    for (int done = 0; done < count;) {
        if (FReadyAt == FReady.size() && (FSilent || FFiles.empty() || !Refill())) {
            FSilent = true;
            std::fill(samples + done, samples + count, int16_t(0));
            return;
        }
        const size_t piece = std::min<size_t>(size_t(count - done), FReady.size() - FReadyAt);
        std::memcpy(samples + done, FReady.data() + FReadyAt, piece * 2);
        FReadyAt += piece;
        done += int(piece);
    }
}

} // namespace talvo
