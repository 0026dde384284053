#include "sound/EmbeddedSounds.h"
#include "sound/PcmConverter.h"
#include "media/RingThread.h"

#include "tests/media/AudioTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

using namespace talvo;
using namespace talvo::test;

namespace {

constexpr int kPieceSamples = TRingThread::kPieceBytes / 2;

TEST(RingThread, LoopsTheRingSoundInWholePiecesOnTheChosenDevice)
{
    // The clock runs ten times faster: a 2.3 s repetition takes a quarter of a second.
    TAudioTestScope scope(std::make_shared<TMemoryAudioBackend>(1, 2, 10.0));
    auto other = scope.Backend().SetPlaybackToMemory(0);
    auto chosen = scope.Backend().SetPlaybackToMemory(1);
    {
        TRingThread ring(kRingToneResource, 1);
        ASSERT_TRUE(chosen->WaitForSamples(25 * kPieceSamples, 10000));
    }
    EXPECT_FALSE(chosen->IsOpen());
    EXPECT_EQ(chosen->GetSampleRate(), TRingThread::kSampleRate);
    EXPECT_EQ(other->GetSampleCount(), 0u);

    // The sound as stored: 103322 bytes, 23 whole pieces and a tail of 1892 bytes.
    const std::vector<uint8_t> sound = ConvertToPcm(EmbeddedSound(kRingToneResource), 16, TRingThread::kSampleRate);
    ASSERT_EQ(sound.size(), 103322u);
    const auto played = chosen->GetSamples();
    ASSERT_EQ(played.size() % kPieceSamples, 0u);
    // One repetition, then the next starting over at the beginning: the tail is never played.
    ASSERT_EQ(std::memcmp(played.data(), sound.data(), 23 * TRingThread::kPieceBytes), 0);
    EXPECT_EQ(std::memcmp(played.data() + 23 * kPieceSamples, sound.data(), 2 * TRingThread::kPieceBytes), 0);
}

TEST(RingThread, DestroyedRightAfterCreationReturnsPromptlyWithTheDeviceClosed)
{
    TAudioTestScope scope(std::make_shared<TMemoryAudioBackend>());
    auto recording = scope.Backend().SetPlaybackToMemory(0);
    // At once, and after ringing a little, while the thread waits for room on the device.
    for (int ringMs : {0, 0, 70, 150, 330}) {
        std::chrono::steady_clock::time_point start;
        {
            TRingThread ring(kRingToneResource, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(ringMs));
            start = std::chrono::steady_clock::now();
        }
        // Generous: playing out what is queued, or the rest of the sound, would take far
        // longer than stopping.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << ringMs;
        EXPECT_FALSE(recording->IsOpen()) << ringMs;
    }
}

TEST(RingThread, MissingDeviceGivesSilenceAndSaysWhy)
{
    TAudioTestScope scope(std::make_shared<TMemoryAudioBackend>());
    auto recording = scope.Backend().SetPlaybackToMemory(0);
    {
        TRingThread ring(kRingToneResource, 4);
        EXPECT_TRUE(scope.WaitForMessage("ring device 4: Specified device identifier is out of range.", 5000));
    }
    EXPECT_EQ(recording->GetOpenCount(), 0);
}

} // namespace
