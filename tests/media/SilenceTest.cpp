// Silence on the received audio: the loudness measure and the reporting rule.
#include "RtpTestSupport.h"

#include "media/CodecRegistry.h"
#include "media/SilenceDetector.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

using namespace talvo;
using namespace talvo::rtptest;

namespace {

TFrame MuteFrame() { return TFrame(TCall::kMuteFrame, TCall::kMuteFrame + 160); }

TFrame Noise(int amplitude, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(-amplitude, amplitude);
    TFrame frame(160);
    for (int16_t& sample : frame)
        sample = static_cast<int16_t>(level(random));
    return frame;
}

} // namespace

TEST(SilenceDetector, QuietIsLowEnergyWhateverTheSign)
{
    struct TCase {
        const char* Name;
        TFrame Frame;
        int Threshold;
        bool Silent;
    };
    const TCase cases[] = {
        {"digital silence", ConstantFrame(0), 500, true},
        // Low noise around zero: the reduced samples are read centred, so small negative
        // samples are small, not near full scale.
        {"mute frame", MuteFrame(), 500, true},
        {"line noise", Noise(400, 1), 500, true},
        {"line noise, low threshold", Noise(400, 2), 1, true},
        {"constant offset", ConstantFrame(-12000), 500, true},
        {"loud 700 Hz", ToneFrame(700, 0, 30000), 500, false},
        {"loud 2400 Hz", ToneFrame(2400, 0, 30000), 500, false},
        {"moderate 700 Hz", ToneFrame(700, 0, 4000), 500, true},
        {"moderate 700 Hz, low threshold", ToneFrame(700, 0, 4000), 10, false},
        {"threshold 0 never finds silence", ConstantFrame(0), 0, false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TSilenceDetector::IsSilent(c.Frame.data(), c.Threshold), c.Silent)
            << c.Name << " (loudness " << TSilenceDetector::Loudness(c.Frame.data()) << ")";
}

TEST(SilenceDetector, LoudnessIsTheGoertzelPowerOfTheReducedSamples)
{
    // A full-scale sine on a bin (700 Hz: 14 periods in 160 samples) reduced to 63/128 at the
    // peak has a power of about (160 / 2 · 63/128)² ≈ 1550.
    const TFrame frame = ToneFrame(700, 0, 32767);
    EXPECT_NEAR(TSilenceDetector::Loudness(frame.data()), 1550.0, 60.0);
    // Only the top seven bits count: samples below 512 in size reduce to 0 or -1, and such a
    // sine measures far below any useful threshold.
    EXPECT_LT(TSilenceDetector::Loudness(ToneFrame(700, 0, 500).data()), 1.0);
}

namespace {

class Silence : public ::testing::Test {
protected:
    void SetUp() override
    {
        gTick = 100000;
        call = std::make_shared<TCall>(TestAccount(), sink, "");
        call->SetTickSource(&FakeTick);
        call->SetRemoteRtpAddress("127.0.0.1");
        call->SetCodec(CreateCodec(0));
        call->SetSilenceThreshold(500);
        call->SetSilenceTimeout(5000);
        call->SetState(4);
    }
    // One received frame, 20 ms after the previous one.
    void FeedFrame(const TFrame& frame)
    {
        gTick += 20;
        auto codec = CreateCodec(0);
        uint8_t payload[IAudioCodec::kMaxPayload];
        const int n = codec->Encode(frame.data(), payload);
        const TBytes packet = RtpPacket(0, ++seq, 0, TBytes(payload, payload + n));
        call->ReceiveRtp("127.0.0.1", 40000, packet.data(), static_cast<int>(packet.size()));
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
    for (uint8_t state : {7, 3, 0}) {
        SCOPED_TRACE(int{state});
        call->SetState(state);
        FeedFrames(600, MuteFrame()); // twelve seconds
        EXPECT_EQ(sink->Count("silence"), 0);
    }
    // The measure went on meanwhile: the timeout was last met at 100020 + 7 · 5000 ms, and
    // back in conversation the next report comes a full timeout after that.
    call->SetState(4);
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
