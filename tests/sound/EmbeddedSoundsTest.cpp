/*
 * Checks the sounds built into the program by measuring their samples, not by comparing them with
 * stored copies. The key cases go from a key character to a resource number, then to a WAV image
 * whose header is read and whose samples are tested for energy at given frequencies. The ring tone
 * test checks the chunk layout, the conversion and the loudness at both ends. A last test covers
 * numbers and keys that have no sound.
 */
#include "sound/EmbeddedSounds.h"

#include "sound/PcmConverter.h"
#include "sound/WavHeader.h"

#include "tests/sound/SoundTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace talvo;
using namespace talvo::test;

namespace {

struct TKeyCase {
    char FKey;
    int FResource;
    double FLow, FHigh;
};

const TKeyCase kKeys[] = {{'1', 1, 697, 1209}, {'2', 2, 697, 1336}, {'3', 3, 697, 1477}, {'4', 4, 770, 1209},
                          {'5', 5, 770, 1336}, {'6', 6, 770, 1477}, {'7', 7, 852, 1209}, {'8', 8, 852, 1336},
                          {'9', 9, 852, 1477}, {'0', 10, 941, 1336}, {'*', 11, 941, 1209}, {'#', 12, 941, 1477}};

class KeyTone : public testing::TestWithParam<TKeyCase> {};

TEST_P(KeyTone, Holds300msOfTheKeysTwoFrequenciesThen50msOfSilence) {
    const TKeyCase& c = GetParam();
    ASSERT_EQ(KeyToneResource(c.FKey), c.FResource);
    const std::span<const uint8_t> wav = EmbeddedSound(c.FResource);
    // 2800 samples of 2 bytes follow the 44-byte header: 350 ms at 8000 Hz. Asserted first because
    // the slices below rely on this length.
    ASSERT_EQ(wav.size(), 44u + 5600);
    const TWavHeader h = ReadWavHeader(wav);
    EXPECT_EQ(h.FFormatTag, kWavFormatPcm);
    EXPECT_EQ(h.FBitsPerSample, 16);
    EXPECT_EQ(h.FSamplesPerSecond, 8000);
    EXPECT_EQ(h.FDataOffset, 44u);
    ASSERT_EQ(h.FDataSize, 5600u);

    const std::vector<double> pcm = Pcm16(wav.subspan(44));
    const std::vector<double> tone = Slice(pcm, 0, 2400);
    // Two tones of equal level each hold about half of the energy, so 0.45 leaves a small margin
    // and also shows that neither tone dominates.
    EXPECT_GT(ToneShare(tone, 8000, c.FLow), 0.45);
    EXPECT_GT(ToneShare(tone, 8000, c.FHigh), 0.45);
    for (double other : {697.0, 770.0, 852.0, 941.0, 1209.0, 1336.0, 1477.0, 1633.0}) {
        if (other != c.FLow && other != c.FHigh) {
            EXPECT_LT(ToneShare(tone, 8000, other), 0.01) << other << " Hz";
        }
    }
    // Compares magnitudes, so a negative peak counts too.
    const double peak = std::abs(*std::max_element(tone.begin(), tone.end(),
                                                   [](double a, double b) { return std::abs(a) < std::abs(b); }));
    EXPECT_GT(peak, 28000); // close to full scale
    EXPECT_EQ(Energy(Slice(pcm, 2400, 2800)), 0.0);
}

// Test names may hold just letters, digits and underscores, so '*' and '#' are named by resource
// number.
INSTANTIATE_TEST_SUITE_P(Keys, KeyTone, testing::ValuesIn(kKeys), [](const auto& info) {
    return "Resource" + std::to_string(info.param.FResource);
});

TEST(RingTone, Is22050Hz16BitMonoWithFactChunkAnd103322DataBytes) {
    const std::span<const uint8_t> wav = EmbeddedSound(kRingToneResource);
    const TWavHeader h = ReadWavHeader(wav);
    EXPECT_EQ(h.FFormatTag, kWavFormatPcm);
    EXPECT_EQ(h.FBitsPerSample, 16);
    EXPECT_EQ(h.FSamplesPerSecond, 22050);
    ASSERT_EQ(h.FDataSize, 103322u);
    EXPECT_EQ(h.FDataOffset + h.FDataSize, wav.size());
    ASSERT_GE(h.FDataOffset, 20u);
    // The "fact" chunk (4 bytes) sits right before the data chunk.
    EXPECT_EQ(std::memcmp(wav.data() + h.FDataOffset - 20, "fact", 4), 0);
    // Counting back from the data: 8 bytes of data chunk header, 4 of fact body, 4 of fact size, 4
    // of id. The size therefore sits at -16.
    EXPECT_EQ(GetLe(wav, h.FDataOffset - 16, 4), 4u);

    // Converting for the ring player takes the data chunk unchanged.
    const TBytes pcm = ConvertToPcm(wav, 16, 22050);
    ASSERT_EQ(pcm.size(), 103322u);
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), wav.begin() + long(h.FDataOffset)));

    // Audible within the first second, silent where the player's loop joins it again.
    const std::vector<double> samples = Pcm16(pcm);
    EXPECT_GT(Rms(Slice(samples, 0, 22050)), 1000);
    // 103322 bytes are 51661 samples, so this covers the last 2661, about 0.12 s.
    EXPECT_LT(Rms(Slice(samples, 49000, samples.size())), 50);
}

TEST(EmbeddedSound, NumbersOutsideTheTableGiveNothing) {
    EXPECT_TRUE(EmbeddedSound(0).empty());
    EXPECT_TRUE(EmbeddedSound(14).empty());
    EXPECT_TRUE(EmbeddedSound(-1).empty());
    // An unknown key maps to 0, which is itself a number without a sound.
    EXPECT_EQ(KeyToneResource('A'), 0);
    EXPECT_EQ(KeyToneResource(' '), 0);
}

} // namespace
