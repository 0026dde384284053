// A call driven by its microphone: the capture thread sends, takes in the RTP that came and
// plays it, and the call's own threads take over again once no microphone drives it.
#include "AudioTestSupport.h"
#include "RtpTestSupport.h"
#include "tests/StatePrinters.h"

#include "media/CodecRegistry.h"
#include "media/IAudioCodec.h"
#include "media/ISipConference.h"
#include "media/Microphone.h"
#include "media/Speaker.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

using namespace talvo;
using namespace talvo::rtptest;
using namespace talvo::test;
using enum TCallState;

namespace {

// Notes which threads run the send tick (the outgoing mix) and the receive path (the incoming).
class TThreadConference : public ISipConference {
public:
    void MixOutgoing(IMediaStream&, int16_t*) override
    {
        std::lock_guard<std::mutex> guard(FLock);
        FSend.insert(std::this_thread::get_id());
    }
    void MixIncoming(IMediaStream&, int16_t*) override
    {
        std::lock_guard<std::mutex> guard(FLock);
        FReceive.insert(std::this_thread::get_id());
        ++FReceived;
    }
    std::set<std::thread::id> Send()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FSend;
    }
    std::set<std::thread::id> Receive()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FReceive;
    }
    int Received()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FReceived;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(FLock);
        FSend.clear();
        FReceive.clear();
        FReceived = 0;
    }

private:
    std::mutex FLock;
    std::set<std::thread::id> FSend;
    std::set<std::thread::id> FReceive;
    int FReceived = 0;
};

class MediaLoop : public testing::Test {
protected:
    MediaLoop() : FScope(std::make_shared<TMemoryAudioBackend>(1, 1))
    {
        FRecording = FScope.Backend().SetPlaybackToMemory(0);
        FCall = std::make_shared<TCall>(TestAccount(), FSink, "");
        FCall->SetRemoteRtpAddress("127.0.0.1");
        FCall->SetRemoteRtpPort(FPeer.Port);
        FCall->SetCodec(CreateCodec(0));
        FCall->SetState(csEstablished);
        FCall->SetConference(FConference);
        FCall->SetSpeaker(std::make_shared<TSpeaker>(0));
        FMicrophone = std::make_shared<TMicrophone>(0);
        FCall->SetMicrophone(FMicrophone);
        FMicrophone->SetStream(FCall->GetMediaStream());
    }
    ~MediaLoop() override
    {
        FMicrophone->SetStream(nullptr);
        FCall->SetMicrophone(nullptr);
        FCall->SetSpeaker(nullptr);
    }

    // Count frames of a steady level from the peer, one after the other.
    void SendFrames(int count)
    {
        const IAudioCodecPtr codec = CreateCodec(0);
        uint8_t payload[IAudioCodec::kMaxPayload];
        const TFrame frame = ConstantFrame(4000);
        const int n = codec->Encode(const_cast<int16_t*>(frame.data()), payload);
        for (int i = 0; i < count; ++i, ++FSequence)
            FPeer.SendTo(FCall->GetLocalRtpPort(), RtpPacket(0, FSequence, uint32_t(FSequence) * 160,
                                                             TBytes(payload, payload + n)));
    }
    // Frames of that level the device played so far.
    int PlayedFrames()
    {
        const std::vector<int16_t> samples = FRecording->GetSamples();
        int frames = 0;
        for (size_t at = 0; at + kAudioFrameSamples <= samples.size(); at += kAudioFrameSamples)
            frames += samples[at + kAudioFrameSamples / 2] > 2000;
        return frames;
    }

    TAudioTestScope FScope;
    std::shared_ptr<TPlaybackRecording> FRecording;
    TPlainUdp FPeer;
    std::shared_ptr<TRecordingSink> FSink = std::make_shared<TRecordingSink>();
    std::shared_ptr<TThreadConference> FConference = std::make_shared<TThreadConference>();
    std::shared_ptr<TCall> FCall;
    std::shared_ptr<TMicrophone> FMicrophone;
    int FSequence = 100;
};

TEST_F(MediaLoop, TheCaptureThreadSendsReceivesAndPlays)
{
    ASSERT_TRUE(FPeer.Receive(2000).has_value()); // the loop runs
    SendFrames(10);
    ASSERT_TRUE(WaitUntil([&] { return FConference->Received() >= 10; }));
    ASSERT_TRUE(WaitUntil([&] { return PlayedFrames() >= 8; }));
    // One thread for the whole call: what came in was taken in by the thread that sends.
    const std::set<std::thread::id> send = FConference->Send();
    ASSERT_EQ(send.size(), 1u);
    EXPECT_EQ(FConference->Receive(), send);
}

TEST_F(MediaLoop, WithoutItsMicrophoneTheCallStillReceivesAndPlays)
{
    ASSERT_TRUE(FPeer.Receive(2000).has_value());
    SendFrames(5);
    ASSERT_TRUE(WaitUntil([&] { return FConference->Received() >= 5; }));
    const std::set<std::thread::id> loop = FConference->Send();
    ASSERT_EQ(loop.size(), 1u);

    // The loop lets go (as when the capture device fails): the socket's and the speaker's own
    // threads take over.
    FMicrophone->SetStream(nullptr);
    FConference->Clear();
    const int played = PlayedFrames();
    SendFrames(10);
    ASSERT_TRUE(WaitUntil([&] { return FConference->Received() >= 10; }));
    EXPECT_TRUE(FConference->Send().empty());
    EXPECT_EQ(FConference->Receive().count(*loop.begin()), 0u);
    EXPECT_TRUE(WaitUntil([&] { return PlayedFrames() >= played + 8; }));

    // And the loop takes the call back when it drives it again.
    FMicrophone->SetStream(FCall->GetMediaStream());
    ASSERT_TRUE(WaitUntil([&] { return !FConference->Send().empty(); }));
    const std::set<std::thread::id> again = FConference->Send();
    FConference->Clear();
    SendFrames(5);
    ASSERT_TRUE(WaitUntil([&] { return FConference->Received() >= 5; }));
    EXPECT_EQ(FConference->Receive(), again);
}

} // namespace
