/*
 * Exercises TWavFile from its list of file names to saving. Construction splits the list, converts
 * each file to 8 kHz 16-bit PCM and joins the results into one sound, which is then read through a
 * moving position. Files that cannot be used must raise an error naming the culprit. Saving writes
 * GSM and empties the object on success, but leaves the sound in place when the target cannot be
 * created. Files live in a temporary directory that is removed after each test.
 */
#include "sound/WavFile.h"

#include "base/SipError.h"
#include "sound/WavHeader.h"

#include "tests/sound/SoundTestSupport.h"

#include <gtest/gtest.h>

using namespace talvo;
using namespace talvo::test;

namespace {

// A list as the user of the class gives it, and the names expected from it in the same order.
struct TSplitCase {
    const char* FList;
    std::vector<std::string> FNames;
};

class WavFileNames : public testing::TestWithParam<TSplitCase> {};

TEST_P(WavFileNames, SplitAtCommasAndSemicolonsSkippingEmptyPieces) {
    EXPECT_EQ(TWavFile::SplitFileNames(GetParam().FList), GetParam().FNames);
}

INSTANTIATE_TEST_SUITE_P(Lists, WavFileNames,
                         testing::Values(TSplitCase{"a.wav;;b.wav,", {"a.wav", "b.wav"}}, TSplitCase{"", {}},
                                         TSplitCase{",;,", {}}, TSplitCase{"one.wav", {"one.wav"}},
                                         TSplitCase{";x,y;z", {"x", "y", "z"}},
                                         // Names are used as they are, spaces included.
                                         TSplitCase{" a.wav , b c.wav", {" a.wav ", " b c.wav"}}));

// googletest builds a new fixture object for each test, so files written by one test are not seen
// by another.
class WavFileLoading : public testing::Test {
protected:
    TTempDir FDir;
};

TEST_F(WavFileLoading, AppendsEachFileConvertedTo8kHzInListOrder) {
    const TBytes a = EncodeSamples(Sine(500, 3000, 8000, 0.1), 16);
    const TBytes b(400, 0x22);
    WriteFile(FDir.File("a.wav"), PcmWav(8000, 16, a));
    // 0.05 s at 16 kHz is 800 samples, which become 400 samples or 800 bytes at 8 kHz.
    WriteFile(FDir.File("b.wav"), PcmWav(16000, 16, EncodeSamples(Sine(700, 6000, 16000, 0.05), 16)));
    WriteFile(FDir.File("c.raw"), b); // no RIFF header: taken as 8 kHz 16-bit as it is

    TWavFile source(FDir.File("a.wav") + ";;" + FDir.File("b.wav") + "," + FDir.File("c.raw") + ",");
    // 1600 + 800 + 400 = 2800 bytes. The empty pieces in the list add nothing and raise no error.
    ASSERT_EQ(source.GetSize(), int32_t(a.size() + 800 + b.size()));
    EXPECT_EQ(source.GetPosition(), 0);
    const std::span<const uint8_t> held = source.Bytes();
    EXPECT_TRUE(std::equal(a.begin(), a.end(), held.begin()));
    // Measures the middle 640 of the second file's 800 bytes, leaving out 40 samples at each end
    // where the resampling filter meets the edges of the sound.
    EXPECT_GT(ToneShare(Pcm16(held.subspan(a.size() + 80, 640)), 8000, 700), 0.95);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), held.end() - long(b.size())));
}

TEST_F(WavFileLoading, ReadsFromThePositionUntilTheEnd) {
    TBytes data(1000);
    // Each byte holds its own offset modulo 256, so a value read back shows where it came from:
    // offset 599 gives 87 and offset 600 gives 88.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    WriteFile(FDir.File("s.wav"), PcmWav(8000, 16, data));
    TWavFile source(FDir.File("s.wav"));

    uint8_t buf[600];
    EXPECT_EQ(source.Read(buf, 600), 600);
    EXPECT_EQ(buf[599], uint8_t(599));
    // A short read returns what is left, 1000 - 600 = 400 bytes, and the next one returns 0 with
    // the position staying at the end.
    EXPECT_EQ(source.Read(buf, 600), 400);
    EXPECT_EQ(buf[0], uint8_t(600));
    EXPECT_EQ(source.Read(buf, 600), 0);
    EXPECT_EQ(source.GetPosition(), 1000);

    source.SetPosition(998);
    EXPECT_EQ(source.Read(buf, 10), 2);
    source.SetPosition(-5); // positions outside the sound are clamped
    EXPECT_EQ(source.GetPosition(), 0);
    source.SetPosition(5000);
    // 5000 is clamped to the size, 1000, so nothing is left to read. A negative count also gives
    // 0.
    EXPECT_EQ(source.Read(buf, 10), 0);
    EXPECT_EQ(source.Read(buf, -1), 0);
}

// FWhy is a part of the expected message, not the whole text.
struct TBadFileCase {
    const char* FName;
    TBytes FContent; // empty with FMissing: the file is not created
    bool FMissing;
    const char* FWhy;
};

class WavFileRefuses : public testing::TestWithParam<TBadFileCase> {};

TEST_P(WavFileRefuses, WithAnErrorNamingTheFile) {
    const TBadFileCase& c = GetParam();
    TTempDir dir;
    // A usable file comes first in the list, so the message has to name the file that failed and
    // not simply the first one.
    const std::string good = dir.File("good.wav");
    WriteFile(good, PcmWav(8000, 16, TBytes(100)));
    const std::string bad = dir.File(c.FName);
    // The directory case is picked by its name. FContent is not used for it.
    if (std::string(c.FName) == "folder")
        std::filesystem::create_directory(bad);
    else if (!c.FMissing)
        WriteFile(bad, c.FContent);
    try {
        TWavFile source(good + ";" + bad);
        FAIL() << "no error raised";
    } catch (const ESipError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("\"" + bad + "\""), std::string::npos) << message;
        EXPECT_NE(message.find(c.FWhy), std::string::npos) << message;
    }
}

// Test names cannot hold a dot, so the part before it is used: "missing.wav" becomes "missing".
// For "folder", find gives npos and substr keeps the whole name.
INSTANTIATE_TEST_SUITE_P(Files, WavFileRefuses,
                         testing::Values(TBadFileCase{"missing.wav", {}, true, "No such file"},
                                         TBadFileCase{"folder", {}, false, "not a regular file"},
                                         TBadFileCase{"adpcm.wav", PcmWav(8000, 4, TBytes(64), 2), false, "format 2"}),
                         [](const auto& info) { return std::string(info.param.FName).substr(0, std::string(info.param.FName).find('.')); });

TEST_F(WavFileLoading, SaveToFileWritesGsmAndEmptiesTheSource) {
    WriteFile(FDir.File("s.wav"), PcmWav(8000, 16, TBytes(1000, 0)));
    TWavFile source(FDir.File("s.wav"));
    // The old content is longer than the new file, so the size check below would fail if its tail
    // were left behind.
    WriteFile(FDir.File("out.wav"), TBytes(5000, 0xEE)); // an existing file is replaced
    source.SaveToFile(FDir.File("out.wav"));

    const TBytes file = ReadFile(FDir.File("out.wav"));
    ASSERT_EQ(file.size(), 48u + 65); // 360 trailing bytes do not make a block
    // One 65-byte block plus the 40 header bytes that the RIFF size counts.
    EXPECT_EQ(GetLe(file, 4, 4), 105u);
    EXPECT_EQ(ReadWavHeader(file).FFormatTag, kWavFormatGsm610);
    // After a successful save the object holds no sound, so a caller that still needs the PCM must
    // take it beforehand.
    EXPECT_EQ(source.GetSize(), 0);
    EXPECT_EQ(source.GetPosition(), 0);
}

TEST_F(WavFileLoading, SaveToFileThatCannotBeCreatedKeepsTheSound) {
    // 1280 bytes are two full GSM blocks, so there is sound to lose if the save emptied the object
    // too early.
    WriteFile(FDir.File("s.wav"), PcmWav(8000, 16, TBytes(1280, 0)));
    TWavFile source(FDir.File("s.wav"));
    // The parent directory does not exist, so opening the target fails before any sound can be
    // written.
    const std::string target = FDir.File("no-such-dir/out.wav");
    try {
        source.SaveToFile(target);
        FAIL() << "no error raised";
    } catch (const ESipError& e) {
        EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
    }
    EXPECT_EQ(source.GetSize(), 1280);
}

} // namespace
