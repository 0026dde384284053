// The send tick: packets captured on a plain loopback socket standing in for the peer.
#include "RtpTestSupport.h"

#include "media/CodecRegistry.h"
#include "media/ISipConference.h"
#include "media/ISipRecorder.h"
#include "base/Clock.h"
#include "base/SipError.h"

#include <gtest/gtest.h>

using namespace talvo;
using namespace talvo::rtptest;

namespace {

// Drives a call's send tick by tick and checks what reaches a loopback UDP socket. SetUp points
// the call at that socket with codec 0, and Tick pushes one 160-sample frame through
// SendAudioFrame, which may rewrite the frame in place. A tick first sends the packet built by the
// tick before and then builds the next one, so a frame shows up on the wire one tick late and a
// test needs a further tick to see it. Expected payloads come from encoding the same frame
// separately. The later tests swap the microphone for a sound source and count its stop reports in
// the sink.
class RtpSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        // TPlainUdp leaves Port at 0 when bind or getsockname fails. A fatal failure here also
        // keeps the test body from running without a peer.
        ASSERT_GT(peer.Port, 0);
        // The two readings bracket the creation of the call, because the SSRC is derived from the
        // tick at that moment and the exact value can't be known.
        tickBefore = TickCount();
        call = std::make_shared<TCall>(TestAccount(), sink, "");
        tickAfter = TickCount();
        call->SetRemoteRtpAddress("127.0.0.1");
        call->SetRemoteRtpPort(peer.Port);
        call->SetCodec(CreateCodec(0));
    }

    // One tick with a frame of constant Level; the frame as the call left it.
    TFrame Tick(int16_t level = 1000)
    {
        TFrame frame = ConstantFrame(level);
        call->SendAudioFrame(frame.data());
        return frame;
    }
    // Uses a new codec, so the result matches the call's payload only if the call's encoder is
    // also at its start state or keeps none. Codec 0 maps samples one by one and can be compared
    // at any tick.
    static TBytes Encoded(int payloadType, const TFrame& frame)
    {
        auto codec = CreateCodec(payloadType);
        uint8_t payload[IAudioCodec::kMaxPayload];
        const int n = codec->Encode(frame.data(), payload);
        return TBytes(payload, payload + n);
    }
    // Skips the 12-byte fixed RTP header, which holds as long as the packet has no CSRC entries or
    // extension.
    static TBytes PayloadOf(const TBytes& packet) { return TBytes(packet.begin() + 12, packet.end()); }

    // Declared before the call, so the fixture drops its call first and the socket is still open
    // at that point.
    TPlainUdp peer;
    std::shared_ptr<TRecordingSink> sink = std::make_shared<TRecordingSink>();
    std::shared_ptr<TCall> call;
    uint32_t tickBefore = 0;
    uint32_t tickAfter = 0;
};

// Adds 2000 to each sample so that a mixed frame can be told from the microphone's. The sum is not
// clamped, so test levels must stay at or below 30767. Log refers to the test's own vector, which
// has to outlive the ticks run with this object attached.
class TMixingConference : public ISipConference {
public:
    void MixOutgoing(IMediaStream&, int16_t* frame) override
    {
        Log.push_back("mix-out");
        for (int i = 0; i < 160; ++i)
            frame[i] = static_cast<int16_t>(frame[i] + 2000);
    }
    void MixIncoming(IMediaStream&, int16_t*) override { Log.push_back("mix-in"); }
    std::vector<std::string>& Log;
    explicit TMixingConference(std::vector<std::string>& log) : Log(log) {}
};

// Writes to the same log as the conference, which is what makes the order of the two visible.
class TKeepingRecorder : public ISipRecorder {
public:
    explicit TKeepingRecorder(std::vector<std::string>& log) : Log(log) {}
    void AddOutgoing(const int16_t* frame) override
    {
        Log.push_back("rec-out");
        // Copies the samples, since the pointer is into the caller's buffer and that buffer goes
        // away after the tick.
        Outgoing.emplace_back(frame, frame + 160);
    }
    void AddIncoming(const int16_t* frame) override
    {
        Log.push_back("rec-in");
        Incoming.emplace_back(frame, frame + 160);
    }
    void Clear() override {}
    void SaveToStream(std::ostream&) override {}
    void SaveToFile(const std::string&) override {}
    std::vector<std::string>& Log;
    std::vector<TFrame> Outgoing;
    std::vector<TFrame> Incoming;
};

} // namespace

TEST_F(RtpSend, FirstTickSendsNothingThenOnePacketPerTickCarryingThePreviousFrame)
{
    Tick(1000);
    EXPECT_FALSE(peer.Receive()) << "no packet is pending after creation";

    const int16_t levels[] = {2000, 3000, 4000};
    // The level given to the first tick, whose packet leaves in the loop's first pass.
    int16_t previous = 1000;
    std::optional<uint32_t> firstSsrc;
    for (int i = 0; i < 3; ++i) {
        Tick(levels[i]);
        auto packets = peer.ReceiveAll();
        ASSERT_EQ(packets.size(), 1u) << "tick " << i + 2;
        const TBytes& p = packets[0];
        ASSERT_EQ(p.size(), 12u + 160u);
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1], 0); // u-law, marker clear
        EXPECT_EQ(Seq(p), i);
        // One frame is 160 samples, so the three packets carry 0, 160 and 320.
        EXPECT_EQ(Timestamp(p), 160u * i);
        // Random below 5000 plus the tick at creation, least significant byte first.
        const uint32_t ssrc = SsrcLittleEndian(p);
        // Unsigned subtraction keeps the check right even if the tick counter wraps. The random
        // part is at most 4999 and the tick at most tickAfter, so the difference stays below the
        // bound.
        EXPECT_LT(ssrc - tickBefore, 5000u + (tickAfter - tickBefore) + 1);
        // In the first pass firstSsrc is empty and the value is compared with itself; later passes
        // compare with the packet before.
        EXPECT_EQ(ssrc, firstSsrc.value_or(ssrc)) << "one source for the whole call";
        firstSsrc = ssrc;
        EXPECT_EQ(PayloadOf(p), Encoded(0, ConstantFrame(previous)));
        previous = levels[i];
    }
}

TEST_F(RtpSend, HoldSendsNothingWhileSequenceAndTimestampKeepCounting)
{
    Tick();
    Tick();
    ASSERT_EQ(peer.ReceiveAll().size(), 1u); // seq 0
    call->SetOnHold(true);
    Tick(); // the packet built before hold (seq 1) still leaves
    auto before = peer.ReceiveAll();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(Seq(before[0]), 1);
    call->QueueDtmf("5");
    Tick();
    Tick();
    EXPECT_TRUE(peer.ReceiveAll().empty()) << "nothing, not even digits, leaves on hold";
    call->SetOnHold(false);
    Tick(); // the packet built during the last held tick was dropped
    EXPECT_TRUE(peer.ReceiveAll().empty());
    Tick();
    auto after = peer.ReceiveAll();
    ASSERT_EQ(after.size(), 1u);
    // Comparing the whole byte also requires the marker bit to be clear.
    EXPECT_EQ(after[0][1], 101) << "the queued digit waited for the end of hold";
    // Numbers 0 and 1 were built before hold, the three held ticks used up 2, 3 and 4, and the
    // first tick after hold built 5.
    EXPECT_EQ(Seq(after[0]), 5);
    EXPECT_EQ(Timestamp(after[0]), 5u * 160u);
}

TEST_F(RtpSend, UnusablePeerAddresses)
{
    // A peer that holds with a zero address, or never described one, gets nothing and no error.
    for (const char* address : {"0.0.0.0", ""}) {
        // Three ticks per address, because a first tick may have no packet pending and so never
        // get as far as sending.
        call->SetRemoteRtpAddress(address);
        EXPECT_NO_THROW(Tick());
        EXPECT_NO_THROW(Tick());
        EXPECT_NO_THROW(Tick());
    }
    EXPECT_TRUE(peer.ReceiveAll().empty());
    // Anything else that is not dotted IPv4 raises, for the microphone thread to swallow.
    call->SetRemoteRtpAddress("peer.example");
    EXPECT_THROW(Tick(), ESipError);
}

TEST_F(RtpSend, WithoutCodecTheTickDoesNothing)
{
    call->SetCodec(nullptr);
    TFrame frame = Tick(1234);
    Tick();
    EXPECT_EQ(frame, ConstantFrame(1234));
    EXPECT_TRUE(peer.ReceiveAll().empty());
    // Starts at -1 so that the 0 below proves the call wrote the length.
    int length = -1;
    EXPECT_EQ(call->Media().PendingRtpPacket(length), nullptr);
    EXPECT_EQ(length, 0);
}

TEST_F(RtpSend, EachCodecSetsPayloadTypeAndPayload)
{
    struct TCase {
        int PayloadType;
        size_t PayloadBytes;
    };
    for (TCase c : {TCase{0, 160}, TCase{8, 160}, TCase{3, 33}}) {
        SCOPED_TRACE(c.PayloadType);
        // A new codec for each case makes the tone its first frame, as in Encoded. This matters
        // for payload type 3, GSM, whose encoder carries state from frame to frame.
        call->SetCodec(CreateCodec(c.PayloadType));
        const TFrame frame = ToneFrame(440, 0, 8000);
        TFrame sent = frame;
        call->SendAudioFrame(sent.data());
        Tick();
        auto packets = peer.ReceiveAll();
        ASSERT_FALSE(packets.empty());
        // The first tick of a later pass can still send a packet left by the pass before, so the
        // tone's packet is the last one, not necessarily the first.
        const TBytes& p = packets.back();
        EXPECT_EQ(p[1], c.PayloadType);
        EXPECT_EQ(p.size(), 12 + c.PayloadBytes);
        EXPECT_EQ(PayloadOf(p), Encoded(c.PayloadType, frame));
    }
}

TEST_F(RtpSend, MutedMicrophoneSendsTheLowNoiseFrame)
{
    call->SetMicrophoneEnabled(false);
    // A loud level, so that any microphone sound getting past the mute would show. The mute frame
    // is written over the caller's buffer.
    TFrame frame = Tick(12000);
    EXPECT_EQ(frame, TFrame(TMediaStream::kMuteFrame, TMediaStream::kMuteFrame + 160));
    Tick();
    auto packets = peer.ReceiveAll();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(PayloadOf(packets[0]), Encoded(0, TFrame(TMediaStream::kMuteFrame, TMediaStream::kMuteFrame + 160)));
}

TEST_F(RtpSend, ConferenceMixesBeforeTheRecorderKeepsAndTheEncoderSends)
{
    std::vector<std::string> log;
    auto conference = std::make_shared<TMixingConference>(log);
    auto recorder = std::make_shared<TKeepingRecorder>(log);
    call->SetConference(conference);
    call->SetRecorder(recorder);
    TFrame frame = Tick(1000);
    Tick(1000);
    // Two ticks give two pairs, with the mix ahead of the recorder in both. The incoming entries
    // are absent because nothing is received.
    EXPECT_EQ(log, (std::vector<std::string>{"mix-out", "rec-out", "mix-out", "rec-out"}));
    EXPECT_EQ(frame, ConstantFrame(3000)) << "the mix replaces the frame in place";
    ASSERT_EQ(recorder->Outgoing.size(), 2u);
    EXPECT_EQ(recorder->Outgoing[0], ConstantFrame(3000));
    auto packets = peer.ReceiveAll();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(PayloadOf(packets[0]), Encoded(0, ConstantFrame(3000)));

    call->SetConference(nullptr);
    call->SetRecorder(nullptr);
    Tick();
    EXPECT_EQ(log.size(), 4u) << "a call out of the conference and recorder feeds neither";
}

// ---------------------------------------------------------------------------------------------
// Sound played into the call.

namespace {

TBytes PcmBytes(int bytes)
{
    TBytes pcm(static_cast<size_t>(bytes));
    // The bound i + 1 keeps the two-byte write inside an odd-sized buffer; with 319 bytes the last
    // byte stays 0.
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        // Each 320-byte frame holds its own number as a constant level.
        const int16_t level = static_cast<int16_t>(100 * (1 + static_cast<int>(i / 320)));
        std::memcpy(&pcm[i], &level, 2);
    }
    return pcm;
}

} // namespace

TEST_F(RtpSend, SoundReplacesTheMicrophoneUntilLessThanAFrameIsLeft)
{
    // 5644 bytes: 17 whole frames (5440 bytes) and a tail that is never played.
    auto source = std::make_shared<TMemoryWav>(PcmBytes(5644));
    call->SetMicrophoneEnabled(false); // a playing sound does not care for the mute flag
    call->PlayWav(source);
    EXPECT_FALSE(call->GetWavStoppedEvent().IsSet());
    for (int i = 1; i <= 17; ++i) {
        TFrame frame = Tick(7);
        ASSERT_EQ(frame, ConstantFrame(static_cast<int16_t>(100 * i))) << "tick " << i;
    }
    EXPECT_EQ(sink->Count("wavstopped"), 0);
    // 17 · 320 = 5440. The remaining 204 bytes are less than a frame, so the next tick ends the
    // sound.
    EXPECT_EQ(source->GetPosition(), 5440);

    TFrame frame = Tick(7);
    EXPECT_EQ(frame, TFrame(TMediaStream::kMuteFrame, TMediaStream::kMuteFrame + 160)) << "the 18th tick keeps the (muted) microphone";
    EXPECT_EQ(sink->Count("wavstopped"), 1);
    EXPECT_EQ(call->GetWavSource(), nullptr);
    EXPECT_TRUE(call->GetWavStoppedEvent().Wait(0));
    Tick(7);
    EXPECT_EQ(sink->Count("wavstopped"), 1) << "stopped once";
}

TEST_F(RtpSend, SourceAtItsEndOrShorterThanAFrameStopsAtTheNextTick)
{
    // An empty source, one a byte short of a frame, and one with three whole frames but already
    // positioned at its end.
    for (int size : {0, 319, 960}) {
        SCOPED_TRACE(size);
        auto source = std::make_shared<TMemoryWav>(PcmBytes(size));
        source->SetPosition(size == 960 ? 960 : 0);
        // The sink is shared by the three passes, so each checks the increase and not the total.
        const int stoppedBefore = sink->Count("wavstopped");
        call->PlayWav(source);
        EXPECT_EQ(Tick(5), ConstantFrame(5));
        EXPECT_EQ(sink->Count("wavstopped"), stoppedBefore + 1);
        EXPECT_TRUE(call->GetWavStoppedEvent().IsSet());
    }
}

TEST_F(RtpSend, ASourceHandedOverReplacesThePlayingOneAndClearingStopsSilently)
{
    auto first = std::make_shared<TMemoryWav>(PcmBytes(3200));
    // Equal bytes make each sample 0x1111 whatever the byte order, a level that the first source
    // never has.
    auto second = std::make_shared<TMemoryWav>(TBytes(3200, 0x11));
    call->PlayWav(first);
    Tick();
    call->PlayWav(second);
    EXPECT_EQ(Tick(5), ConstantFrame(0x1111));
    // The first source gave one frame before it was replaced and was not read again.
    EXPECT_EQ(first->GetPosition(), 320);
    call->SetWavSource(nullptr);
    EXPECT_EQ(Tick(5), ConstantFrame(5));
    // Covers both the replacement and the clearing: neither is reported as a stop, unlike a source
    // that runs out.
    EXPECT_EQ(sink->Count("wavstopped"), 0);
}
