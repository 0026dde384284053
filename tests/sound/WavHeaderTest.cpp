/*
 * Checks how a WAV header reader finds the sound in a byte stream, including streams that are cut
 * short or declare false sizes. Small builders join chunks into a stream, and a table pairs each
 * stream with the format, data offset and data size expected from it. One parameterized test runs
 * over the table. A separate randomized test has no expected values and checks only that the
 * reported data range fits the stream.
 */
#include "sound/WavHeader.h"

#include "tests/sound/SoundTestSupport.h"

#include <gtest/gtest.h>

#include <random>

using namespace talvo;
using namespace talvo::test;

namespace {

// FExpected is written as format tag, bits per sample, samples per second, data offset, data size.
struct THeaderCase {
    const char* FName;
    TBytes FBytes;
    TWavHeader FExpected;
};

TBytes Data(size_t n) { return TBytes(n, 0x55); }

TBytes Chunks(std::initializer_list<TBytes> parts) {
    TBytes out;
    for (const TBytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The declared size is independent of the body's length, so a case can state a false size. No pad
// byte is added either: an odd chunk that needs one carries it in its body.
TBytes Chunk(const char* id, uint32_t declared, const TBytes& body) {
    TBytes out;
    PutChunk(out, id, declared, body);
    return out;
}

std::vector<THeaderCase> HeaderCases() {
    // This chunk takes 8 + 16 bytes after the 12-byte RIFF header, so the next chunk starts at 36
    // and, if it is "data", its sound at 44. A 10-byte LIST in between adds 18, giving 62.
    const TBytes fmt = Chunk("fmt ", 16, FmtBody(1, 16000, 16));
    return {
        {"NotRiffIsRawData", {'h', 'e', 'l', 'l', 'o'}, {kWavFormatRaw, 0, 0, 0, 5}},
        {"EmptyStreamIsRawData", {}, {kWavFormatRaw, 0, 0, 0, 0}},
        {"PlainPcm", Riff(Chunks({fmt, Chunk("data", 100, Data(100))})), {1, 16, 16000, 44, 100}},
        {"ListChunkBeforeData",
         Riff(Chunks({fmt, Chunk("LIST", 10, Data(10)), Chunk("data", 8, Data(8))})), {1, 16, 16000, 62, 8}},
        {"FmtWithExtraBytes", Riff(Chunks({Chunk("fmt ", 20, FmtBody(49, 8000, 0, 20)), Chunk("data", 65, Data(65))})),
         {49, 0, 8000, 48, 65}},
        {"OddChunkPadded",
         Riff(Chunks({fmt, Chunk("LIST", 3, {1, 2, 3, 0}), Chunk("data", 4, Data(4))})), {1, 16, 16000, 56, 4}},
        {"OddChunkWithoutPad",
         Riff(Chunks({fmt, Chunk("LIST", 3, {1, 2, 3}), Chunk("data", 4, Data(4))})), {1, 16, 16000, 55, 4}},
        {"DataChunkBeforeFmtStopsTheWalk",
         Riff(Chunks({Chunk("data", 4, Data(4)), fmt})), {0, 0, 0, 20, 4}},
        // The data size is clamped to what the stream holds.
        {"HugeDataSize", Riff(Chunks({fmt, Chunk("data", 0xFFFFFFFF, Data(10))})), {1, 16, 16000, 44, 10}},
        {"DataSizePastEnd", Riff(Chunks({fmt, Chunk("data", 200, Data(100))})), {1, 16, 16000, 44, 100}},
        // Without "data" the sound is empty, placed at the end of the stream.
        {"NoDataChunk", Riff(Chunks({fmt, Chunk("LIST", 4, Data(4))})), {1, 16, 16000, 48, 0}},
        {"ChunkSizePastEndHidesData",
         Riff(Chunks({fmt, Chunk("LIST", 0x7FFFFFF0, Data(4)), Chunk("data", 4, Data(4))})), {1, 16, 16000, 60, 0}},
        {"OnlyRiff", {'R', 'I', 'F', 'F'}, {0, 0, 0, 4, 0}},
        {"TruncatedChunkHeader", Riff({'f', 'm', 't', ' ', 16, 0}), {0, 0, 0, 18, 0}},
        // Fields outside a short format chunk are not taken from whatever follows it.
        {"FmtShorterThanBitsField", Riff(Chunks({Chunk("fmt ", 14, FmtBody(1, 8000, 16, 14)), Chunk("data", 2, Data(2))})),
         {1, 0, 8000, 42, 2}},
        {"FmtTruncatedByEndOfStream", Riff(Chunk("fmt ", 16, FmtBody(1, 22050, 16, 10))), {1, 0, 22050, 30, 0}},
    };
}

class WavHeaderReader : public testing::TestWithParam<THeaderCase> {};

TEST_P(WavHeaderReader, DescribesTheSound) {
    const THeaderCase& c = GetParam();
    const TWavHeader h = ReadWavHeader(c.FBytes);
    EXPECT_EQ(h.FFormatTag, c.FExpected.FFormatTag);
    EXPECT_EQ(h.FBitsPerSample, c.FExpected.FBitsPerSample);
    EXPECT_EQ(h.FSamplesPerSecond, c.FExpected.FSamplesPerSecond);
    EXPECT_EQ(h.FDataOffset, c.FExpected.FDataOffset);
    EXPECT_EQ(h.FDataSize, c.FExpected.FDataSize);
}

// The case name becomes part of the test name, so it must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, WavHeaderReader, testing::ValuesIn(HeaderCases()),
                         [](const auto& info) { return std::string(info.param.FName); });

// Random chunk walks (sizes near the end, odd sizes, huge sizes, cut anywhere) must always
// describe data inside the stream. Under AddressSanitizer this also shows any read past it.
TEST(WavHeaderReaderFuzz, DataAlwaysLiesInsideTheStream) {
    // The fixed seed lets a failing round be repeated.
    std::mt19937 rng(12345);
    const char* ids[] = {"fmt ", "data", "LIST", "fact", "junk"};
    for (int round = 0; round < 5000; ++round) {
        TBytes chunks;
        const int count = int(rng() % 4);
        for (int i = 0; i < count; ++i) {
            const uint32_t kind = rng() % 4;
            // A quarter of the sizes are arbitrary, a quarter lie within 16 of the 32-bit maximum,
            // where adding to an offset could wrap, and the rest are 0 to 39. The body length is
            // drawn separately, so the two seldom agree.
            const uint32_t size = kind == 0 ? rng() : kind == 1 ? 0xFFFFFFFF - rng() % 16 : rng() % 40;
            PutChunk(chunks, ids[rng() % 5], size, TBytes(rng() % 40, uint8_t(rng())));
        }
        TBytes bytes = Riff(chunks);
        // The + 1 lets the whole stream survive uncut; a cut may also fall inside the RIFF header.
        bytes.resize(rng() % (bytes.size() + 1));
        // An exact-size heap copy lets the sanitizer see a read one byte too far.
        std::vector<uint8_t> exact(bytes.begin(), bytes.end());
        const TWavHeader h = ReadWavHeader(exact);
        // This must come first: with an offset past the end, the unsigned subtraction below would
        // wrap to a huge limit and pass.
        ASSERT_LE(h.FDataOffset, exact.size());
        ASSERT_LE(h.FDataSize, exact.size() - h.FDataOffset);
    }
}

} // namespace
