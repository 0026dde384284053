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
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

namespace {

// The engine tests' way of answering requests and describing media, for the far end here.
struct TWire : TEngineFixture {
    using TEngineFixture::Answer;
    using TEngineFixture::Sdp;
};

const std::string kBobContact = "Contact: <sip:bob@127.0.0.1:5062>\r\n";

// The threads of this process. A sanitizer starts a helper thread of its own along with the
// first thread the program creates, so one thread is started and ended first: the helper is
// then counted in every figure.
int ThreadCount()
{
    std::thread([] {}).join();
    int n = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Takes whatever has arrived by now; loopback delivers within the sending call, so nothing
// sent before this is left behind.
void DiscardWaiting(TScriptedPeer& peer)
{
    while (peer.Receive(0)) {
    }
}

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

    // The peer's request Method for call CallId, as its INVITE (with SDP) or CANCEL.
    std::string FromPeer(const std::string& method, const std::string& callId, const std::string& sdp = "")
    {
        return method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(FPeer.Port()) +
               ";branch=z9hG4bK" + callId + "\r\nFrom: <sip:bob@127.0.0.1>;tag=b1\r\nTo: <sip:alice@127.0.0.1>\r\n" +
               "Call-ID: " + callId + "\r\nCSeq: 1 " + method + "\r\nContact: <sip:bob@127.0.0.1:" +
               std::to_string(FPeer.Port()) + ">\r\n" + (sdp.empty() ? "" : "Content-Type: application/sdp\r\n") +
               "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }
    // An INVITE from the peer, answered by the engine; its event not yet delivered.
    void InviteFromPeer(const std::string& callId, int rtpPort = 41000)
    {
        FPeer.SendTo(Port(), FromPeer("INVITE", callId, TWire::Sdp(rtpPort, "127.0.0.1", "0")));
        EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 100 Trying");
        EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 180 Ringing");
    }
    // An INVITE from the peer, raised as OnInvite on this thread.
    ISipCallPtr Incoming(const std::string& callId, int rtpPort = 41000)
    {
        InviteFromPeer(callId, rtpPort);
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

TEST_F(ClientTest, InviteIsOfferedOnlyWhileTheCallStillRings)
{
    TVorAreraz client;
    client.LocalPort = 0;
    std::vector<ISipCall*> offered;
    client.OnInvite = [&](const ISipCallPtr& call) { offered.push_back(call.get()); };
    client.SetActive(true);
    ISipEventHandlerPtr sink = client.Engine()->GetEventHandler();
    auto account = std::make_shared<TAccount>("", "127.0.0.1", "100", "pw", "");
    auto ringing = std::make_shared<TCall>(account, nullptr, "");
    auto answered = std::make_shared<TCall>(account, nullptr, "");
    auto cancelled = std::make_shared<TCall>(account, nullptr, "");
    for (const auto& call : {ringing, answered, cancelled}) {
        call->SetState(csRinging); // as the engine does before it tells the host
        sink->NotifyInvite(call);
    }
    // Things that happened to two of them before the host got to the events.
    answered->SetState(csEstablished);
    cancelled->SetState(csIdle);
    client.DeliverEvents();
    EXPECT_EQ(offered, std::vector<ISipCall*>{ringing.get()});
    // Offering changes no state: the engine alone does.
    EXPECT_EQ(ringing->GetState(), csRinging);
    EXPECT_EQ(answered->GetState(), csEstablished);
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
    EXPECT_NE(redirect.find("Contact: <sip:300@127.0.0.1:" + std::to_string(FPeer.Port()) + ">"), std::string::npos);
    while (FClient.WaitAndDeliver(200)) {
    }
    EXPECT_EQ(FEvents, std::vector<std::string>{"bye"}); // the end is reported once
}

TEST_F(ActiveClient, CallCancelledBeforeTheHostTookItsInviteIsNeitherOfferedNorEnded)
{
    InviteFromPeer("c5");
    FPeer.SendTo(Port(), FromPeer("CANCEL", "c5"));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 200 OK");
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 487 Request terminated");
    while (FClient.WaitAndDeliver(200)) {
    }
    EXPECT_EQ(FEvents, std::vector<std::string>{});
    EXPECT_TRUE(FClient.Engine()->GetActive());
}

TEST_F(ActiveClient, CallCancelledWhileOfferedIsNotAnsweredAfterwardsAndEndsOnce)
{
    ISipCallPtr call = Incoming("c6");
    FPeer.SendTo(Port(), FromPeer("CANCEL", "c6"));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 200 OK");
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 487 Request terminated");
    FClient.AnswerCall(call); // the user picks up a moment too late
    EXPECT_FALSE(FPeer.Receive(100).has_value());
    EXPECT_FALSE(call->GetMediaActive());
    while (FClient.WaitAndDeliver(200)) {
    }
    EXPECT_EQ(FEvents, std::vector<std::string>{"bye"});
}

TEST_F(ActiveClient, HangingUpSilencesTheCallAtOnceThoughTheByeIsNeverAnswered)
{
    TScriptedPeer rtp;
    ISipCallPtr call = FClient.MakeCall(FAccount, "bob", -1, -1);
    FPeer.SendTo(Port(), TWire::Answer(FPeer.ReceiveSip(), "200 OK", "b1", kBobContact, TWire::Sdp(rtp.Port())));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()).substr(0, 4), "ACK ");
    ASSERT_TRUE(rtp.Receive().has_value()); // the microphone drives the call

    FClient.HangUp(call);
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()).substr(0, 4), "BYE ");
    DiscardWaiting(rtp);
    EXPECT_FALSE(rtp.Receive(300).has_value());
    EXPECT_EQ(call->GetMicrophone(), nullptr);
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

// The host here keeps each call on a line until it hears of its end, as the desktop window
// does. Deactivating the client ends every call whatever its state, stops all audio, and
// leaves nothing alive.
TEST_F(ClientTest, DeactivationEndsEveryCallAndLetsItsMediaGo)
{
    const int threadsBefore = ThreadCount();
    TScriptedPeer sip;
    TScriptedPeer rtp;
    std::vector<std::weak_ptr<ISipCall>> calls;
    {
        TVorAreraz client;
        client.LocalPort = 0;
        std::set<ISipCallPtr> lines;
        int ends = 0;
        client.OnInvite = [&](const ISipCallPtr& call) {
            lines.insert(call);
            calls.push_back(call);
        };
        client.OnBye = [&](const ISipCallPtr& call) {
            ++ends;
            lines.erase(call);
        };
        client.SetActive(true);
        const int port = client.Engine()->GetLocalPort();
        const ISipAccountPtr account =
            client.AddAccount("127.0.0.1:" + std::to_string(sip.Port()), "alice", "secret", "", "");
        std::vector<ISipCallPtr> dialled;
        for (int i = 0; i < 4; ++i) {
            dialled.push_back(client.MakeCall(account, "bob", -1, -1));
            lines.insert(dialled.back());
            calls.push_back(dialled.back());
            const std::string invite = sip.ReceiveSip();
            // The first rings with early media; the others are answered.
            sip.SendTo(port, i == 0 ? TWire::Answer(invite, "183 Session Progress", "b0", kBobContact,
                                                    TWire::Sdp(rtp.Port()))
                                    : TWire::Answer(invite, "200 OK", "b" + std::to_string(i), kBobContact,
                                                    TWire::Sdp(rtp.Port())));
            if (i > 0) {
                ASSERT_EQ(FirstLine(sip.ReceiveSip()).substr(0, 4), "ACK ");
            }
        }
        for (int i = 0; i < 100 && !dialled[0]->GetMediaActive(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(dialled[0]->GetMediaActive());
        client.HoldCall(dialled[1]);
        client.TransferCall(dialled[2], "carol");
        client.HangUp(dialled[3]); // its BYE is never answered
        for (const char* request : {"INVITE ", "REFER ", "BYE "})
            ASSERT_EQ(FirstLine(sip.ReceiveSip()).substr(0, std::strlen(request)), request);
        // And a call from a peer, ringing on the host's line.
        const std::string invite =
            "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(sip.Port()) +
            ";branch=z9hG4bKin\r\nFrom: <sip:carol@127.0.0.1>;tag=c1\r\nTo: <sip:alice@127.0.0.1>\r\n"
            "Call-ID: in1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
        sip.SendTo(port, invite);
        for (int i = 0; i < 50 && calls.size() < 5; ++i)
            client.WaitAndDeliver(100);
        ASSERT_EQ(calls.size(), 5u);
        client.DeliverEvents();
        ASSERT_TRUE(rtp.Receive().has_value()); // audio flows
        dialled.clear();

        client.SetActive(false);
        DiscardWaiting(rtp);
        EXPECT_FALSE(rtp.Receive(300).has_value());
        while (client.DeliverEvents() > 0) {
        }
        EXPECT_EQ(ends, 5);
        EXPECT_TRUE(lines.empty());
    }
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_TRUE(calls[i].expired()) << "call " << i;
    EXPECT_EQ(ThreadCount(), threadsBefore);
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
