// Digits: telephone events sent and received, the 120 ms report rule, in-band detection.
#include "RtpTestSupport.h"

#include "media/CodecRegistry.h"
#include "media/DtmfDetector.h"
#include "sound/EmbeddedSounds.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace talvo;
using namespace talvo::rtptest;

namespace {

// Drives one call from both ends without real time. Sending tests push microphone frames through
// Tick and look at the datagrams that reach a loopback UDP peer. Receiving tests hand built
// packets straight to the call's media and read the outcome from the recording sink and the call
// itself. Time is the shared gTick, which a test moves by hand whenever the spacing of reports
// matters.
class Dtmf : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(peer.Port, 0);
        // gTick outlives a single test, so it is set back before the call that reads it is built.
        gTick = 100000;
        call = std::make_shared<TCall>(TestAccount(), sink, "", TMediaStreamOptions{&FakeTick});
        call->SetRemoteRtpAddress("127.0.0.1");
        call->SetRemoteRtpPort(peer.Port);
        call->SetCodec(CreateCodec(0));
    }

    std::vector<TBytes> Tick()
    {
        TFrame frame = ConstantFrame(500);
        call->SendAudioFrame(frame.data());
        return peer.ReceiveAll();
    }
    void Feed(const TBytes& packet) { call->Media().ReceiveRtp("127.0.0.1", 40000, packet.data(), static_cast<int>(packet.size())); }
    // The third RtpPacket argument is 0 for every event, so two events in a row differ only by
    // sequence number, event number, end flag and duration.
    void FeedEvent(int event, bool end, int duration = 160) { Feed(RtpPacket(101, ++seq, 0, EventPayload(event, end, duration))); }
    // One received frame, 20 ms after the previous one.
    void FeedFrame(const TFrame& frame)
    {
        // 160 samples at 8000 Hz last 20 ms; the clock has to move along with the audio because
        // reports are also spaced by time.
        gTick += 20;
        auto codec = CreateCodec(0);
        uint8_t payload[IAudioCodec::kMaxPayload];
        const int n = codec->Encode(frame.data(), payload);
        Feed(RtpPacket(0, ++seq, 0, TBytes(payload, payload + n)));
    }
    // Whether Action pulses (or sets) the call's digit event while a thread waits on it.
    bool WakesDtmfWaiter(const std::function<void()>& action)
    {
        // The future of std::async waits for its thread when destroyed, so the early return below
        // cannot leave a thread using the call.
        auto waiter = std::async(std::launch::async, [this] { return call->GetDtmfEvent().Wait(1000); });
        // A pulse reaches only a thread already waiting.
        if (!WaitUntil([this] { return call->GetDtmfEvent().Waiting() > 0; }))
            return false;
        action();
        return waiter.get();
    }

    TPlainUdp peer;
    std::shared_ptr<TRecordingSink> sink = std::make_shared<TRecordingSink>();
    std::shared_ptr<TCall> call;
    // Incremented before use, so the first packet fed is 1001; events and audio share the one
    // sequence.
    int seq = 1000;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Sending.

TEST_F(Dtmf, QueuedDigitIsNineEventPacketsThenTwoMoreEndPackets)
{
    Tick(); // nothing pending yet
    ASSERT_EQ(Tick().size(), 1u); // audio, seq 0
    call->QueueDtmf("5");
    std::vector<TBytes> sent;
    // Eight ticks with one packet and a ninth with three give 11 packets, sequence numbers 1 to
    // 11.
    for (int k = 1; k <= 9; ++k) {
        auto packets = Tick();
        ASSERT_EQ(packets.size(), k < 9 ? 1u : 3u) << "tick " << k;
        sent.insert(sent.end(), packets.begin(), packets.end());
    }
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const TBytes& p = sent[i];
        // Indexes 0 to 8 map to k = 1 to 9, and the two repeats at 9 and 10 stay at 9, so all
        // three end packets carry duration 1440.
        const int k = std::min<int>(static_cast<int>(i) + 1, 9);
        // 12 bytes of RTP header and 4 of event payload.
        ASSERT_EQ(p.size(), 16u);
        EXPECT_EQ(p[0], 0x80);
        // Comparing the whole byte also requires the marker bit to be clear, in the first packet
        // too.
        EXPECT_EQ(p[1], 101);
        EXPECT_EQ(Seq(p), i + 1) << "consecutive sequence numbers, end packets included";
        EXPECT_EQ(Timestamp(p), 160u) << "all carry the timestamp of the first";
        EXPECT_EQ(TBytes(p.begin() + 12, p.end()), EventPayload(5, k == 9, 160 * k));
    }
    // Audio resumes at the next tick, its timestamp unaffected by the repeated end packets.
    auto audio = Tick();
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0][1], 0);
    EXPECT_EQ(Seq(audio[0]), 12);
    // Audio at 0, then nine event ticks covering 160 to 1440, so the next frame starts at 1600.
    EXPECT_EQ(Timestamp(audio[0]), 10u * 160u);
}

TEST_F(Dtmf, CharactersThatAreNoKeyAreDroppedOnePerTick)
{
    Tick();
    call->QueueDtmf("5x6");
    std::string kinds; // per tick: the event's digit, or 'a' for audio
    for (int i = 0; i < 20; ++i) {
        auto packets = Tick();
        ASSERT_FALSE(packets.empty());
        // Byte 12 is the first after the header, the event number. Only a tick's first packet is
        // looked at, so the three end packets count once.
        kinds += packets[0][1] == 101 ? static_cast<char>('0' + packets[0][12]) : 'a';
    }
    EXPECT_EQ(kinds, "555555555a666666666a");
}

TEST_F(Dtmf, StarAndHashAreEvents10And11)
{
    Tick();
    call->QueueDtmf("*#");
    std::vector<int> events;
    // Two digits of nine ticks each, with no audio tick between them.
    for (int i = 0; i < 18; ++i)
        for (const TBytes& p : Tick())
            events.push_back(p[12]);
    // The expected 11 is a packet count, 8 + 3, here and in the next line, where it happens to
    // equal the event number.
    EXPECT_EQ(std::count(events.begin(), events.end(), 10), 11);
    EXPECT_EQ(std::count(events.begin(), events.end(), 11), 11);
}

// ---------------------------------------------------------------------------------------------
// Receiving telephone events.

TEST_F(Dtmf, EventIsReportedAtItsFirstPacketOnly)
{
    for (int k = 1; k <= 8; ++k)
        FeedEvent(7, false, 160 * k);
    EXPECT_EQ(sink->Digits(), "7");
    EXPECT_TRUE(call->GetInTelephoneEvent());
    for (int i = 0; i < 3; ++i)
        FeedEvent(7, true, 1440);
    EXPECT_FALSE(call->GetInTelephoneEvent());

    // Steps past the 120 ms window, which would otherwise swallow the second 7.
    gTick += 300;
    FeedEvent(7, false);
    FeedEvent(7, true);
    EXPECT_EQ(sink->Digits(), "77");
    EXPECT_EQ(call->GetReceivedDtmf(), "77");
}

TEST_F(Dtmf, LostPacketsOfReceivedEvents)
{
    // A lost first packet is made up by the second.
    FeedEvent(3, false, 320);
    FeedEvent(3, true);
    EXPECT_EQ(sink->Digits(), "3");
    // A lost end packet leaves the event open: the next event goes unreported, and its own
    // end packet readies the call again.
    gTick += 300;
    // No end packet follows. The 300 ms steps rule out the time window, so only the open event can
    // silence the 5.
    FeedEvent(4, false);
    gTick += 300;
    FeedEvent(5, false);
    FeedEvent(5, true);
    gTick += 300;
    FeedEvent(6, false);
    EXPECT_EQ(sink->Digits(), "346");
}

TEST_F(Dtmf, EventsTwelveToFifteenReachTheSinkOnly)
{
    const std::pair<int, char> cases[] = {{12, 'A'}, {13, 'B'}, {14, 'C'}, {15, 'D'}};
    for (auto [event, letter] : cases) {
        gTick += 300;
        // The waiter has to run into its timeout here, so each of the four letters costs a full
        // wait.
        EXPECT_FALSE(WakesDtmfWaiter([&] {
            FeedEvent(event, false);
            FeedEvent(event, true);
        })) << letter;
        EXPECT_EQ(sink->Log().back(), std::string("dtmf ") + letter);
    }
    EXPECT_EQ(call->GetReceivedDtmf(), "");
    gTick += 300;
    EXPECT_TRUE(WakesDtmfWaiter([&] { FeedEvent(11, false); }));
    EXPECT_EQ(call->GetReceivedDtmf(), "#");
}

// The gap is measured from the previous call, reported or not: 130 ms lets 4 through, 119 ms stops
// 5, 150 ms lets 7 through.
TEST_F(Dtmf, ReportsCloserThan120MsAreSwallowedAndPushTheWindowOn)
{
    struct TStep {
        uint32_t AtMs;
        char Digit;
    };
    // 1 at 0 is reported; 2 at 100 is not and restarts the window, so 3 at 200 is not either;
    // 4 at 330 is; 5 at 449 is not; a silent '\0' at 700 reports nothing but moves the window,
    // so 6 at 800 is swallowed; 7 at 950 is reported.
    const TStep steps[] = {{0, '1'}, {100, '2'}, {200, '3'}, {330, '4'}, {449, '5'},
                           {700, '\0'}, {800, '6'}, {950, '7'}};
    const uint32_t start = gTick;
    for (const TStep& step : steps) {
        gTick = start + step.AtMs;
        call->ReportDtmf(step.Digit);
    }
    EXPECT_EQ(sink->Digits(), "147");
    EXPECT_EQ(call->GetReceivedDtmf(), "147");
}

TEST_F(Dtmf, ReportRuleSurvivesTheWrapOfTheTick)
{
    // 16 ms before the 32-bit tick wraps; unsigned subtraction still yields 0x10 - 0xFFFFFFF0 =
    // 32.
    gTick = 0xFFFFFFF0u;
    call->ReportDtmf('1');
    gTick = 0x00000010u; // 32 ms later
    call->ReportDtmf('2');
    // Also 240 ms after the swallowed 2, which had restarted the window.
    gTick = 0x00000100u; // 272 ms after the first
    call->ReportDtmf('3');
    EXPECT_EQ(sink->Digits(), "13");
}

// ---------------------------------------------------------------------------------------------
// In-band detection.

namespace {

// The sum is cast to 16 bits without clamping, so the amplitude must leave room for three tones.
TFrame ThreeTones(double f1, double f2, double f3, double amplitude)
{
    TFrame a = ToneFrame(f1, f2, amplitude);
    TFrame b = ToneFrame(f3, 0, amplitude);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = static_cast<int16_t>(a[i] + b[i]);
    return a;
}

} // namespace

TEST(DtmfDetector, FindsExactlyOneRowAndOneColumn)
{
    struct TCase {
        const char* Name;
        TFrame Frame;
        char Expected;
    };
    const double rows[] = {697, 770, 852, 941};
    const double columns[] = {1209, 1336, 1477};
    // Each row holds three keys and the string's terminating zero, so the column index stops at 2.
    const char keys[4][4] = {"123", "456", "789", "*0#"};
    std::vector<TCase> cases;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c)
            cases.push_back({"key", ToneFrame(rows[r], columns[c], 6000), keys[r][c]});
    cases.push_back({"quiet key", ToneFrame(697, 1209, 300), '1'});
    cases.push_back({"too weak", ToneFrame(697, 1209, 60), '\0'});
    cases.push_back({"silence", ConstantFrame(0), '\0'});
    cases.push_back({"single row", ToneFrame(697, 0, 8000), '\0'});
    cases.push_back({"two rows", ToneFrame(697, 770, 8000), '\0'});
    cases.push_back({"two columns", ToneFrame(1209, 1336, 8000), '\0'});
    // A valid pair plus a second column must give no key, rather than the stronger of the two.
    cases.push_back({"three strong bins", ThreeTones(697, 1209, 1336, 6000), '\0'});
    cases.push_back({"fourth column", ToneFrame(697, 1633, 8000), '\0'});
    cases.push_back({"speech band tone", ToneFrame(440, 0, 8000), '\0'});
    for (const TCase& c : cases)
        EXPECT_EQ(TDtmfDetector::Detect(c.Frame.data()), c.Expected) << c.Name << " " << c.Expected;
}

TEST_F(Dtmf, EveryKeyToneIsReportedOnceAfterFiveFrames)
{
    for (char key : std::string("1234567890*#")) {
        SCOPED_TRACE(key);
        const auto sound = EmbeddedSound(KeyToneResource(key));
        // 44 bytes precede the samples; 17 frames of 160 two-byte samples follow.
        ASSERT_GE(sound.size(), 44u + 17u * 320u);
        const auto* samples = reinterpret_cast<const int16_t*>(sound.data() + 44);
        // The sink accumulates over all keys, so each key is judged by growth from here.
        const size_t before = sink->Digits().size();
        // 300 ms of tone and 50 ms of silence, then silence until the key may come again.
        for (int f = 0; f < 17; ++f) {
            FeedFrame(TFrame(samples + 160 * f, samples + 160 * (f + 1)));
            // Index 4 is the fifth frame; the count must then stay put while the tone goes on.
            const size_t expected = before + (f >= 4 ? 1 : 0);
            ASSERT_EQ(sink->Digits().size(), expected) << "after frame " << f + 1;
        }
        for (int f = 0; f < 15; ++f)
            FeedFrame(ConstantFrame(0));
        EXPECT_EQ(sink->Digits().back(), key);
    }
    EXPECT_EQ(call->GetReceivedDtmf(), "1234567890*#");
}

TEST_F(Dtmf, AKeyHeldOnIsReportedOnce)
{
    // The offset 160 * f continues the tone where the last frame stopped, so the frames join into
    // one unbroken signal.
    for (int f = 0; f < 100; ++f) // two seconds
        FeedFrame(ToneFrame(852, 1477, 6000, 160 * f));
    EXPECT_EQ(sink->Digits(), "9");
}

TEST_F(Dtmf, NextKeyNeedsAboutAQuarterSecondOfRelease)
{
    struct TCase {
        int GapFrames;
        const char* Expected;
    };
    // Gaps of 100 ms and 300 ms. After the short one the second key stays unreported although it
    // sounds for 15 frames.
    for (TCase c : {TCase{5, "1"}, TCase{15, "12"}}) {
        SCOPED_TRACE(c.GapFrames);
        auto sink2 = std::make_shared<TRecordingSink>();
        // Replaces the fixture's call, which FeedFrame feeds, so that no detection state carries
        // over between cases. No remote port is set because nothing is sent.
        call = std::make_shared<TCall>(TestAccount(), sink2, "", TMediaStreamOptions{&FakeTick});
        call->SetRemoteRtpAddress("127.0.0.1");
        call->SetCodec(CreateCodec(0));
        for (int f = 0; f < 15; ++f)
            FeedFrame(ToneFrame(697, 1209, 6000, 160 * f));
        for (int f = 0; f < c.GapFrames; ++f)
            FeedFrame(ConstantFrame(0));
        for (int f = 0; f < 15; ++f)
            FeedFrame(ToneFrame(697, 1336, 6000, 160 * f));
        EXPECT_EQ(sink2->Digits(), c.Expected);
    }
}

TEST_F(Dtmf, InterruptedToneStartsItsCountAgain)
{
    // Four frames of 5, one of 6, four of 5: no run of five of one key.
    for (int f = 0; f < 4; ++f)
        FeedFrame(ToneFrame(770, 1336, 6000, 160 * f));
    // Shares its row with 5 and differs only in the column, which is enough to break the run.
    FeedFrame(ToneFrame(770, 1477, 6000));
    for (int f = 0; f < 4; ++f)
        FeedFrame(ToneFrame(770, 1336, 6000, 160 * f));
    EXPECT_EQ(sink->Digits(), "");
    // The fifth 5 in a row since the 6, and the ninth overall: only the unbroken run counts.
    FeedFrame(ToneFrame(770, 1336, 6000));
    EXPECT_EQ(sink->Digits(), "5");
}
