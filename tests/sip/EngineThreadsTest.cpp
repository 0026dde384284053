// Host threads and the peer at the engine at once: everything the engine does runs on its
// loop, so nothing is lost or done twice, and ThreadSanitizer finds nothing to say here.
#include "ScriptedPeer.h"
#include "tests/StatePrinters.h"

#include <atomic>
#include <set>
#include <thread>

using namespace talvo;
using namespace talvo::test;

namespace {

class EngineThreads : public TEngineFixture {};

// Each host thread places and cancels 5 calls while the peer asks, and counting starts only when
// all threads have joined. What the peer received must then add up: 4 x 5 = 20 INVITEs, 20 CANCELs
// and one answer a question.
TEST_F(EngineThreads, CallsPlacedAndCancelledFromManyThreadsWhileThePeerAsksEachLeaveOnce)
{
    constexpr int kThreads = 4;
    constexpr int kCallsEach = 5;
    constexpr int kQuestions = 30;
    std::atomic<bool> stop{false};
    // A plain int will do: only the asker touches it until the join, and the test reads it after.
    int asked = 0;
    // The peer asks meanwhile; each question is answered.
    std::thread asker([&] {
        while (!stop.load() && asked < kQuestions) {
            ++asked;
            // A new branch and CSeq make each question a request of its own, not a repeat of the
            // last.
            FPeer.SendTo(EnginePort(), "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                           std::to_string(FPeer.Port()) + ";branch=z9hG4bKo" + std::to_string(asked) +
                                           "\r\nFrom: <sip:bob@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\n"
                                           "Call-ID: ask\r\nCSeq: " +
                                           std::to_string(asked) + " OPTIONS\r\nContent-Length: 0\r\n\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t)
        hosts.emplace_back([&] {
            for (int i = 0; i < kCallsEach; ++i) {
                const ISipCallPtr call = FEngine->MakeCall(FAccount, "bob", -1, -1);
                // This thread's own call is still listed, whatever the others have hung up.
                EXPECT_FALSE(FEngine->Calls().empty());
                EXPECT_EQ(call->GetRemoteUri(), "sip:bob@127.0.0.1");
                FEngine->HangUp(call); // a CANCEL: nothing is answered yet
                FEngine->CheckTimers();
            }
        });
    for (std::thread& host : hosts)
        host.join();
    stop = true;
    asker.join();

    int invites = 0;
    int cancels = 0;
    int answers = 0;
    std::set<std::string> callIds;
    // Read in order of arrival, so an INVITE's Call-ID must be in the set before its CANCEL is
    // looked up.
    for (const std::string& datagram : FPeer.Drain()) {
        const std::string first = FirstLine(datagram);
        if (first.starts_with("INVITE ")) {
            ++invites;
            callIds.insert(HeaderValue(datagram, "Call-ID"));
        } else if (first.starts_with("CANCEL ")) {
            ++cancels;
            EXPECT_EQ(callIds.count(HeaderValue(datagram, "Call-ID")), 1u) << "a CANCEL before its INVITE";
        } else if (first == "SIP/2.0 200 OK" && HeaderValue(datagram, "CSeq").ends_with(" OPTIONS")) {
            ++answers;
        }
    }
    EXPECT_EQ(invites, kThreads * kCallsEach);
    EXPECT_EQ(cancels, kThreads * kCallsEach);
    // Two calls sharing a Call-ID would leave fewer than 20 in the set.
    EXPECT_EQ(callIds.size(), static_cast<size_t>(kThreads * kCallsEach));
    // Compared with asked, not kQuestions: the hosts may finish first and stop the asker early.
    EXPECT_EQ(answers, asked);
}

} // namespace
