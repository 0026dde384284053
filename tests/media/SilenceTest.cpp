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

// Tests silence detection at two levels: the detector called directly on generated frames, and a
// call fed with received audio. In the second part the Silence fixture advances a fake clock by 20
// ms per frame, encodes the frame, wraps it in an RTP packet and hands it to the call's media on
// the test's own thread. The outcome is read from the silence entries in the sink and from the
// call's last sound time. Timings therefore depend on the number of frames fed and not on real
// time.
TFrame MuteFrame() { return TFrame(TMediaStream::kMuteFrame, TMediaStream::kMuteFrame + 160); }

} // namespace

TEST(SilenceDetector, FollowsTheLevelWhateverThePitch)
{
    struct TCase {
        const char* Name;
        TFrame Frame;
        int Threshold;
        bool Silent;
    };
    // The loudness of a sine is its amplitude divided by sqrt(2): 690 gives about 488 and 730
    // about 516, on either side of 500. Constant frames count as silent at any offset because the
    // level is taken around the mean. The last case shows that the comparison is strict, as a
    // loudness of 0 is not below a threshold of 0.
    const TCase cases[] = {
        {"digital silence", ConstantFrame(0), 500, true},
        {"mute frame", MuteFrame(), 500, true},
        {"constant negative offset", ConstantFrame(-12000), 500, true},
        {"constant positive offset", ConstantFrame(12000), 500, true},
        {"full-level 1000 Hz", ToneFrame(1000, 0, 32000), 500, false},
        {"full-level 700 Hz", ToneFrame(700, 0, 30000), 500, false},
        {"moderate 2400 Hz", ToneFrame(2400, 0, 4000), 500, false},
        {"-30 dBFS 300 Hz", ToneFrame(300, 0, 1036), 500, false},
        {"faint 300 Hz (-50 dBFS)", ToneFrame(300, 0, 104), 500, true},
        {"faint 1200 Hz", ToneFrame(1200, 0, 100), 500, true},
        {"just below the threshold", ToneFrame(1000, 0, 690), 500, true},
        {"just above the threshold", ToneFrame(1000, 0, 730), 500, false},
        {"faint tone, threshold 50", ToneFrame(1200, 0, 100), 50, false},
        {"threshold 0 never finds silence", ConstantFrame(0), 0, false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TSilenceDetector::IsSilent(c.Frame.data(), c.Threshold), c.Silent)
            << c.Name << " (loudness " << TSilenceDetector::Loudness(c.Frame.data()) << ")";
}

TEST(SilenceDetector, LoudnessIsTheRmsLevelAroundTheMean)
{
    // A sine of amplitude A has an RMS level of A / sqrt(2), whatever its frequency and offset.
    EXPECT_NEAR(TSilenceDetector::Loudness(ToneFrame(1000, 0, 10000).data()), 7071.0, 10.0);
    // A frame lasts 20 ms and holds 9 whole cycles of 450 Hz, or 20 of 1000 Hz, so no partial
    // cycle shifts the expected value.
    EXPECT_NEAR(TSilenceDetector::Loudness(ToneFrame(450, 0, 10000).data()), 7071.0, 40.0);
    TFrame offset = ToneFrame(1000, 0, 10000);
    // The peak becomes 15000, which still fits a sample, so the offset moves the wave without
    // clipping it.
    for (int16_t& sample : offset)
        sample = static_cast<int16_t>(sample + 5000);
    EXPECT_NEAR(TSilenceDetector::Loudness(offset.data()), 7071.0, 10.0);
}

TEST(SilenceDetector, SpeechNeverStaysQuietForLong)
{
    if (SpeechVoiceCount() == 0)
        GTEST_SKIP() << "no speech synthesiser";
    const TBytes pcm = SpeakToPcm("Bonjour, vous êtes bien au cabinet du docteur Martin. Veuillez laisser "
                                  "votre message après le bip sonore, merci.",
                                  0);
    // More than 100 frames, or two seconds, so that the limit of 50 quiet frames below can really
    // be exceeded.
    ASSERT_GT(pcm.size(), 320u * 100);
    const auto* samples = reinterpret_cast<const int16_t*>(pcm.data());
    // 320 bytes are 160 samples of 16 bits. The division drops an incomplete last frame, which
    // keeps the slices below inside the buffer.
    const size_t frames = pcm.size() / 320;
    // At the synthesiser's level and 10 dB below it.
    for (double gain : {1.0, 0.316}) {
        SCOPED_TRACE(gain);
        int loud = 0;
        int run = 0;
        int longestRun = 0;
        for (size_t f = 0; f < frames; ++f) {
            TFrame frame(samples + 160 * f, samples + 160 * (f + 1));
            for (int16_t& sample : frame)
                sample = static_cast<int16_t>(sample * gain);
            if (TSilenceDetector::IsSilent(frame.data(), 500)) {
                // Counts the current frame before comparing, so a quiet run that lasts to the end
                // of the speech is included.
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
        // The clock is shared by the whole test program, so each test sets it back; the absolute
        // times expected below rely on this start.
        gTick = 100000;
        call = std::make_shared<TCall>(TestAccount(), sink, "", TMediaStreamOptions{&FakeTick});
        call->SetRemoteRtpAddress("127.0.0.1");
        call->SetCodec(CreateCodec(0));
        call->SetSilenceThreshold(500);
        // 5000 ms equal 250 frames of 20 ms, the count the tests below are built on.
        call->SetSilenceTimeout(5000);
        call->SetState(csEstablished);
    }
    // One received frame, 20 ms after the previous one.
    void FeedFrame(const TFrame& frame)
    {
        // The clock moves before the frame is delivered, so the first frame of a test arrives at
        // 100020.
        gTick += 20;
        auto codec = CreateCodec(0);
        uint8_t payload[IAudioCodec::kMaxPayload];
        const int n = codec->Encode(frame.data(), payload);
        const TBytes packet = RtpPacket(0, ++seq, 0, TBytes(payload, payload + n));
        // The packet goes straight to the media without a socket, so any report is already in the
        // sink when this returns.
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
    // Ends at 108020. Without the restart a report would have been due at 105020, in the middle of
    // these frames.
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
        // The three states together take 1800 frames, or 36000 ms, which brings the clock to
        // 136000.
        FeedFrames(600, MuteFrame()); // twelve seconds
        EXPECT_EQ(sink->Count("silence"), 0);
    }
    // The measure went on meanwhile: the timeout was last met at 100020 + 7 · 5000 ms, and
    // back in conversation the next report comes a full timeout after that.
    call->SetState(csEstablished);
    // No sound was heard, yet the time has moved: a met timeout sets it even in states that report
    // nothing. The next report is thus due at 140020.
    EXPECT_EQ(call->GetLastSoundTime(), 135020u);
    FeedFrames(200, MuteFrame()); // up to 140000
    EXPECT_EQ(sink->Count("silence"), 0);
    FeedFrame(MuteFrame());
    EXPECT_EQ(sink->Count("silence"), 1);
}

TEST_F(Silence, FrameWithAnInbandDigitIsNeitherSilenceNorSound)
{
    // A value the clock can't produce here. It is also far enough in the past that a frame judged
    // silent would be reported at once.
    call->SetLastSoundTime(12345);
    // 697 and 1209 Hz together form the DTMF digit 1. The frame is loud, so without the digit
    // check it would count as sound and move the time.
    FeedFrame(ToneFrame(697, 1209, 6000));
    EXPECT_EQ(call->GetLastSoundTime(), 12345u);
    EXPECT_EQ(sink->Count("silence"), 0);
}

TEST_F(Silence, ReportPulsesTheSilenceEvent)
{
    // The wait needs its own thread because the frame is fed from this one. If the assertion below
    // fails, the future's destructor still waits for the thread, for at most the 1000 ms.
    auto waiter = std::async(std::launch::async, [this] { return call->GetSilenceEvent().Wait(1000); });
    // A pulse reaches only a thread already waiting.
    ASSERT_TRUE(WaitUntil([this] { return call->GetSilenceEvent().Waiting() > 0; }));
    FeedFrame(ConstantFrame(0));
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(sink->Count("silence"), 1);
    // A pulse wakes only who waits at the time: it leaves nothing signalled.
    EXPECT_FALSE(call->GetSilenceEvent().Wait(0));
}
