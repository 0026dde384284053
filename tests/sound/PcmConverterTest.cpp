#include "sound/PcmConverter.h"

#include "base/SipError.h"
#include "sound/GsmWav.h"

#include "tests/sound/SoundTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace talvo;
using namespace talvo::test;

namespace {

TEST(ConvertToPcm, WantedFormatIsCopiedByteForByte) {
    TBytes data;
    for (int i = 0; i < 301; ++i) // odd on purpose: nothing is cut or padded
        data.push_back(uint8_t(i * 7));
    TBytes chunks;
    PutChunk(chunks, "fmt ", 16, FmtBody(1, 8000, 16));
    PutChunk(chunks, "LIST", 6, TBytes(6, 'x'));
    PutChunk(chunks, "data", uint32_t(data.size()), data);
    EXPECT_EQ(ConvertToPcm(Riff(chunks), 16, 8000), data);
}

TEST(ConvertToPcm, HeaderlessDataIsTakenAs8kHz16Bit) {
    const TBytes raw = EncodeSamples(Sine(1000, 8000, 8000, 0.25), 16);
    EXPECT_EQ(ConvertToPcm(raw, 16, 8000), raw);
    const std::vector<double> up = Pcm16(ConvertToPcm(raw, 16, 16000));
    EXPECT_EQ(up.size(), 4000u);
    EXPECT_GT(ToneShare(Slice(up, 200, 3800), 16000, 1000), 0.95);
}

TEST(ConvertToPcm, EightBitOutputIsUnsigned) {
    TBytes data;
    for (int16_t s : {int16_t(0), int16_t(-32768), int16_t(32767), int16_t(256), int16_t(-256)})
        PutLe(data, uint16_t(s), 2);
    EXPECT_EQ(ConvertToPcm(PcmWav(8000, 16, data), 8, 8000), (TBytes{128, 0, 255, 129, 127}));
}

struct TToneCase {
    const char* FName;
    int FRate;
    int FBits;
};

class ConvertToneTo8kHz : public testing::TestWithParam<TToneCase> {};

// A tone that starts after 250 ms of silence must come out at 8 kHz with the same pitch,
// level and timing: the length follows the rate ratio and the onset is not delayed by the
// filter.
TEST_P(ConvertToneTo8kHz, KeepsPitchLevelAndTiming) {
    const TToneCase& c = GetParam();
    const TBytes wav = PcmWav(uint32_t(c.FRate), c.FBits, EncodeSamples(Sine(1000, 10000, c.FRate, 0.75, 0.25), c.FBits));
    const std::vector<double> out = Pcm16(ConvertToPcm(wav, 16, 8000));

    ASSERT_EQ(out.size(), 8000u);
    EXPECT_LT(Rms(Slice(out, 0, 1950)), 40.0);                  // silence stays silent
    EXPECT_NEAR(Rms(Slice(out, 2000, 2040)), 7071, 1500);       // the tone starts on time
    const std::vector<double> tone = Slice(out, 2400, 7600);
    EXPECT_GT(ToneShare(tone, 8000, 1000), 0.97);
    EXPECT_NEAR(Rms(tone), 7071, 250);
}

// Interleaved channels are averaged frame by frame: read as one channel, a stereo file would
// play at half speed with its sides alternating.
struct TChannelCase {
    const char* FName;
    int FChannels;
    int FRate;
};

class ConvertChannelsToMono : public testing::TestWithParam<TChannelCase> {};

TEST_P(ConvertChannelsToMono, KeepsLengthPitchAndMixesTheSides) {
    const TChannelCase& c = GetParam();
    // Channel 0 carries a 1 kHz tone, the last channel a 600 Hz tone of the same level, any
    // others silence: the mix holds both tones, each at its level divided by the channel count.
    const std::vector<double> left = Sine(1000, 12000, c.FRate, 1.0);
    const std::vector<double> right = Sine(600, 12000, c.FRate, 1.0);
    std::vector<double> interleaved;
    for (size_t i = 0; i < left.size(); ++i)
        for (int ch = 0; ch < c.FChannels; ++ch)
            interleaved.push_back(ch == 0 ? left[i] : ch == c.FChannels - 1 ? right[i] : 0.0);
    const TBytes wav = PcmWav(uint32_t(c.FRate), 16, EncodeSamples(interleaved, 16), 1, c.FChannels);
    const std::vector<double> out = Pcm16(ConvertToPcm(wav, 16, 8000));

    ASSERT_EQ(out.size(), 8000u); // one second, not two
    const std::vector<double> middle = Slice(out, 400, 7600);
    EXPECT_GT(ToneShare(middle, 8000, 1000), 0.4);
    EXPECT_GT(ToneShare(middle, 8000, 600), 0.4);
    const double each = 12000 / std::sqrt(2.0) / c.FChannels;
    EXPECT_NEAR(Rms(middle), each * std::sqrt(2.0), each * 0.1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConvertChannelsToMono,
                         testing::Values(TChannelCase{"Stereo8k", 2, 8000}, TChannelCase{"Stereo44k", 2, 44100},
                                         TChannelCase{"Six48k", 6, 48000}),
                         [](const auto& info) { return std::string(info.param.FName); });

INSTANTIATE_TEST_SUITE_P(Formats, ConvertToneTo8kHz,
                         testing::Values(TToneCase{"Pcm16k16Bit", 16000, 16}, TToneCase{"Pcm44k16Bit", 44100, 16},
                                         TToneCase{"Pcm22k8Bit", 22050, 8}, TToneCase{"Pcm8k8Bit", 8000, 8},
                                         TToneCase{"Pcm48k24Bit", 48000, 24}, TToneCase{"Pcm11k32Bit", 11025, 32}),
                         [](const auto& info) { return std::string(info.param.FName); });

TEST(ConvertToPcm, GsmIsDecodedAndThenConverted) {
    const TBytes pcm = EncodeSamples(Sine(1000, 10000, 8000, 0.41), 16);
    std::ostringstream file;
    SaveAsGsmWav(pcm, file);
    const std::string s = file.str();
    const TBytes wav(s.begin(), s.end());

    const TBytes at8k = ConvertToPcm(wav, 16, 8000);
    EXPECT_EQ(at8k.size(), 10u * 640); // 3280 samples make 10 blocks and 80 left over
    const std::vector<double> at16k = Pcm16(ConvertToPcm(wav, 16, 16000));
    EXPECT_EQ(at16k.size(), 2u * 10 * 320);
    EXPECT_GT(ToneShare(Slice(at16k, 640, 6000), 16000, 1000), 0.9);
}

TEST(ConvertToPcm, SoundWithoutDataIsEmpty) {
    TBytes chunks;
    PutChunk(chunks, "fmt ", 16, FmtBody(1, 8000, 16));
    EXPECT_TRUE(ConvertToPcm(Riff(chunks), 16, 8000).empty());
    EXPECT_TRUE(ConvertToPcm(TBytes{}, 16, 8000).empty());
}

TEST(ConvertToPcm, DeclaredSizesNeverReachPastTheStream) {
    TBytes chunks;
    PutChunk(chunks, "fmt ", 16, FmtBody(1, 16000, 16));
    PutChunk(chunks, "data", 0xFFFFFFFF, EncodeSamples(Sine(500, 1000, 16000, 0.01), 16));
    EXPECT_EQ(ConvertToPcm(Riff(chunks), 16, 16000).size(), 320u);
    EXPECT_EQ(ConvertToPcm(Riff(chunks), 16, 8000).size(), 160u);
}

struct TRefusedCase {
    const char* FName;
    TBytes FWav;
    int FWantedBits;
    int FWantedRate;
    const char* FMessagePart;
};

class ConvertToPcmRefuses : public testing::TestWithParam<TRefusedCase> {};

TEST_P(ConvertToPcmRefuses, WithAClearError) {
    const TRefusedCase& c = GetParam();
    try {
        ConvertToPcm(c.FWav, c.FWantedBits, c.FWantedRate);
        FAIL() << "no error raised";
    } catch (const ESipError& e) {
        EXPECT_NE(std::string(e.what()).find(c.FMessagePart), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertToPcmRefuses,
    testing::Values(TRefusedCase{"Mp3", PcmWav(8000, 16, TBytes(10), 85), 16, 8000, "format 85"},
                    TRefusedCase{"Float", PcmWav(8000, 32, TBytes(16), 3), 16, 8000, "format 3"},
                    TRefusedCase{"TwelveBits", PcmWav(8000, 12, TBytes(10)), 16, 8000, "12 bits"},
                    // A tiny declared rate would make a small file upsample into a huge one.
                    TRefusedCase{"RateOneHertz", PcmWav(1, 16, TBytes(10)), 16, 8000, "1 Hz"},
                    TRefusedCase{"RateZero", PcmWav(0, 16, TBytes(10)), 16, 8000, "0 Hz"},
                    TRefusedCase{"FmtWithoutBits", PcmWav(8000, 0, TBytes(10)), 16, 8000, "0 bits"},
                    TRefusedCase{"WantedTwelveBits", PcmWav(8000, 16, TBytes(10)), 12, 8000, "12 bits"},
                    TRefusedCase{"WantedRateZero", PcmWav(8000, 16, TBytes(10)), 16, 0, "0 Hz"}),
    [](const auto& info) { return std::string(info.param.FName); });

} // namespace
