/*
 * Checks writing GSM 06.10 WAV data and the codec beneath it. The header is compared byte by byte,
 * then files of various PCM lengths are saved to a memory stream and read back through the WAV
 * header reader. A round trip through encoder and decoder shows that a tone survives, and a stream
 * in a failed state must lead to an exception.
 */
#include "sound/GsmWav.h"

#include "base/SipError.h"
#include "sound/WavHeader.h"

#include "tests/sound/SoundTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace talvo;
using namespace talvo::test;

namespace {

// Saves through a string stream, so the tests can inspect the whole file without touching the
// disk.
TBytes SaveToBytes(std::span<const uint8_t> pcm) {
    std::ostringstream out;
    SaveAsGsmWav(pcm, out);
    const std::string s = out.str();
    return {s.begin(), s.end()};
}

TEST(GsmWavHeader, HasTheExactLayout) {
    const TBytes expected = {
        'R', 'I', 'F', 'F', 170, 0, 0, 0,    // 130 data bytes + 40
        'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        20, 0, 0, 0,                         // format chunk body size
        49, 0, 1, 0,                         // GSM 06.10, mono
        0x40, 0x1f, 0, 0,                    // 8000 samples/s
        0x59, 0x06, 0, 0,                    // 1625 bytes/s
        65, 0, 0, 0,                         // block align 65, 0 bits per sample
        2, 0, 0x40, 0x01,                    // 2 extra bytes: 320 samples per block
        'd', 'a', 't', 'a', 130, 0, 0, 0};
    const auto header = GsmWavHeader(130);
    EXPECT_EQ(TBytes(header.begin(), header.end()), expected);
}

struct TBlockCase {
    size_t FPcmBytes;
    size_t FBlocks;
};

class GsmWavSaving : public testing::TestWithParam<TBlockCase> {};

// Every 640 bytes of PCM make one 65-byte block; a last piece under 640 bytes is dropped.
TEST_P(GsmWavSaving, WritesOneBlockPerFull640Bytes) {
    const TBlockCase& c = GetParam();
    const TBytes file = SaveToBytes(TBytes(c.FPcmBytes, 0x11));
    const size_t dataSize = c.FBlocks * kGsmWavBlockBytes;
    ASSERT_EQ(file.size(), kGsmWavHeaderBytes + dataSize);
    // The RIFF size leaves out its own first 8 bytes, so the 48-byte header adds 40: one block
    // gives 65 + 40 = 105.
    EXPECT_EQ(GetLe(file, 4, 4), dataSize + 40);
    EXPECT_EQ(GetLe(file, 44, 4), dataSize);

    const TWavHeader h = ReadWavHeader(file);
    EXPECT_EQ(h.FFormatTag, kWavFormatGsm610);
    EXPECT_EQ(h.FDataOffset, 48u);
    EXPECT_EQ(h.FDataSize, dataSize);
}

INSTANTIATE_TEST_SUITE_P(Lengths, GsmWavSaving,
                         testing::Values(TBlockCase{0, 0}, TBlockCase{639, 0}, TBlockCase{640, 1}, TBlockCase{1000, 1},
                                         TBlockCase{1279, 1}, TBlockCase{1280, 2}, TBlockCase{64000, 100}));

TEST(GsmCodec, RoundTripKeepsAToneAndDropsShortPieces) {
    const TBytes pcm = EncodeSamples(Sine(1000, 12000, 8000, 0.5), 16); // 4000 samples
    const TBytes gsm = EncodePcmToGsm(pcm);
    // 4000 samples are 8000 bytes: 12 pieces of 640 and 320 bytes left over, which are dropped.
    ASSERT_EQ(gsm.size(), 12u * 65);

    TBytes withTail = gsm;
    // 64 bytes is one short of a block, the longest tail that must still be ignored.
    withTail.insert(withTail.end(), 64, 0xAB); // a partial block is not decoded
    const std::vector<double> out = Pcm16(DecodeGsmToPcm(withTail));
    ASSERT_EQ(out.size(), 12u * 320);
    // Leaves out the first block, where the codec is still adapting from its initial state.
    const std::vector<double> steady = Slice(out, 320, out.size());
    EXPECT_GT(ToneShare(steady, 8000, 1000), 0.9);
    // The codec is lossy, so the level may stray by 2500 from the sine's RMS of about 8485.
    EXPECT_NEAR(Rms(steady), 12000 / std::sqrt(2.0), 2500);
}

TEST(GsmWavSaving, RefusedStreamRaisesAnError) {
    std::ostringstream out;
    // A standard stream with badbit set discards writes without throwing by default, so the error
    // has to come from the saving code. 640 bytes make one full block to write.
    out.setstate(std::ios::badbit);
    EXPECT_THROW(SaveAsGsmWav(TBytes(640, 0), out), ESipError);
}

} // namespace
