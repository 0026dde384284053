/*
 * Exercises TUdpSocket and the free functions CreateUdpSocket, ReceiveDatagram and SendDatagram
 * over real loopback sockets. A typical test hands a receiver the callbacks of a TInbox, sends to
 * its LocalPort from a second socket, and waits on the inbox's condition variable until the
 * receive thread has recorded enough. Tests declare the inbox before the receiver, so the receiver
 * is destroyed first, while the inbox its callbacks write to still exists. Where something must
 * not arrive, a probe is sent after it and the inbox is then searched for anything else.
 */
#include "base/SipError.h"
#include "base/UdpSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace talvo;
using namespace std::chrono_literals;

namespace {

// Upper bound for a wait, not a delay: the waits end as soon as their condition holds, so only a
// failing test spends all of it.
constexpr auto kPatience = 2s;

// Records what the receive thread hands over, and on which thread.
struct TInbox {
    std::mutex FLock;
    std::condition_variable FArrived;
    // These four vectors grow together under FLock, so one index describes the same datagram in
    // each of them.
    std::vector<std::string> FData;
    std::vector<std::string> FAddresses;
    std::vector<int> FPorts;
    std::vector<std::thread::id> FThreads;
    int FTimerCalls = 0;
    std::chrono::steady_clock::time_point FFirstTimer;
    std::thread::id FTimerThread;

    // The returned closure captures this, so the inbox must neither move nor die while a socket
    // still holds the callback.
    TUdpReceiveEvent Receiver()
    {
        return [this](const std::string& address, int port, const void* data, int len) {
            std::lock_guard lock(FLock);
            // Copies exactly len bytes: the record no longer depends on the socket's buffer, and
            // zero bytes inside a datagram do not end the string.
            FData.emplace_back(static_cast<const char*>(data), len);
            FAddresses.push_back(address);
            FPorts.push_back(port);
            FThreads.push_back(std::this_thread::get_id());
            FArrived.notify_all();
        };
    }
    TUdpTimerEvent Timer()
    {
        return [this] {
            std::lock_guard lock(FLock);
            // Compares the count before the increment, so only the first call stamps the time.
            if (FTimerCalls++ == 0)
                FFirstTimer = std::chrono::steady_clock::now();
            FTimerThread = std::this_thread::get_id();
            FArrived.notify_all();
        };
    }
    bool WaitForData(size_t count)
    {
        std::unique_lock lock(FLock);
        // The predicate is checked before sleeping, so data that came before the wait is not
        // missed. On timeout the result is the predicate's last value.
        return FArrived.wait_for(lock, kPatience, [&] { return FData.size() >= count; });
    }
    bool WaitForTimer(int count)
    {
        std::unique_lock lock(FLock);
        return FArrived.wait_for(lock, kPatience, [&] { return FTimerCalls >= count; });
    }
    // Returns a copy made under the lock, so a test can walk it while the receive thread goes on
    // appending.
    std::vector<std::string> Data()
    {
        std::lock_guard lock(FLock);
        return FData;
    }
    bool Contains(const std::string& text)
    {
        std::lock_guard lock(FLock);
        return std::find(FData.begin(), FData.end(), text) != FData.end();
    }
};

bool Send(TUdpSocket& from, const TUdpSocket& to, const std::string& data)
{
    return from.SendTo("127.0.0.1", to.LocalPort(), data.data(), static_cast<int>(data.size()));
}

// Sends Probe until it arrives. Datagrams queued before it on the same socket have then been
// read (or dropped by the kernel), so whatever the inbox holds besides Probe came from them.
void SendProbeUntilSeen(TUdpSocket& from, TUdpSocket& to, TInbox& inbox, const std::string& probe)
{
    auto giveUp = std::chrono::steady_clock::now() + kPatience;
    while (!inbox.Contains(probe) && std::chrono::steady_clock::now() < giveUp) {
        // Repeated every 20 ms because a datagram may be lost. The inbox can therefore hold
        // several copies of the probe, which is why callers compare the entries' text and not
        // their number.
        Send(from, to, probe);
        std::this_thread::sleep_for(20ms);
    }
    // A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
    ASSERT_TRUE(inbox.Contains(probe));
}

std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    // The bytes run 3, 10, 17 and so on, and repeat only after 256, so a lost or shifted byte
    // shows. Byte 219 is 219 * 7 + 3 = 1536, which is cut to 0, so the data holds zero bytes too.
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i * 7 + 3);
    return data;
}

// Turns the outcome into text, so one EXPECT_EQ checks both that an ESipError was thrown and what
// it says. An exception of another type passes through and fails the test.
std::string ErrorText(const std::function<void()>& action)
{
    try {
        action();
    } catch (const ESipError& e) {
        return e.what();
    }
    return "(no error)";
}

// A plain socket bound to 127.0.0.1 without SO_REUSEADDR, so nothing else may share its port.
struct TExclusivePort {
    int FSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Stays 0 if bind or getsockname fails; the tests check it to learn whether the port was
    // obtained.
    int FPort = 0;

    explicit TExclusivePort(int port = 0)
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        local.sin_port = htons(static_cast<uint16_t>(port));
        socklen_t size = sizeof local;
        // With port 0 the kernel picks a free port, and getsockname writes the chosen one back
        // into local.
        if (bind(FSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &size) == 0)
            FPort = ntohs(local.sin_port);
    }
    ~TExclusivePort() { close(FSocket); }
};

} // namespace

TEST(UdpSocket, PortZeroBindsAFreePortThatReceives)
{
    TInbox inbox;
    TUdpSocket receiver(0, inbox.Receiver());
    TUdpSocket sender(0, nullptr);
    ASSERT_GT(receiver.LocalPort(), 0);
    EXPECT_NE(receiver.LocalPort(), sender.LocalPort());

    ASSERT_TRUE(Send(sender, receiver, "hello"));
    ASSERT_TRUE(inbox.WaitForData(1));
    EXPECT_EQ(inbox.FData[0], "hello");
    // The source of a datagram is never reported.
    EXPECT_EQ(inbox.FAddresses[0], "");
    EXPECT_EQ(inbox.FPorts[0], 0);
}

TEST(UdpSocket, BindsTheRequestedPort)
{
    int port = 0;
    {
        // The inner scope closes the probe before the same port is asked for below; while it was
        // open, that bind would be refused.
        TExclusivePort probe;
        port = probe.FPort;
    }
    ASSERT_GT(port, 0);
    TUdpSocket socket(port, nullptr);
    EXPECT_EQ(socket.LocalPort(), port);
}

TEST(UdpSocket, BindFailuresReachTheCreator)
{
    // A port in use, by another program or by one of our own sockets, is refused.
    TExclusivePort taken;
    ASSERT_GT(taken.FPort, 0);
    TUdpSocket ours(0, nullptr);
    // The message names the port and why, so that the user knows what to change.
    for (int port : {taken.FPort, ours.LocalPort()}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(ErrorText([&] { TUdpSocket socket(port, nullptr); }),
                  "bind failed: UDP port " + std::to_string(port) + ": Address already in use");
    }
    // These values do not fit 16 bits: cut down, 70000 would become 4464 and -1 would become
    // 65535, and the wrong port would be bound without an error.
    for (int port : {65536, 70000, -1}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(ErrorText([&] { TUdpSocket socket(port, nullptr); }),
                  "bind failed: port " + std::to_string(port) + " is not a UDP port (0 to 65535)");
    }
}

TEST(UdpSocket, DestructorStopsPromptlyAndReleasesThePort)
{
    int port = 0;
    auto start = std::chrono::steady_clock::now();
    {
        TUdpSocket socket(0, [](const std::string&, int, const void*, int) {}, [] {});
        port = socket.LocalPort();
    }
    // Sanity bound only: the destructor must not hang waiting for traffic or the timer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // The socket is closed: a socket that refuses sharing can now take its port.
    TExclusivePort again(port);
    EXPECT_EQ(again.FPort, port);
}

TEST(UdpSocket, DeliversDatagramsUpToTheBufferSizeWhole)
{
    TInbox inbox;
    TUdpSocket receiver(0, inbox.Receiver());
    TUdpSocket sender(0, nullptr);
    const std::vector<std::string> sent = {Pattern(1), Pattern(1500), Pattern(4097),
                                          Pattern(TUdpSocket::kMaxDatagram)};
    // Each datagram is awaited before the next is sent, so they do not pile up in the receive
    // buffer and the inbox keeps the order of sent.
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_TRUE(Send(sender, receiver, sent[i]));
        ASSERT_TRUE(inbox.WaitForData(i + 1));
    }
    EXPECT_EQ(inbox.Data(), sent);
}

TEST(UdpSocket, EmptyDatagramsAreNeverDelivered)
{
    TInbox inbox;
    TUdpSocket receiver(0, inbox.Receiver());
    TUdpSocket sender(0, nullptr);
    // Sending nothing counts as success; it is the receiving side that must not run the callback
    // for it.
    ASSERT_TRUE(Send(sender, receiver, ""));
    SendProbeUntilSeen(sender, receiver, inbox, "after");
    for (const std::string& data : inbox.Data())
        EXPECT_EQ(data, "after");
}

TEST(UdpSocket, ExceptionsFromCallbacksDoNotStopTheLoop)
{
    TInbox inbox;
    auto record = inbox.Receiver();
    TUdpSocket receiver(
        0,
        [&](const std::string& address, int port, const void* data, int len) {
            // Records before throwing, so the inbox shows that the callback ran although it
            // failed.
            record(address, port, data, len);
            throw std::runtime_error("handler failed");
        },
        [&] {
            inbox.Timer()();
            throw ESipError("timer failed");
        },
        20);
    TUdpSocket sender(0, nullptr);
    ASSERT_TRUE(Send(sender, receiver, "first"));
    ASSERT_TRUE(inbox.WaitForData(1));
    ASSERT_TRUE(Send(sender, receiver, "second"));
    // The second datagram can arrive only if the loop outlived the first exception; the three
    // timer calls below show the same for a throwing timer.
    ASSERT_TRUE(inbox.WaitForData(2));
    EXPECT_EQ(inbox.Data(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(inbox.WaitForTimer(3));
}

TEST(UdpSocket, TimerAndReceiveRunOnTheSocketThread)
{
    constexpr int kPeriodMs = 150;
    TInbox inbox;
    // Taken before the constructor runs, so the time measured from here cannot be shorter than the
    // timer's real wait.
    auto created = std::chrono::steady_clock::now();
    TUdpSocket receiver(0, inbox.Receiver(), inbox.Timer(), kPeriodMs);
    TUdpSocket sender(0, nullptr);
    ASSERT_TRUE(Send(sender, receiver, "x"));
    ASSERT_TRUE(inbox.WaitForData(1));
    ASSERT_TRUE(inbox.WaitForTimer(2));

    // The timer keeps firing and writes these fields. Declared after the receiver, the lock is
    // released before the receiver is destroyed, so a timer call waiting for FLock can finish.
    std::lock_guard lock(inbox.FLock);
    // The first call waits a whole period; the clock is monotonic, so this cannot be early.
    EXPECT_GE(inbox.FFirstTimer - created, std::chrono::milliseconds(kPeriodMs));
    EXPECT_EQ(inbox.FTimerThread, inbox.FThreads[0]);
    EXPECT_NE(inbox.FTimerThread, std::this_thread::get_id());
}

TEST(UdpSocket, DefaultTimerDoesNotFireAtStart)
{
    TInbox inbox;
    TUdpSocket receiver(0, inbox.Receiver(), inbox.Timer());
    TUdpSocket sender(0, nullptr);
    // A few passes of the loop go by; the keep-alive period is 10 s.
    SendProbeUntilSeen(sender, receiver, inbox, "tick");
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(inbox.FLock);
    EXPECT_EQ(inbox.FTimerCalls, 0);
}

TEST(UdpSocket, SendToRefusesWhatIsNotADottedAddress)
{
    TInbox inbox;
    TUdpSocket receiver(0, inbox.Receiver());
    TUdpSocket sender(0, nullptr);
    // A port somebody really listens on, so that a datagram sent by mistake would end up in the
    // inbox.
    const int port = receiver.LocalPort();

    // Linux would deliver a datagram for 0.0.0.0 locally, so the receiver sees it if it is sent.
    for (const char* host : {"0.0.0.0", ""}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(sender.SendTo(host, port, "unwanted", 8));
    }
    // Unlike the two hosts above, these throw: names, too few parts, a trailing blank, a part over
    // 255, and IPv6.
    for (const char* host : {"localhost", "example.com", "1.2.3", "127.0.0.1 ", "256.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(ErrorText([&] { sender.SendTo(host, port, "unwanted", 8); }), "IP address is incorrect");
    }
    SendProbeUntilSeen(sender, receiver, inbox, "wanted");
    for (const std::string& data : inbox.Data())
        EXPECT_EQ(data, "wanted");
}

TEST(UdpSocket, SendErrors)
{
    TUdpSocket sender(0, nullptr);
    // Port 0 cannot be a destination.
    EXPECT_EQ(ErrorText([&] { sender.SendTo("127.0.0.1", 0, "x", 1); }), "Socket error.");
    EXPECT_FALSE(SendDatagram(-1, "x", 1, "127.0.0.1", 9));
    // A number that was just valid and is now closed makes the send itself fail, which throws,
    // whereas -1 above only yields false.
    int closed = dup(0);
    close(closed);
    EXPECT_EQ(ErrorText([&] { SendDatagram(closed, "x", 1, "127.0.0.1", 9); }), "Socket error.");
}

TEST(UdpSocket, ReceiveDatagramDropsOversizedDatagramsWhole)
{
    // A bare descriptor without a receive thread: the test calls ReceiveDatagram itself and has to
    // close the socket.
    int receiver = CreateUdpSocket(0);
    TUdpSocket sender(0, nullptr);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr*>(&local), &size), 0);
    const int port = ntohs(local.sin_port);
    // A small buffer, so that a datagram can be larger than it.
    constexpr int kSize = 4096;
    std::vector<char> buffer(kSize + 16);

    struct TCase {
        size_t Sent;
        int Expected;
    };
    // True means a datagram was taken, and len how much of it is usable. An empty one and one of
    // 4097 bytes, one over kSize, both give true with 0; the 10 bytes at the end show that reading
    // goes on normally after a drop.
    for (TCase c : {TCase{0, 0}, TCase{4096, 4096}, TCase{4097, 0}, TCase{10, 10}}) {
        SCOPED_TRACE(c.Sent);
        std::string data = Pattern(c.Sent);
        ASSERT_TRUE(sender.SendTo("127.0.0.1", port, data.data(), static_cast<int>(data.size())));
        pollfd wait{receiver, POLLIN, 0};
        ASSERT_EQ(poll(&wait, 1, 2000), 1);
        // Starts at -1 so that a call which leaves len untouched fails the check.
        int len = -1;
        EXPECT_TRUE(ReceiveDatagram(receiver, buffer.data(), kSize, len));
        EXPECT_EQ(len, c.Expected);
        if (len > 0) {
            EXPECT_EQ(std::string(buffer.data(), len), data);
        }
        // The whole datagram was consumed: nothing of it is left to read.
        EXPECT_FALSE(ReceiveDatagram(receiver, buffer.data(), kSize, len));
        EXPECT_EQ(len, 0);
    }
    close(receiver);
    int len = -1;
    EXPECT_EQ(ErrorText([&] { ReceiveDatagram(receiver, buffer.data(), kSize, len); }),
              "Socket error.");
}

TEST(UdpSocket, ConcurrentSendersNeverMixDatagrams)
{
    TInbox inbox;
    TUdpSocket receiver(0, inbox.Receiver());
    TUdpSocket sender(0, nullptr);
    std::vector<std::thread> threads;
    for (char id : {'a', 'b', 'c', 'd'})
        threads.emplace_back([&, id] {
            std::string data(200, id);
            for (int i = 0; i < 50; ++i) {
                Send(sender, receiver, data);
                std::this_thread::sleep_for(1ms);
            }
        });
    for (auto& t : threads)
        t.join();
    SendProbeUntilSeen(sender, receiver, inbox, "end");
    // Datagrams may be dropped when the small receive buffer is full, but never cut or mixed.
    auto data = inbox.Data();
    EXPECT_GT(data.size(), 1u);
    for (const std::string& d : data) {
        if (d != "end") {
            // The first byte names the thread that sent it; a datagram that was cut, or that holds
            // another thread's letter, differs from 200 copies of that byte.
            EXPECT_EQ(d, std::string(200, d[0]));
        }
    }
}
