#include "sound/WavStream.h"

#include "sound/EmbeddedSounds.h"
#include "sound/Speech.h"

#include "tests/sound/SoundTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace talvo;
using namespace talvo::test;

namespace {

TEST(WavStreamFromResource, HoldsTheBytesAsStored) {
    const std::span<const uint8_t> tone = EmbeddedSound(KeyToneResource('5'));
    TWavStream source(tone);
    ASSERT_EQ(source.GetSize(), int32_t(tone.size()));
    TBytes read(tone.size() + 10);
    EXPECT_EQ(source.Read(read.data(), int32_t(read.size())), int32_t(tone.size()));
    read.resize(tone.size());
    EXPECT_TRUE(std::equal(read.begin(), read.end(), tone.begin())); // header included
}

TEST(WavStreamFromText, SpeaksShortTextAs8kHzPcm) {
    if (SpeechVoiceCount() == 0)
        GTEST_SKIP() << "no espeak-ng voices installed";
    TWavStream source("Hello, this is a test.", 0);
    const std::vector<double> pcm = Pcm16(source.Bytes());
    EXPECT_EQ(source.GetSize() % 2, 0);
    EXPECT_EQ(source.GetPosition(), 0);
    // A short sentence lasts a second or two: at 8000 samples per second that is some ten
    // to twenty thousand samples (at espeak's own 22050 Hz it would be nearly three times more).
    EXPECT_GT(pcm.size(), 8000u * 0.8);
    EXPECT_LT(pcm.size(), 8000u * 4);
    EXPECT_GT(Rms(pcm), 300);
}

TEST(WavStreamFromText, VoiceNumberOutsideTheListGivesNoSound) {
    const int count = SpeechVoiceCount();
    for (int voice : {-1, count, count + 100})
        EXPECT_EQ(TWavStream("Hello", voice).GetSize(), 0) << "voice " << voice;
}

// espeak-ng keeps global state; speaking from several threads at once must still give each
// caller a whole sentence of its own (its voice varies slightly from call to call, so the
// sounds are compared by length and level rather than byte for byte).
TEST(WavStreamFromText, ConcurrentCallersEachGetTheWholeSentence) {
    if (SpeechVoiceCount() == 0)
        GTEST_SKIP() << "no espeak-ng voices installed";
    const std::string text = "One two three four";
    const std::vector<uint8_t> alone = SpeakToPcm(text, 0);
    ASSERT_FALSE(alone.empty());
    std::vector<std::vector<uint8_t>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&r, &text] { r = SpeakToPcm(text, 0); });
    for (auto& t : threads)
        t.join();
    for (const auto& r : results) {
        EXPECT_NEAR(double(r.size()), double(alone.size()), alone.size() * 0.05);
        EXPECT_NEAR(Rms(Pcm16(r)), Rms(Pcm16(alone)), Rms(Pcm16(alone)) * 0.2);
    }
}

} // namespace
