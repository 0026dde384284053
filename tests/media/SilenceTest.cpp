// Silence on the received audio: the loudness measure and the reporting rule.
#include "RtpTestSupport.h"
#include "tests/StatePrinters.h"

#include "media/CodecRegistry.h"
#include "media/SilenceDetector.h"
#include "sound/Speech.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace talvo;
using namespace talvo::rtptest;
using enum TCallState;

namespace {

TFrame MuteFrame() { return TFrame(TMediaStream::kMuteFrame, TMediaStream::kMuteFrame + 160); }

} // namespace

TEST(SilenceDetector, ReducedSamplesAreMeasuredAsUnsignedBytes)
{
    struct TCase {
        const char* Name;
        TFrame Frame;
        int Threshold;
        bool Silent;
    };
    const TCase cases[] = {
        {"digital silence", ConstantFrame(0), 500, true},
        {"mute frame", MuteFrame(), 500, true},
        {"constant negative offset", ConstantFrame(-12000), 500, true},
        {"constant positive offset", ConstantFrame(12000), 500, true},
        {"loud 700 Hz", ToneFrame(700, 0, 30000), 500, false},
        {"moderate 2400 Hz", ToneFrame(2400, 0, 4000), 500, false},
        // Below 512 a sample reduces to 0 or -1, that is to bytes 0 and 255: the measure follows
        // the sign, so a faint tone measures as loud as a strong one.
        {"faint 1200 Hz", ToneFrame(1200, 0, 100), 500, false},
        {"mute frame, lower threshold", MuteFrame(), 300, false},
        {"threshold 0 never finds silence", ConstantFrame(0), 0, false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TSilenceDetector::IsSilent(c.Frame.data(), c.Threshold), c.Silent)
            << c.Name << " (loudness " << TSilenceDetector::Loudness(c.Frame.data()) << ")";
}

TEST(SilenceDetector, LoudnessOfKnownFrames)
{
    // Digital silence reads as a constant -1: only the leakage of that constant into the
    // bins that do not fit 160 samples whole remains, largest at 366.67 Hz:
    // (sin(160·w/2) / sin(w/2))² with w = 2π·366.67/8000, about 36.4.
    EXPECT_NEAR(TSilenceDetector::Loudness(ConstantFrame(0).data()), 36.4, 0.2);
    // A sign that flips at 700 Hz (14 periods in 160 samples, a bin of its own) is a square
    // wave of amplitude about 1: its fundamental, 4/π high, gives (160/2 · 4/π)² ≈ 10375.
    EXPECT_NEAR(TSilenceDetector::Loudness(ToneFrame(700, 0, 300).data()), 10375.0, 600.0);
}

TEST(SilenceDetector, SpeechNeverStaysQuietForLong)
{
    if (SpeechVoiceCount() == 0)
        GTEST_SKIP() << "no speech synthesiser";
    const TBytes pcm = SpeakToPcm("Bonjour, vous êtes bien au cabinet du docteur Martin. Veuillez laisser "
                                  "votre message après le bip sonore, merci.",
                                  0);
    ASSERT_GT(pcm.size(), 320u * 100);
    const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
    const size_t frames = pcm.size() / 320;
    for (double gain : {1.0, 0.1}) {
        SCOPED_TRACE(gain);
        int loud = 0;
        int run = 0;
        int longestRun = 0;
        for (size_t f = 0; f < frames; ++f) {
            TFrame frame(samples + 160 * f, samples + 160 * (f + 1));
            for (int16_t& sample : frame)
                sample = static_cast<int16_t>(sample * gain);
            if (TSilenceDetector::IsSilent(frame.data(), 500)) {
                longestRun = std::max(longestRun, ++run);
            } else {
                ++loud;
                run = 0;
            }
        }
        EXPECT_GT(loud, static_cast<int>(frames) / 2);
        EXPECT_LT(longestRun, 50) << "a second of speech never reads as silence";
    }
}

namespace {

class Silence : public ::testing::Test {
protected:
    void SetUp() override
    {
        gTick = 100000;
        call = std::make_shared<TCall>(TestAccount(), sink, "", TMediaStreamOptions{&FakeTick});
        call->SetRemoteRtpAddress("127.0.0.1");
        call->SetCodec(CreateCodec(0));
        call->SetSilenceThreshold(500);
        call->SetSilenceTimeout(5000);
        call->SetState(csEstablished);
    }
    // One received frame, 20 ms after the previous one.
    void FeedFrame(const TFrame& frame)
    {
        gTick += 20;
        auto codec = CreateCodec(0);
        uint8_t payload[IAudioCodec::kMaxPayload];
        const int n = codec->Encode(frame.data(), payload);
        const TBytes packet = RtpPacket(0, ++seq, 0, TBytes(payload, payload + n));
        call->Media().ReceiveRtp("127.0.0.1", 40000, packet.data(), static_cast<int>(packet.size()));
    }
    void FeedFrames(int n, const TFrame& frame)
    {
        for (int i = 0; i < n; ++i)
            FeedFrame(frame);
    }

    std::shared_ptr<TRecordingSink> sink = std::make_shared<TRecordingSink>();
    std::shared_ptr<TCall> call;
    int seq = 0;
};

} // namespace

TEST_F(Silence, QuietPeerIsReportedAtOnceThenAtEveryTimeout)
{
    FeedFrame(MuteFrame());
    EXPECT_EQ(sink->Count("silence"), 1) << "the first silent frame already meets the timeout";
    FeedFrames(249, MuteFrame()); // up to 4980 ms after the first report
    EXPECT_EQ(sink->Count("silence"), 1);
    FeedFrame(MuteFrame()); // 5000 ms
    EXPECT_EQ(sink->Count("silence"), 2);
    FeedFrames(250, MuteFrame());
    EXPECT_EQ(sink->Count("silence"), 3);
}

TEST_F(Silence, SoundStartsTheTimeoutAgain)
{
    FeedFrame(ConstantFrame(0));
    ASSERT_EQ(sink->Count("silence"), 1);
    FeedFrames(150, ConstantFrame(0));
    FeedFrame(ToneFrame(700, 0, 30000)); // 3020 ms after the report
    EXPECT_EQ(call->GetLastSoundTime(), gTick.load());
    FeedFrames(249, ConstantFrame(0)); // 4980 ms after the sound
    EXPECT_EQ(sink->Count("silence"), 1);
    FeedFrame(ConstantFrame(0));
    EXPECT_EQ(sink->Count("silence"), 2);
}

TEST_F(Silence, OnlyAnEstablishedCallReports)
{
    for (TCallState state : {csHeld, csRinging, csIdle}) {
        SCOPED_TRACE(::testing::PrintToString(state));
        call->SetState(state);
        FeedFrames(600, MuteFrame()); // twelve seconds
        EXPECT_EQ(sink->Count("silence"), 0);
    }
    // The measure went on meanwhile: the timeout was last met at 100020 + 7 · 5000 ms, and
    // back in conversation the next report comes a full timeout after that.
    call->SetState(csEstablished);
    EXPECT_EQ(call->GetLastSoundTime(), 135020u);
    FeedFrames(200, MuteFrame()); // up to 140000
    EXPECT_EQ(sink->Count("silence"), 0);
    FeedFrame(MuteFrame());
    EXPECT_EQ(sink->Count("silence"), 1);
}

TEST_F(Silence, FrameWithAnInbandDigitIsNeitherSilenceNorSound)
{
    call->SetLastSoundTime(12345);
    FeedFrame(ToneFrame(697, 1209, 6000));
    EXPECT_EQ(call->GetLastSoundTime(), 12345u);
    EXPECT_EQ(sink->Count("silence"), 0);
}

TEST_F(Silence, ReportPulsesTheSilenceEvent)
{
    auto waiter = std::async(std::launch::async, [this] { return call->GetSilenceEvent().Wait(1000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    FeedFrame(ConstantFrame(0));
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(sink->Count("silence"), 1);
    // A pulse wakes only who waits at the time: it leaves nothing signalled.
    EXPECT_FALSE(call->GetSilenceEvent().Wait(0));
}
