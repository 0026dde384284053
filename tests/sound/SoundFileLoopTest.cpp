// Sound files played round and round a block at a time: the samples are those of the files
// converted whole (TWavFile), the loop starts again after the last file, and a long file is
// never read whole.
#include "SoundTestSupport.h"

#include "base/SipError.h"
#include "sound/GsmWav.h"
#include "sound/SoundFileLoop.h"
#include "sound/WavFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace talvo;
using namespace talvo::test;

namespace {

// The whole conversion, as samples.
std::vector<int16_t> Converted(const std::string& fileNames)
{
    TWavFile file(fileNames);
    const auto bytes = file.Bytes();
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Count samples read from the loop in pieces of Piece samples (a frame, say).
std::vector<int16_t> ReadLoop(TSoundFileLoop& loop, size_t count, size_t piece = 160)
{
    std::vector<int16_t> out(count);
    for (size_t at = 0; at < count; at += piece)
        loop.Read(out.data() + at, int(std::min(piece, count - at)));
    return out;
}

// Bytes this process has read through read() and pread() so far.
uint64_t BytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

TBytes Tone(double freq, int rate, double seconds, int bits = 16, int channels = 1)
{
    const std::vector<double> sine = Sine(freq, 8000, rate, seconds);
    std::vector<double> interleaved;
    for (double s : sine)
        for (int c = 0; c < channels; ++c)
            interleaved.push_back(c == 0 ? s : -s / 2);
    return EncodeSamples(interleaved, bits);
}

} // namespace

// Every kind of file TWavFile reads gives the same samples, read a frame at a time, and after
// the last sample the first comes again.
TEST(SoundFileLoop, GivesTheSamplesOfTheWholeConversionRoundAndRound)
{
    TTempDir dir;
    struct TCase {
        const char* Name;
        TBytes Bytes;
    };
    const std::vector<double> speech = Sine(440, 6000, 8000, 1.3);
    const TCase cases[] = {
        {"pcm8k.wav", PcmWav(8000, 16, Tone(440, 8000, 0.7))},
        {"raw.pcm", Tone(300, 8000, 0.5)},
        {"stereo.wav", PcmWav(8000, 16, Tone(500, 8000, 0.6, 16, 2), 1, 2)},
        {"eight-bit.wav", PcmWav(8000, 8, Tone(700, 8000, 0.4, 8))},
        {"wide.wav", PcmWav(16000, 16, Tone(440, 16000, 0.9))},
        {"cd.wav", PcmWav(44100, 16, Tone(1000, 44100, 2.5, 16, 2), 1, 2)},
        {"gsm.wav", [&] {
             const TBytes gsm = EncodePcmToGsm(EncodeSamples(speech, 16));
             const auto header = GsmWavHeader(uint32_t(gsm.size()));
             TBytes file(header.begin(), header.end());
             file.insert(file.end(), gsm.begin(), gsm.end());
             return file;
         }()},
    };
    for (const TCase& c : cases) {
        WriteFile(dir.File(c.Name), c.Bytes);
        const std::vector<int16_t> whole = Converted(dir.File(c.Name));
        ASSERT_GT(whole.size(), 1000u) << c.Name;
        TSoundFileLoop loop(dir.File(c.Name), 8000);
        const std::vector<int16_t> read = ReadLoop(loop, 2 * whole.size() + 500);
        std::vector<int16_t> expected = whole;
        expected.insert(expected.end(), whole.begin(), whole.end());
        expected.insert(expected.end(), whole.begin(), whole.begin() + 500);
        EXPECT_EQ(read, expected) << c.Name;
    }

    // A list plays its files one after the other, then starts again.
    const std::string list = dir.File("pcm8k.wav") + "," + dir.File("gsm.wav") + ";" + dir.File("wide.wav");
    std::vector<int16_t> expected = Converted(list);
    const size_t round = expected.size();
    expected.insert(expected.end(), expected.begin(), expected.begin() + long(round / 2));
    TSoundFileLoop loop(list, 8000);
    EXPECT_EQ(ReadLoop(loop, expected.size(), 333), expected);
}

// A long file costs the memory and the reading of a few blocks, not its length; its sound
// is found even behind a large chunk of metadata, and its declared size is its real one.
TEST(SoundFileLoop, ReadsALongFileABlockAtATime)
{
    TTempDir dir;
    const TBytes minute = Tone(440, 8000, 60); // 960 000 bytes
    TBytes chunks;
    PutChunk(chunks, "fmt ", 16, FmtBody(1, 8000, 16));
    PutChunk(chunks, "LIST", 100000, TBytes(100000, 'x'));
    PutChunk(chunks, "data", uint32_t(minute.size()), minute);
    WriteFile(dir.File("long.wav"), Riff(chunks));

    const uint64_t before = BytesRead();
    TSoundFileLoop loop(dir.File("long.wav"), 8000);
    const std::vector<int16_t> second = ReadLoop(loop, 8000);
    const uint64_t read = BytesRead() - before;
    // The header's search and a couple of one-second blocks.
    EXPECT_LT(read, 500000u) << "the file was read whole";

    std::vector<int16_t> expected(8000);
    std::memcpy(expected.data(), minute.data(), 16000);
    EXPECT_EQ(second, expected);
}

TEST(SoundFileLoop, FilesWithoutSoundAreSilenceAndUnreadableOnesAreRefused)
{
    TTempDir dir;
    WriteFile(dir.File("header.wav"), PcmWav(8000, 16, {}));
    WriteFile(dir.File("empty.wav"), {});
    // A short GSM piece holds no whole block: no sound, and no endless search for some.
    WriteFile(dir.File("stub.wav"), PcmWav(8000, 16, TBytes(10, 1), 49));
    TSoundFileLoop silent(dir.File("header.wav") + "," + dir.File("empty.wav") + "," + dir.File("stub.wav"), 8000);
    EXPECT_EQ(ReadLoop(silent, 1600), std::vector<int16_t>(1600, 0));

    struct TCase {
        std::string Files;
        std::string Error;
    };
    WriteFile(dir.File("adpcm.wav"), PcmWav(8000, 4, TBytes(100, 1), 2));
    WriteFile(dir.File("twelve.wav"), PcmWav(8000, 12, TBytes(100, 1)));
    const TCase cases[] = {
        {dir.File("missing.wav"), "cannot read the sound file \"" + dir.File("missing.wav") + "\": "},
        {dir.File("header.wav") + "," + dir.File("adpcm.wav"),
         "cannot use the sound file \"" + dir.File("adpcm.wav") + "\": unsupported WAV format 2"},
        {dir.File("twelve.wav"), "cannot use the sound file \"" + dir.File("twelve.wav") +
                                     "\": unsupported PCM format: 12 bits, 8000 Hz"},
        {dir.Path(), "not a regular file"},
    };
    for (const TCase& c : cases) {
        std::string error;
        try {
            TSoundFileLoop loop(c.Files, 8000);
        } catch (const ESipError& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.Error), std::string::npos) << c.Files << ": " << error;
    }
}
