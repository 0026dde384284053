#include "../sip/ScriptedPeer.h"
#include "tests/StatePrinters.h"

#include "client/VorAreraz.h"
#include "client/VorArerazEventHandler.h"
#include "client/IWaveDeviceList.h"
#include "media/AudioBackend.h"
#include "sip/Call.h"
#include "media/MemoryAudioBackend.h"
#include "sip/Account.h"
#include "base/SipError.h"
#include "sound/IWavFile.h"

#include <atomic>
#include <thread>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

namespace {

// Every test runs its audio on memory devices: CI machines have no sound card.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { SetAudioBackend(std::make_shared<TMemoryAudioBackend>(2, 2)); }
    void TearDown() override { SetAudioBackend(nullptr); }
};

// An active client on a free port with one account whose server is a scripted peer, and the
// events it raised, in order.
class ActiveClient : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        FClient.LocalPort = 0;
        FClient.OnInvite = [this](const ISipCallPtr& call) { Record("invite", call); };
        FClient.OnInviteOk = [this](const ISipCallPtr& call) { Record("inviteok", call); };
        FClient.OnBye = [this](const ISipCallPtr& call) { Record("bye", call); };
        FClient.OnDtmf = [this](const ISipCallPtr&, const std::string& d) { FEvents.push_back("dtmf " + d); };
        FClient.SetActive(true);
        FAccount = FClient.AddAccount("127.0.0.1:" + std::to_string(FPeer.Port()), "alice", "secret", "", "");
    }
    void TearDown() override
    {
        FClient.SetActive(false);
        ClientTest::TearDown();
    }
    void Record(const std::string& what, const ISipCallPtr& call)
    {
        FEvents.push_back(what);
        FLastCall = call;
    }
    int Port() { return FClient.Engine()->GetLocalPort(); }

    // An INVITE from the peer, raised as OnInvite on this thread.
    ISipCallPtr Incoming(const std::string& callId)
    {
        const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=audio 41000 RTP/AVP 0 101\r\n";
        FPeer.SendTo(Port(), "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                 std::to_string(FPeer.Port()) + ";branch=z9hG4bK" + callId +
                                 "\r\nFrom: <sip:bob@127.0.0.1>;tag=b1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: " +
                                 callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:bob@127.0.0.1:" +
                                 std::to_string(FPeer.Port()) + ">\r\nContent-Type: application/sdp\r\n" +
                                 "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
        EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 100 Trying");
        EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 180 Ringing");
        for (int i = 0; i < 50 && FEvents.empty(); ++i)
            FClient.WaitAndDeliver(100);
        EXPECT_EQ(FEvents, std::vector<std::string>{"invite"});
        FEvents.clear();
        return FLastCall;
    }

    TScriptedPeer FPeer;
    TVorAreraz FClient;
    ISipAccountPtr FAccount;
    ISipCallPtr FLastCall;
    std::vector<std::string> FEvents;
};

} // namespace

TEST_F(ClientTest, OperationsNeedAnActiveClient)
{
    TVorAreraz client;
    try {
        client.AddAccount("127.0.0.1", "alice", "pw", "", "");
        FAIL() << "no error while inactive";
    } catch (const ESipError& e) {
        EXPECT_STREQ(e.what(), "The phone is not active: activate it first.");
    }
    EXPECT_THROW(client.HangUp(nullptr), ESipError);
}

TEST_F(ClientTest, EventsReachTheHostThreadInPostingOrderAndReleaseWhatTheyHold)
{
    std::atomic<int> wakeUps{0};
    TVorAreraz client([&] { ++wakeUps; });
    std::vector<std::string> logs;
    std::vector<std::thread::id> threads;
    client.OnLog = [&](const std::string& text) {
        logs.push_back(text);
        threads.push_back(std::this_thread::get_id());
    };
    auto account = std::make_shared<TAccount>("", "127.0.0.1", "100", "pw", "");
    auto call = std::make_shared<TCall>(account, nullptr, "");
    const long callRefs = call.use_count();

    // Post through the client's own sink, as the engine and media threads do.
    client.LocalPort = 0;
    client.SetActive(true);
    ISipEventHandlerPtr sink = client.Engine()->GetEventHandler();
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                sink->NotifyLog(std::to_string(t) + ":" + std::to_string(i));
                sink->NotifyWavStopped(call);
            }
        });
    for (auto& p : posters)
        p.join();
    EXPECT_EQ(call.use_count(), callRefs + 300); // each queued event holds the call
    EXPECT_GE(wakeUps.load(), 600);

    EXPECT_EQ(client.DeliverEvents(), 600);
    EXPECT_EQ(call.use_count(), callRefs); // every reference released after delivery
    ASSERT_EQ(logs.size(), 300u);
    int next[3] = {0, 0, 0};
    for (const auto& text : logs) {
        const int t = text[0] - '0';
        EXPECT_EQ(text, std::to_string(t) + ":" + std::to_string(next[t]++)); // each thread's order kept
    }
    for (auto id : threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    client.SetActive(false);
}

TEST_F(ClientTest, InviteIsOfferedOnlyWhileTheCallIsStillIdle)
{
    TVorAreraz client;
    client.LocalPort = 0;
    std::vector<ISipCall*> offered;
    client.OnInvite = [&](const ISipCallPtr& call) { offered.push_back(call.get()); };
    client.SetActive(true);
    ISipEventHandlerPtr sink = client.Engine()->GetEventHandler();
    auto account = std::make_shared<TAccount>("", "127.0.0.1", "100", "pw", "");
    auto idle = std::make_shared<TCall>(account, nullptr, "");
    auto moved = std::make_shared<TCall>(account, nullptr, "");
    sink->NotifyInvite(idle);
    sink->NotifyInvite(moved);
    moved->SetState(csEstablished); // something happened to it before the host got to the event
    client.DeliverEvents();
    EXPECT_EQ(offered, std::vector<ISipCall*>{idle.get()});
    EXPECT_EQ(idle->GetState(), csRinging);
    EXPECT_EQ(moved->GetState(), csEstablished);
    client.SetActive(false);
}

TEST_F(ActiveClient, AnswerRaisesInviteOkBeforeItReturnsWithTheOkAlreadySent)
{
    ISipCallPtr call = Incoming("c1");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->GetState(), csRinging);
    FClient.AnswerCall(call);
    EXPECT_EQ(FEvents, std::vector<std::string>{"inviteok"});
    EXPECT_EQ(FirstLine(FPeer.Receive(0).value_or("")), "SIP/2.0 200 OK");
    EXPECT_EQ(call->GetState(), csEstablished);
    // Answering started the call's audio on the chosen devices.
    EXPECT_NE(call->GetMicrophone(), nullptr);
    EXPECT_NE(call->GetSpeaker(), nullptr);
    FClient.HangUp(call);
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()).substr(0, 4), "BYE ");
}

TEST_F(ActiveClient, RejectRaisesByeOnceBeforeItReturns)
{
    ISipCallPtr call = Incoming("c2");
    FClient.RejectCall(call);
    EXPECT_EQ(FEvents, std::vector<std::string>{"bye"});
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 486 Busy here");
    while (FClient.WaitAndDeliver(200)) {
    }
    EXPECT_EQ(FEvents, std::vector<std::string>{"bye"});
}

TEST_F(ActiveClient, RingingIncomingCallIsRedirectedAndEndsAtOnce)
{
    ISipCallPtr call = Incoming("c3");
    FClient.TransferCall(call, "300");
    EXPECT_EQ(FEvents, std::vector<std::string>{"bye"});
    const std::string redirect = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(redirect), "SIP/2.0 302 Moved Temporarily");
    EXPECT_NE(redirect.find("Contact: <sip:300@127.0.0.1>"), std::string::npos);
}

TEST_F(ActiveClient, DtmfGoesTheChosenWay)
{
    ISipCallPtr call = Incoming("c4");
    FClient.AnswerCall(call);
    FPeer.ReceiveSip(); // 200 OK

    FClient.DtmfMethod = dtmfInBand;
    FClient.SendDtmf(call, "A");
    EXPECT_EQ(call->GetWavSource(), nullptr); // not a key
    FClient.SendDtmf(call, "5#");
    ASSERT_NE(call->GetWavSource(), nullptr);
    EXPECT_EQ(call->GetWavSource()->GetSize(), 5600); // only the key tone of 5, samples only

    FClient.DtmfMethod = dtmfSipInfo;
    FClient.SendDtmf(call, "12");
    const std::string info = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(info).substr(0, 5), "INFO ");
    EXPECT_EQ(info.substr(info.find("\r\n\r\n") + 4), "Signal= 12\r\nDuration= 160\r\n");
    EXPECT_TRUE(FPeer.Drain().empty()); // one request for both digits
    FClient.HangUp(call);
}

TEST_F(ActiveClient, SilenceSettingsReachOnlyCallsMadeAfterwards)
{
    ISipCallPtr before = FClient.MakeCall(FAccount, "bob", -1, -1);
    FClient.SetSilenceThreshold(1234);
    FClient.SetSilenceTimeout(2500);
    ISipCallPtr after = FClient.MakeCall(FAccount, "carol", -1, -1);
    EXPECT_EQ(before->GetSilenceThreshold(), 500);
    EXPECT_EQ(before->GetSilenceTimeout(), 5000);
    EXPECT_EQ(after->GetSilenceThreshold(), 1234);
    EXPECT_EQ(after->GetSilenceTimeout(), 2500);
}

TEST_F(ClientTest, DeviceListsComeFromTheAudioBackend)
{
    TVorAreraz client;
    auto in = client.GetWaveInDevices();
    auto out = client.GetWaveOutDevices();
    EXPECT_EQ(in->GetCount(), 2);
    EXPECT_EQ(out->GetCount(), 2);
    EXPECT_NE(client.CreateConference(), client.CreateConference());
    EXPECT_NE(client.CreateRecorder(), nullptr);
}
