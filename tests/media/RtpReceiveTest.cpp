// The receive path: datagrams from a plain loopback socket (or handed straight to the socket
// callback) through decoding and the jitter buffer to a recording speaker.
#include "RtpTestSupport.h"

#include "media/CodecRegistry.h"
#include "media/ISipConference.h"
#include "media/ISipRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

using namespace talvo;
using namespace talvo::rtptest;

namespace {

TBytes Encoded(int payloadType, const TFrame& frame)
{
    auto codec = CreateCodec(payloadType);
    uint8_t payload[IAudioCodec::kMaxPayload];
    const int n = codec->Encode(frame.data(), payload);
    return TBytes(payload, payload + n);
}

// What a constant level sounds like after G.711 (u-law or A-law) and back.
int RoundTrip(int payloadType, int16_t level)
{
    auto codec = CreateCodec(payloadType);
    const TBytes payload = Encoded(payloadType, ConstantFrame(level));
    int16_t pcm[1024];
    codec->Decode(payload.data(), pcm, static_cast<int>(payload.size()));
    return pcm[0];
}

class RtpReceive : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GT(peer.Port, 0);
        call = std::make_shared<TCall>(TestAccount(), sink, "");
        call->SetRemoteRtpAddress("127.0.0.1");
        call->SetRemoteRtpPort(peer.Port);
        call->SetCodec(CreateCodec(0));
        call->SetSpeaker(speaker);
        sink->Speaker = speaker;
    }

    // A u-law packet whose frame is the constant Level.
    static TBytes Audio(int seq, int16_t level, int payloadType = 0)
    {
        return RtpPacket(payloadType, seq, static_cast<uint32_t>(seq) * 160, Encoded(payloadType, ConstantFrame(level)));
    }
    void Send(const TBytes& packet, const TPlainUdp& from) { from.SendTo(call->GetLocalRtpPort(), packet); }
    void Send(const TBytes& packet) { Send(packet, peer); }
    // Hands a datagram straight to the socket callback, as if it came from the peer's address.
    void Feed(const TBytes& packet, const std::string& from = "127.0.0.1", int port = 40000)
    {
        call->Media().ReceiveRtp(from, port, packet.data(), static_cast<int>(packet.size()));
    }
    // Datagrams are handled in order: once a marker frame has played, every earlier datagram
    // has been handled.
    // The packets sent before are handled by the RTP thread in order, so once the marker has
    // been played everything before it has been dealt with.
    std::vector<int> MarksAfterMarker(int seq, const TPlainUdp& from)
    {
        const int marker = RoundTrip(0, kMarker);
        auto markers = [&](const std::vector<int>& marks) { return std::count(marks.begin(), marks.end(), marker); };
        const auto before = markers(speaker->Marks());
        Send(Audio(seq, kMarker), from);
        for (int waited = 0; waited < 2000; waited += 5) {
            const std::vector<int> marks = speaker->Marks();
            if (markers(marks) > before)
                return marks;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the marker was never played";
        return speaker->Marks();
    }

    static constexpr int16_t kMarker = 30000;
    TPlainUdp peer;
    std::shared_ptr<TRecordingSink> sink = std::make_shared<TRecordingSink>();
    std::shared_ptr<TRecordingSpeaker> speaker = std::make_shared<TRecordingSpeaker>();
    std::shared_ptr<TCall> call;
};

class TMixIn : public ISipConference {
public:
    void MixOutgoing(IMediaStream&, int16_t*) override {}
    void MixIncoming(IMediaStream&, int16_t* frame) override
    {
        Log.push_back("mix-in");
        for (int i = 0; i < 160; ++i)
            frame[i] = static_cast<int16_t>(frame[i] + 2000);
    }
    std::vector<std::string> Log;
};

class TKeepIn : public ISipRecorder {
public:
    void AddOutgoing(const int16_t*) override {}
    void AddIncoming(const int16_t* frame) override { Incoming.emplace_back(frame, frame + 160); }
    void Clear() override {}
    void SaveToStream(std::ostream&) override {}
    void SaveToFile(const std::string&) override {}
    std::vector<TFrame> Incoming;
};

} // namespace

TEST_F(RtpReceive, PacketsFromThePeerArePlayedInSequenceOrder)
{
    Send(Audio(10, 1000));
    Send(Audio(12, 3000));
    Send(Audio(11, 2000));
    ASSERT_TRUE(speaker->WaitForFrames(3));
    EXPECT_EQ(speaker->Marks(),
              (std::vector<int>{RoundTrip(0, 1000), RoundTrip(0, 2000), RoundTrip(0, 3000)}));
    EXPECT_EQ(speaker->Lengths(), (std::vector<int>{320, 320, 320}));
}

TEST_F(RtpReceive, TheFirstFrameAnotherCallSendsIsPlayed)
{
    // Calls number their packets from 0, so the first packet of every call carries 0.
    auto sender = std::make_shared<TCall>(TestAccount(), nullptr, "");
    sender->SetRemoteRtpAddress("127.0.0.1");
    sender->SetRemoteRtpPort(call->GetLocalRtpPort());
    sender->SetCodec(CreateCodec(0));
    for (int16_t level : {1000, 2000, 3000}) {
        TFrame frame = ConstantFrame(level);
        sender->SendAudioFrame(frame.data()); // each tick sends the frame of the tick before
    }
    ASSERT_TRUE(speaker->WaitForFrames(2));
    EXPECT_EQ(speaker->Marks(), (std::vector<int>{RoundTrip(0, 1000), RoundTrip(0, 2000)}));
}

TEST_F(RtpReceive, PeerSwitchesAmongULawGsmAndALawAndSendingFollows)
{
    struct TCase {
        int PayloadType;
        bool Switches;
    };
    // 110 (Speex) never switches this way; 13 (comfort noise) and 18 are not ours.
    const TCase cases[] = {{8, true}, {3, true}, {0, true}, {110, false}, {13, false}, {18, false}};
    int seq = 100;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.PayloadType);
        const int before = call->GetCodec()->GetPayloadType();
        const size_t framesBefore = speaker->Frames().size();
        Feed(RtpPacket(c.PayloadType, seq++, 0, Encoded(c.Switches ? c.PayloadType : 0, ToneFrame(500, 0, 3000))));
        const int now = call->GetCodec()->GetPayloadType();
        EXPECT_EQ(now, c.Switches ? c.PayloadType : before);
        EXPECT_EQ(speaker->Frames().size(), framesBefore + (c.Switches ? 1 : 0));
        // The next packet the call sends uses the codec it now has.
        TFrame frame = ConstantFrame(0);
        call->SendAudioFrame(frame.data());
        int length = 0;
        const uint8_t* pending = call->Media().PendingRtpPacket(length);
        ASSERT_NE(pending, nullptr);
        EXPECT_EQ(pending[1], now);
    }
}

TEST_F(RtpReceive, PaddingIsTakenOffThePayload)
{
    // 160 audio bytes and 4 of padding, the last of which counts them.
    TBytes payload = Encoded(0, ConstantFrame(1000));
    payload.insert(payload.end(), {0, 0, 0, 4});
    Feed(RtpPacket(0, 10, 0, payload, 0xA0));
    // Without the padding bit the same bytes are all audio.
    Feed(RtpPacket(0, 11, 0, payload, 0x80));
    EXPECT_EQ(speaker->Lengths(), (std::vector<int>{320, 328}));
}

TEST_F(RtpReceive, BadDatagramsAreDroppedWithoutReadingPastThem)
{
    struct TCase {
        const char* Name;
        TBytes Datagram;
    };
    TBytes header = RtpPacket(0, 20, 0, {});
    TBytes headerWithPadding = RtpPacket(0, 21, 0, {}, 0xA0);
    const TCase cases[] = {
        {"empty", {}},
        {"one byte", {0x80}},
        {"eleven bytes", TBytes(header.begin(), header.begin() + 11)},
        {"header only", header},
        {"padding longer than the payload", RtpPacket(0, 22, 0, TBytes(20, 0xFF), 0xA0)},
        {"padding bit on a bare header", headerWithPadding},
        {"unknown payload type", RtpPacket(96, 23, 0, TBytes(160, 0xFF))},
        {"short telephone event", RtpPacket(101, 24, 0, {5, 0x0A, 0})},
        {"event above 15", RtpPacket(101, 25, 0, EventPayload(200, false, 160))},
        {"end of that event", RtpPacket(101, 26, 0, EventPayload(200, true, 320))},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Copied to a buffer of exactly its size, so that a read past it is a read past the
        // allocation (caught by the address sanitizer build).
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.Datagram.size() + 1]);
        std::copy(c.Datagram.begin(), c.Datagram.end(), exact.get());
        EXPECT_NO_THROW(call->Media().ReceiveRtp("127.0.0.1", 40000, exact.get(), static_cast<int>(c.Datagram.size())));
    }
    EXPECT_TRUE(speaker->Frames().empty());
    EXPECT_TRUE(sink->Log().empty());
    EXPECT_EQ(call->GetCodec()->GetPayloadType(), 0);

    // A datagram of 1500 bytes, received whole, is cut to 12 + 1024 bytes; the 1024 u-law
    // samples decode to 2048 bytes, cut to the 1024 bytes of one jitter slot.
    TBytes payload = Encoded(0, ConstantFrame(1000));
    payload.resize(1500 - 12, 0x80);
    Send(RtpPacket(0, 30, 0, payload));
    ASSERT_TRUE(speaker->WaitForFrames(1));
    EXPECT_EQ(speaker->Lengths(), (std::vector<int>{1024}));
    EXPECT_EQ(speaker->Marks()[0], RoundTrip(0, 1000));
}

TEST_F(RtpReceive, ConferenceMixesIntoWhatThePeerSaysBeforeRecorderAndSpeaker)
{
    auto conference = std::make_shared<TMixIn>();
    auto recorder = std::make_shared<TKeepIn>();
    call->SetConference(conference);
    call->SetRecorder(recorder);
    Feed(Audio(1, 1000));
    ASSERT_EQ(recorder->Incoming.size(), 1u);
    EXPECT_EQ(recorder->Incoming[0][0], RoundTrip(0, 1000) + 2000);
    EXPECT_EQ(speaker->Marks(), std::vector<int>{RoundTrip(0, 1000) + 2000});
}

TEST_F(RtpReceive, MutedSpeakerStillFeedsConferenceAndRecorderWithSilence)
{
    auto recorder = std::make_shared<TKeepIn>();
    call->SetRecorder(recorder);
    call->SetSpeakerEnabled(false);
    Feed(Audio(1, 1000));
    ASSERT_EQ(recorder->Incoming.size(), 1u);
    EXPECT_EQ(recorder->Incoming[0], ConstantFrame(0));
    ASSERT_EQ(speaker->Frames().size(), 1u);
    EXPECT_EQ(speaker->Frames()[0], ConstantFrame(0));
}

TEST_F(RtpReceive, WithoutSpeakerNothingIsPlayedNorDispatched)
{
    auto recorder = std::make_shared<TKeepIn>();
    call->SetRecorder(recorder);
    call->SetSpeaker(nullptr);
    Feed(Audio(10, 1000));
    EXPECT_TRUE(recorder->Incoming.empty());
    // Frames that arrived meanwhile went through the jitter buffer and wait there.
    call->SetSpeaker(speaker);
    Feed(Audio(11, 2000));
    EXPECT_EQ(speaker->Marks(), (std::vector<int>{RoundTrip(0, 1000), RoundTrip(0, 2000)}));
}

TEST_F(RtpReceive, FullSpeakerQueueHoldsFramesBackUntilItHasRoom)
{
    speaker->Open = false;
    Feed(Audio(10, 1000));
    Feed(Audio(11, 2000));
    EXPECT_TRUE(speaker->Frames().empty());
    speaker->Open = true;
    Feed(Audio(12, 3000));
    EXPECT_EQ(speaker->Marks(), (std::vector<int>{RoundTrip(0, 1000), RoundTrip(0, 2000), RoundTrip(0, 3000)}));
}

// ---------------------------------------------------------------------------------------------
// Whom RTP is taken from. A refused packet never reaches the jitter buffer, so the marker that
// follows it reuses its sequence number: had the packet been taken, the marker would be a
// repeat and be dropped.

TEST_F(RtpReceive, NothingIsTakenWhileThePeerHasNoAddress)
{
    call->SetRemoteRtpAddress("");
    Feed(Audio(1, 1000), "127.0.0.1", peer.Port);
    call->SetRemoteRtpAddress("127.0.0.1");
    EXPECT_EQ(MarksAfterMarker(1, peer), std::vector<int>{RoundTrip(0, kMarker)});
}

TEST_F(RtpReceive, TheDescribedAddressIsHeardFromAnyPort)
{
    TPlainUdp otherPort;
    Send(Audio(1, 1000), peer);
    Send(Audio(2, 2000), otherPort);
    EXPECT_EQ(MarksAfterMarker(3, peer),
              (std::vector<int>{RoundTrip(0, 1000), RoundTrip(0, 2000), RoundTrip(0, kMarker)}));
}

TEST_F(RtpReceive, PeerBehindNatIsLearntFromItsFirstPacketOnceMediaRuns)
{
    // The peer describes an address we never hear from (it is not its public one).
    call->SetRemoteRtpAddress("203.0.113.5");
    TPlainUdp other;
    // Before media starts nobody is learnt.
    Feed(Audio(1, 1000), "127.0.0.1", peer.Port);
    EXPECT_TRUE(speaker->Frames().empty());
    call->SetMediaActive(true);
    ASSERT_EQ(call->GetSpeaker(), speaker);
    EXPECT_EQ(MarksAfterMarker(1, peer), std::vector<int>{RoundTrip(0, kMarker)}) << "first source after the start";
    Send(Audio(2, 2000), other); // another port of the same host: not the learnt source
    EXPECT_EQ(MarksAfterMarker(2, peer), (std::vector<int>{RoundTrip(0, kMarker), RoundTrip(0, kMarker)}));

    // A new description forgets the learnt source.
    call->SetRemoteRtpAddress("203.0.113.6");
    EXPECT_EQ(MarksAfterMarker(3, other).size(), 3u);
    call->SetMediaActive(false);
}

TEST_F(RtpReceive, NoSourceIsLearntOnceTheDescribedAddressWasHeard)
{
    call->SetMediaActive(true);
    Feed(Audio(1, 1000), "127.0.0.1", 40000);
    Feed(Audio(2, 2000), "198.51.100.7", 40000);
    Feed(Audio(2, 3000), "127.0.0.1", 40002);
    EXPECT_EQ(speaker->Marks(), (std::vector<int>{RoundTrip(0, 1000), RoundTrip(0, 3000)}));
    call->SetMediaActive(false);
}
