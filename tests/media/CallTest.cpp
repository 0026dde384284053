#include "sip/Call.h"
#include "sip/Account.h"
#include "sip/ISipEventHandler.h"
#include "sip/SipMessage.h"
#include "tests/StatePrinters.h"
#include <arpa/inet.h>
#include <filesystem>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace talvo;
using enum TCallState;

namespace {

// Records what the call reports, in order.
class RecordingSink : public ISipEventHandler {
public:
    void NotifyInvite(const ISipCallPtr&) override { Log.push_back("invite"); }
    void NotifyRingback(const ISipCallPtr&) override { Log.push_back("ringback"); }
    void NotifySilence(const ISipCallPtr&) override { Log.push_back("silence"); }
    void NotifyDtmf(const ISipCallPtr&, char d) override { Log.push_back(std::string("dtmf ") + d); }
    void NotifyInviteOk(const ISipCallPtr&) override { Log.push_back("inviteok"); }
    void NotifyBye(const ISipCallPtr& call) override
    {
        Log.push_back("bye");
        ByeCall = call.get();
    }
    void NotifyWavStopped(const ISipCallPtr&) override { Log.push_back("wavstopped"); }
    void NotifyRegistrationOk(const ISipAccountPtr&) override {}
    void NotifyRegistrationBye(const ISipAccountPtr&) override {}
    void NotifyLog(const std::string&) override {}
    void AttachAudio(const ISipCallPtr& call) override
    {
        Log.push_back("attach rtp=" + std::to_string(call->GetLocalRtpPort()));
    }
    void DetachAudio(ISipCall& call) override
    {
        Log.push_back("detach rtp=" + std::to_string(call.GetLocalRtpPort()));
    }

    std::vector<std::string> Log;
    ISipCall* ByeCall = nullptr;
};

// The threads of this process. A sanitizer starts a helper thread of its own along with the
// first thread the program creates, so one thread is started and ended first: the helper is
// then counted in every figure.
int ThreadCount()
{
    // A thread of our own, joined and then waited out of the task list: a joined thread may
    // still be listed for a moment, and would be counted.
    pid_t helper = 0;
    std::thread([&] { helper = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    const std::string entry = "/proc/self/task/" + std::to_string(helper);
    for (int i = 0; i < 2000 && std::filesystem::exists(entry); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int n = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// True when a socket without address reuse can bind the port, i.e. nobody holds it.
bool PortIsFree(int port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

class CallFixture : public ::testing::Test {
protected:
    std::shared_ptr<TAccount> account = std::make_shared<TAccount>("", "127.0.0.1", "100", "pw", "");
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

} // namespace

TEST_F(CallFixture, NewCallIsIdleWithItsRtpPortBound)
{
    auto call = std::make_shared<TCall>(account, sink, "");
    EXPECT_EQ(call->GetState(), csIdle);
    EXPECT_EQ(call->GetDuration(), 0);
    EXPECT_GT(call->GetLocalRtpPort(), 0);
    EXPECT_FALSE(PortIsFree(call->GetLocalRtpPort()));
    EXPECT_EQ(call->GetMediaDirection(), "sendrecv");
    EXPECT_EQ(call->GetMicrophoneDevice(), -1);
    EXPECT_EQ(call->GetSpeakerDevice(), -1);
    EXPECT_TRUE(call->GetMicrophoneEnabled());
    EXPECT_TRUE(call->GetSpeakerEnabled());
    EXPECT_EQ(call->GetSdpVersion(), 0);
    EXPECT_GE(call->GetSdpSessionId(), 1234);
    EXPECT_LT(call->GetSdpSessionId(), 1234 + 55000);
    EXPECT_EQ(call->GetCallId().size(), 32u);
    EXPECT_EQ(call->GetLocalTag().size(), 9u);
    EXPECT_EQ(call->GetBranch().substr(0, 7), "z9hG4bK");
    EXPECT_EQ(call->GetCodec(), nullptr);
    EXPECT_EQ(TCall(account, nullptr, "GIVEN").GetCallId(), "GIVEN");
}

TEST_F(CallFixture, DurationCountsFromTheFirstEstablishment)
{
    TDateTime now = Now();
    auto call = std::make_shared<TCall>(account, sink, "", TMediaStream::TOptions{}, [&now] { return now; });
    call->SetState(csInviteSent);
    now += std::chrono::seconds(5); // ringing is no part of it
    call->SetState(csEstablished);
    now += std::chrono::milliseconds(1100);
    EXPECT_EQ(call->GetDuration(), 1); // a running call reports its time so far
    call->SetState(csHeld);
    call->SetState(csEstablished); // resuming does not restart the count
    now += std::chrono::seconds(1);
    EXPECT_EQ(call->GetDuration(), 2);
    call->SetState(csIdle);
    now += std::chrono::seconds(10); // an ended call's duration stands
    EXPECT_EQ(call->GetDuration(), 2);
    EXPECT_EQ(sink->Log, std::vector<std::string>{"bye"});
    EXPECT_EQ(sink->ByeCall, call.get());
    EXPECT_TRUE(call->GetEndedEvent().Wait(0));
}

TEST_F(CallFixture, EndingAnEndedCallSignalsAgainWithoutAnotherBye)
{
    auto call = std::make_shared<TCall>(account, sink, "");
    call->SetState(csRinging);
    call->SetState(csIdle);
    EXPECT_EQ(call->GetDuration(), 0); // never established
    ASSERT_TRUE(call->GetEndedEvent().Wait(0));
    EXPECT_FALSE(call->GetEndedEvent().Wait(0)); // taken by the waiter
    call->SetState(csIdle);
    EXPECT_TRUE(call->GetEndedEvent().Wait(0));
    EXPECT_EQ(sink->Log, std::vector<std::string>{"bye"});
}

TEST_F(CallFixture, RouteSetRenderings)
{
    auto call = std::make_shared<TCall>(account, sink, "");
    EXPECT_EQ(call->GetRouteLine(), "");
    EXPECT_EQ(call->GetRouteLines(), "");
    EXPECT_EQ(call->GetRecordRouteLines(), "");
    call->SetRouteSet(TSipMessage("SIP/2.0 200 OK\r\nRecord-Route: <sip:A;lr>, <sip:B;lr>\r\nRecord-Route: <sip:C;lr>\r\n\r\n"));
    EXPECT_EQ(call->GetRouteCount(), 3);
    // The caller routes through the proxy nearest to it first, which was recorded last; the
    // called side in the order recorded.
    EXPECT_EQ(call->GetRouteLines(), "Route: <sip:C;lr>\r\nRoute: <sip:B;lr>\r\nRoute: <sip:A;lr>\r\n");
    call->SetIncoming(true);
    EXPECT_EQ(call->GetRouteLines(), "Route: <sip:A;lr>\r\nRoute: <sip:B;lr>\r\nRoute: <sip:C;lr>\r\n");
    EXPECT_EQ(call->GetRecordRouteLines(),
              "Record-Route: <sip:A;lr>\r\nRecord-Route: <sip:B;lr>\r\nRecord-Route: <sip:C;lr>\r\n");
    EXPECT_EQ(call->GetRouteLine(), "Route: <sip:C;lr>,<sip:B;lr>,<sip:A;lr>\r\n");
    call->SetRouteSet(TSipMessage("SIP/2.0 200 OK\r\n\r\n"));
    EXPECT_EQ(call->GetRouteCount(), 0);
}

TEST_F(CallFixture, StoppingMediaDropsThePortAndStartingBindsANewOne)
{
    auto call = std::make_shared<TCall>(account, sink, "");
    const int first = call->GetLocalRtpPort();
    call->SetMediaActive(true);
    EXPECT_TRUE(call->GetMediaActive());
    EXPECT_EQ(call->GetLocalRtpPort(), first); // already open since creation
    call->SetMediaActive(false);
    EXPECT_FALSE(call->GetMediaActive());
    EXPECT_EQ(call->GetLocalRtpPort(), 0);
    EXPECT_FALSE(call->Media().RtpSocketOpen());
    EXPECT_TRUE(PortIsFree(first));
    call->SetMediaActive(true);
    EXPECT_GT(call->GetLocalRtpPort(), 0);
    EXPECT_TRUE(call->Media().RtpSocketOpen());
    // The port is dropped only after the sink has taken the audio away.
    EXPECT_EQ(sink->Log, (std::vector<std::string>{"attach rtp=" + std::to_string(first),
                                                   "detach rtp=" + std::to_string(first), "attach rtp=0"}));
}

TEST_F(CallFixture, DestroyingACallWithoutMediaClosesItsSocketAndThread)
{
    const int threadsBefore = ThreadCount();
    int port;
    {
        auto call = std::make_shared<TCall>(account, sink, "");
        port = call->GetLocalRtpPort();
        EXPECT_EQ(ThreadCount(), threadsBefore + 1);
    }
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_TRUE(PortIsFree(port));
}

TEST(WaitableEvent, PulseWakesOnlyCurrentWaitersSetWaitsForOne)
{
    TWaitableEvent event;
    event.Pulse(); // nobody waits: nothing remains
    EXPECT_FALSE(event.Wait(0));

    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (event.Wait(5000))
                ++woken;
        });
    // Pulse until all three have been woken: each pulse wakes those waiting at that moment.
    for (int i = 0; i < 500 && woken < 3; ++i) {
        event.Pulse();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken, 3);
    EXPECT_FALSE(event.Wait(0));

    event.Set(); // stays signalled until one waiter takes it
    EXPECT_TRUE(event.Wait(0));
    EXPECT_FALSE(event.Wait(0));
    event.Set();
    event.Reset();
    EXPECT_FALSE(event.Wait(0));
}
