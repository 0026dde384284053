// GSM WAV files must be readable by other tools and theirs by us: sox decodes a recording
// we wrote, and we decode a GSM WAV that sox wrote.
#include "sound/GsmWav.h"
#include "sound/PcmConverter.h"
#include "sound/WavFile.h"
#include "sound/WavHeader.h"

#include "tests/sound/SoundTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace talvo;
using namespace talvo::test;

namespace {

// Walks the PATH entries in order and returns the first one that holds an executable sox, or an
// empty string, on which SetUp skips the test.
std::string FindSox() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        // The last entry has no colon after it, so find gives npos and min cuts that to the
        // string's length. For "/usr/bin:/bin" the entries are 0 to 8 and 9 to 13; start then
        // becomes 14, past the size of 13, and the loop ends.
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/sox";
        // An empty entry is passed over; it would otherwise look for "/sox" in the root directory.
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// The string goes through the shell, which is why callers put paths in single quotes. Zero means
// that the command ran and succeeded.
int RunCommand(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

class SoxGsmWav : public testing::Test {
protected:
    void SetUp() override {
        FSox = FindSox();
        if (FSox.empty())
            GTEST_SKIP() << "sox is not installed (scripts/install-deps.sh --test installs it)";
        ASSERT_FALSE(FDir.Path().empty());
    }
    std::string FSox;
    TTempDir FDir;
};

// Signal to noise ratio in dB of a tone at Freq, taking every other component as noise.
double ToneSnrDb(const std::vector<double>& s, int rate, double freq) {
    const double share = ToneShare(s, rate, freq);
    // Share over the rest is the power ratio: a share of 0.97 gives about 15.1 dB, just past the
    // 15 the tests ask for. The floor of 1e-9 avoids dividing by zero on a pure tone and caps the
    // result near 90 dB.
    return 10 * std::log10(share / std::max(1e-9, 1 - share));
}

TEST_F(SoxGsmWav, SoxDecodesOurRecording) {
    const TBytes pcm = EncodeSamples(Sine(1000, 12000, 8000, 1.0), 16);
    {
        // The inner block closes the stream, so the whole file is on disk before sox opens it.
        std::ofstream rec(FDir.File("rec.wav"), std::ios::binary);
        SaveAsGsmWav(pcm, rec);
    }
    ASSERT_EQ(RunCommand("'" + FSox + "' '" + FDir.File("rec.wav") + "' -r 8000 -e signed-integer -b 16 '" +
                  FDir.File("out.wav") + "'"),
              0);

    const TBytes out = ReadFile(FDir.File("out.wav"));
    const TWavHeader h = ReadWavHeader(out);
    ASSERT_EQ(h.FFormatTag, kWavFormatPcm);
    ASSERT_EQ(h.FSamplesPerSecond, 8000);
    ASSERT_EQ(h.FBitsPerSample, 16);
    const std::vector<double> decoded = Pcm16(std::span(out).subspan(h.FDataOffset, h.FDataSize));
    ASSERT_EQ(decoded.size(), 25u * 320); // 8000 samples make exactly 25 blocks

    // The first block is left out, as the codec starts with no past signal to predict from.
    const std::vector<double> steady = Slice(decoded, 320, decoded.size());
    EXPECT_GT(ToneSnrDb(steady, 8000, 1000), 15.0);
    // A sine of peak 12000 has an RMS of about 8485; the wide margin allows for a lossy codec.
    EXPECT_NEAR(Rms(steady), 12000 / std::sqrt(2.0), 2500);
    // And sox hears what our own decoder hears.
    const std::vector<double> ours = Pcm16(ConvertToPcm(ReadFile(FDir.File("rec.wav")), 16, 8000));
    // The loop below indexes both vectors by the length of ours, so the lengths must agree first.
    ASSERT_EQ(ours.size(), decoded.size());
    double diff = 0;
    for (size_t i = 0; i < ours.size(); ++i)
        diff = std::max(diff, std::abs(ours[i] - decoded[i]));
    EXPECT_LE(diff, 1.0);
}

TEST_F(SoxGsmWav, WeDecodeSoxsGsmWav) {
    ASSERT_EQ(RunCommand("'" + FSox + "' -n -r 8000 -c 1 -e gsm-full-rate '" + FDir.File("x.wav") +
                  "' synth 1 sine 1000 vol 0.4"),
              0);
    const TBytes file = ReadFile(FDir.File("x.wav"));
    // Makes sure that sox really wrote GSM; with a PCM file the checks below would prove nothing
    // about our decoder.
    ASSERT_EQ(ReadWavHeader(file).FFormatTag, kWavFormatGsm610);

    TWavFile source(FDir.File("x.wav"));
    const std::vector<double> pcm = Pcm16(source.Bytes());
    ASSERT_EQ(pcm.size(), 25u * 320);
    const std::vector<double> steady = Slice(pcm, 320, pcm.size());
    EXPECT_GT(ToneSnrDb(steady, 8000, 1000), 15.0);
    // Volume 0.4 of full scale is a peak of about 13107, hence an RMS of about 9268.
    EXPECT_NEAR(Rms(steady), 0.4 * 32767 / std::sqrt(2.0), 2500);
}

} // namespace
