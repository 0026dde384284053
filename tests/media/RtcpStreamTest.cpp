// RTCP between two calls' media streams on 127.0.0.1: reports go both ways on the RTP port + 1,
// the round trip is measured from them, and the loss of what a stream receives is counted.
#include "RtpTestSupport.h"

#include "media/CallQuality.h"
#include "media/CodecRegistry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace talvo;
using namespace talvo::rtptest;

namespace {

bool WaitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class RtcpStreams : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto* call : {&alice, &bob}) {
            *call = std::make_shared<TCall>(TestAccount(), sink, "");
            (*call)->SetCodec(CreateCodec(0));
        }
        Connect(*alice, *bob);
        Connect(*bob, *alice);
    }
    static void Connect(TCall& from, TCall& to)
    {
        from.SetRemoteRtpAddress("127.0.0.1");
        from.SetRemoteRtpPort(to.GetLocalRtpPort());
        from.SetMediaActive(true);
    }
    static void Tick(TCall& call, int times = 1)
    {
        TFrame frame = ConstantFrame(1000);
        for (int i = 0; i < times; ++i)
            call.SendAudioFrame(frame.data());
    }

    std::shared_ptr<TRecordingSink> sink = std::make_shared<TRecordingSink>();
    std::shared_ptr<TCall> alice;
    std::shared_ptr<TCall> bob;
};

TEST_F(RtcpStreams, ReportsGoBothWaysOnThePortAboveRtpAndGiveTheRoundTrip)
{
    ASSERT_EQ(alice->Media().GetLocalRtcpPort(), alice->GetLocalRtpPort() + 1);
    // Two and a half seconds of frames: the first reports are due at the next tick.
    Tick(*alice, 124);
    Tick(*bob, 124);
    ASSERT_TRUE(WaitUntil([&] { return bob->Media().GetQuality().Received >= 123; }));
    EXPECT_EQ(alice->Media().GetQuality().ReportsSent, 0);

    Tick(*alice);
    ASSERT_TRUE(WaitUntil([&] { return bob->Media().GetQuality().ReportsReceived >= 1; }));
    // Bob's report answers Alice's: it carries her report's time and how long he held it.
    Tick(*bob);
    ASSERT_TRUE(WaitUntil([&] { return alice->Media().GetQuality().RttMs >= 0; }));
    const TStreamQuality quality = alice->Media().GetQuality();
    EXPECT_EQ(quality.ReportsSent, 1);
    EXPECT_EQ(quality.ReportsReceived, 1);
    EXPECT_LT(quality.RttMs, 1000) << "a loopback round trip";
    EXPECT_EQ(quality.PeerLossPercent, 0) << "Bob lost nothing of what Alice sent";
    EXPECT_EQ(bob->Media().GetQuality().RttMs, -1) << "Alice's report came before any of Bob's";

    // The next reports are 5 s of frames later, not sooner.
    Tick(*alice, 249);
    EXPECT_EQ(alice->Media().GetQuality().ReportsSent, 1);
    Tick(*alice);
    EXPECT_EQ(alice->Media().GetQuality().ReportsSent, 2);
}

// With a=rtcp-mux agreed, no socket is opened above the RTP port: the reports travel between
// the RTP ports, are told apart from RTP there, and still give the round trip.
TEST_F(RtcpStreams, MultiplexedReportsShareTheRtpPort)
{
    for (auto* call : {&alice, &bob}) {
        *call = std::make_shared<TCall>(TestAccount(), sink, "");
        (*call)->SetCodec(CreateCodec(0));
        (*call)->SetRtcpMux(true);
    }
    Connect(*alice, *bob);
    Connect(*bob, *alice);
    EXPECT_EQ(alice->Media().GetLocalRtcpPort(), 0);
    EXPECT_EQ(bob->Media().GetLocalRtcpPort(), 0);
    // Alice reports first; Bob's first report, a tick later, answers hers.
    Tick(*alice, 125);
    Tick(*bob, 124);
    ASSERT_TRUE(WaitUntil([&] { return bob->Media().GetQuality().ReportsReceived >= 1; }));
    Tick(*bob);
    ASSERT_TRUE(WaitUntil([&] { return alice->Media().GetQuality().RttMs >= 0; }));
    EXPECT_EQ(alice->Media().GetQuality().ReportsReceived, 1);
    EXPECT_EQ(bob->Media().GetQuality().Received, 124u) << "reports are not counted as RTP (a packet leaves a tick after its frame)";
}

TEST_F(RtcpStreams, LossAndJitterOfWhatIsReceivedAndTheScoreTheyGive)
{
    // Bob's stream fed by hand, one packet in ten missing.
    auto codec = CreateCodec(0);
    uint8_t payload[IAudioCodec::kMaxPayload];
    const int bytes = codec->Encode(ConstantFrame(1000).data(), payload);
    for (int seq = 0; seq < 200; ++seq)
        if (seq % 10 != 3)
            bob->Media().ReceiveRtp("127.0.0.1", 40000, RtpPacket(0, seq, uint32_t(seq) * 160,
                                                                TBytes(payload, payload + bytes)).data(),
                                    12 + bytes);
    const TStreamQuality quality = bob->Media().GetQuality();
    EXPECT_EQ(quality.Received, 180u);
    EXPECT_EQ(quality.Lost, 20);
    EXPECT_NEAR(quality.LossPercent, 10, 0.01);
    EXPECT_LT(quality.Mos, TCallQuality::kPoorMos) << "a G.711 call losing 10 % sounds poor";
    EXPECT_GE(quality.Mos, 1);
    EXPECT_EQ(alice->Media().GetQuality().Mos, 0) << "nothing received: no score";
}

} // namespace
