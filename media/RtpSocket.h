#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace talvo {

// A call's RTP (or RTCP) socket, read by whoever runs the call's media. While a media loop
// drives the call (Drive(true)), the loop takes in what came once per frame with Drain: one
// recvmmsg for all the datagrams waiting, no wake-up of its own. While none does (no
// microphone, or its device failed), a standby thread waits on the socket and hands each
// datagram over as it comes, so that a call without capture still plays what it receives.
// Driven, that thread sleeps on an event descriptor only and costs nothing.
//
// OnReceive gets each datagram with its dotted IPv4 source and port; it runs on the standby
// thread or inside Drain, never on both at once (FReceiveLock). SendTo may be called from any
// thread. The destructor ends the standby thread and must not run on it or inside OnReceive.
class TRtpSocket {
public:
    using TReceive = std::function<void(const std::string& fromAddress, int fromPort, const void* data, int len)>;
    using TThreadStart = std::function<void()>;

    // Binds Port (0: any free port); raises the socket errors as TUdpSocket does. Driven: a
    // loop drives it from the start.
    TRtpSocket(int port, TReceive onReceive, bool driven, TThreadStart onThreadStart = nullptr);
    ~TRtpSocket();
    TRtpSocket(const TRtpSocket&) = delete;
    TRtpSocket& operator=(const TRtpSocket&) = delete;

    bool SendTo(const std::string& host, int port, const void* data, int len);
    int LocalPort() const;

    // Whether a media loop takes in the datagrams (true) or the standby thread does.
    void Drive(bool driven);
    // Hands every datagram waiting to OnReceive without blocking; returns how many.
    int Drain();

    // Datagrams taken in by one recvmmsg; more wait for the next.
    static constexpr int kBatch = 8;
    // Room for a packet of any codec with its SRTP trailer; a longer datagram is cut.
    static constexpr int kDatagramBytes = 2048;

private:
    void Execute();
    // Takes in what waits; FReceiveLock held.
    int Receive();

    int FSocket = -1;
    int FWakeFd = -1;
    const TReceive FOnReceive;
    const TThreadStart FOnThreadStart;
    std::atomic<bool> FDriven;
    std::atomic<bool> FTerminated{false};
    std::mutex FReceiveLock;
    // Receive buffers, under FReceiveLock.
    alignas(8) unsigned char FBuffers[kBatch][kDatagramBytes];
    std::string FFromAddress;
    std::thread FThread; // last: it uses the fields above
};

} // namespace talvo
