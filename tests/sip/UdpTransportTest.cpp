/*
 * Runs a UDP transport on its event loop and exchanges real datagrams with a scripted peer over
 * the loopback interface. The test's thread reaches the transport through the loop's Run and Call,
 * which wait for the result and pass exceptions on. Datagrams arrive on the loop's thread, which
 * stores them under a lock; the test polls copies of that list until enough have come. Each test
 * starts with an open transport and must leave the loop usable for the closing at its end.
 */
#include "sip/UdpTransport.h"
#include "base/EventLoop.h"
#include "base/SipError.h"
#include "ScriptedPeer.h"

#include <gtest/gtest.h>

#include <mutex>

namespace talvo::test {
namespace {

// The transport on a loop, with what it received.
class UdpTransportOnLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        FLoop.Run([this] {
            // Port 0 lets the system pick a free port, so tests running side by side do not
            // collide.
            FTransport.Open(FLoop, 0, [this](const TTransportPeer& from, std::string_view message) {
                EXPECT_TRUE(FLoop.IsCurrent());
                std::lock_guard<std::mutex> guard(FLock);
                // The string_view owns no bytes, so the message is copied.
                FReceived.push_back({from.Host + ":" + std::to_string(from.Port), std::string(message)});
            });
        });
    }
    void TearDown() override
    {
        // FReceived and FLock are destroyed before the transport, so its handler must be stopped
        // here first.
        FLoop.Run([this] { FTransport.Close(); });
    }
    std::vector<std::pair<std::string, std::string>> Received()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FReceived;
    }
    // Takes the lock anew for each look, so the handler can add datagrams between two polls. Gives
    // up with false after kPatienceMs.
    bool WaitForReceived(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (Received().size() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    TEventLoop FLoop{&Now, false};
    TUdpTransport FTransport;
    std::mutex FLock;
    std::vector<std::pair<std::string, std::string>> FReceived;
};

TEST_F(UdpTransportOnLoop, DeliversEachDatagramWholeWithItsSourceAndSendsToAnyPeer)
{
    const int port = FLoop.Call([this] { return FTransport.LocalPort(); });
    ASSERT_GT(port, 0);
    EXPECT_TRUE(FLoop.Call([this] { return FTransport.IsOpen(); }));
    EXPECT_EQ(FTransport.Name(), "UDP");
    EXPECT_FALSE(FTransport.IsReliable());

    TScriptedPeer peer;
    // Still below the 65507 bytes that a UDP datagram over IPv4 can carry.
    const std::string big(60000, 'x'); // far above a path MTU: one message all the same
    peer.SendTo(port, "OPTIONS one");
    peer.SendTo(port, big);
    ASSERT_TRUE(WaitForReceived(2));
    const std::string source = "127.0.0.1:" + std::to_string(peer.Port());
    EXPECT_EQ(Received()[0], std::make_pair(source, std::string("OPTIONS one")));
    EXPECT_EQ(Received()[1], std::make_pair(source, big));

    EXPECT_TRUE(FLoop.Call([&] { return FTransport.Send({"127.0.0.1", peer.Port()}, "SIP/2.0 200 OK\r\n\r\n"); }));
    EXPECT_EQ(peer.ReceiveSip(), "SIP/2.0 200 OK\r\n\r\n");
    // Nothing goes to no address; a name is no address.
    EXPECT_FALSE(FLoop.Call([&] { return FTransport.Send({"0.0.0.0", peer.Port()}, "x"); }));
    // Names under .invalid are reserved and never resolve.
    EXPECT_THROW(FLoop.Run([&] { FTransport.Send({"example.invalid", peer.Port()}, "x"); }), ESipError);
}

TEST_F(UdpTransportOnLoop, ClosedItSendsNothingAndItsPortIsFreeAgain)
{
    // Remembered now, because LocalPort gives 0 once closed.
    const int port = FLoop.Call([this] { return FTransport.LocalPort(); });
    FLoop.Run([this] { FTransport.Close(); });
    EXPECT_FALSE(FLoop.Call([this] { return FTransport.IsOpen(); }));
    EXPECT_EQ(FLoop.Call([this] { return FTransport.LocalPort(); }), 0);
    EXPECT_FALSE(FLoop.Call([&] { return FTransport.Send({"127.0.0.1", port}, "x"); }));
    // The same port opens again: the socket was really closed.
    FLoop.Run([&] { FTransport.Open(FLoop, port, [](const TTransportPeer&, std::string_view) {}); });
    EXPECT_EQ(FLoop.Call([this] { return FTransport.LocalPort(); }), port);
    // A port taken by someone else is refused, saying so.
    TUdpTransport second;
    // FTransport still holds the port, so Open throws and the null handler is never called.
    EXPECT_THROW(FLoop.Run([&] { second.Open(FLoop, port, nullptr); }), ESipError);
    EXPECT_FALSE(second.IsOpen());
}

} // namespace
} // namespace talvo::test
