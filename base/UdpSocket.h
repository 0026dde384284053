#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>

struct sockaddr_in;
struct in_addr;

namespace talvo {

// Called for every datagram received. The address and port are the datagram's source (dotted
// IPv4) when the socket was created with ReportSource; otherwise the address is empty and the
// port 0. SIP leaves them out: replies are addressed from message headers and account
// settings, never from the source of a datagram. RTP asks for them to check its sender.
using TUdpReceiveEvent = std::function<void(const std::string& fromAddress, int fromPort, const void* data, int len)>;
using TUdpTimerEvent = std::function<void()>;
// Called first on the receive thread, before any datagram: where the owner sets the thread's
// priority (signalling and RTP ask for a higher one).
using TUdpThreadStartEvent = std::function<void()>;

// A bound IPv4 UDP endpoint with its own receive thread. The thread polls the socket in 100 ms
// slices, reads at most one datagram per readiness and calls OnReceive with it; every 10 s
// (monotonic) it calls OnTimer. Both callbacks run on that thread, one at a time, and an
// exception from either is swallowed. SendTo may be called from any thread without a lock.
// The destructor stops the thread (within about 100 ms) and must not run on it.
class TUdpSocket {
public:
    // Binds Port (0: any free port); raises "WSASocket failed", "setsockopt failed" or
    // "bind failed" before any thread starts. TimerPeriodMs is the OnTimer period; only tests
    // shorten it. ReportSource passes each datagram's source address and port to OnReceive.
    TUdpSocket(int port, TUdpReceiveEvent onReceive, TUdpTimerEvent onTimer = nullptr,
               int timerPeriodMs = kTimerPeriodMs, bool reportSource = false,
               TUdpThreadStartEvent onThreadStart = nullptr);
    ~TUdpSocket();
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;

    // Sends one datagram to a dotted IPv4 Host. Returns false and sends nothing for "0.0.0.0"
    // or an empty host; raises "IP address is incorrect" for anything else that is not dotted
    // IPv4 and "Socket error." when the send fails.
    bool SendTo(const std::string& host, int port, const void* data, int len);
    // The port actually bound, 0 when it cannot be read.
    int LocalPort() const;

    // Room for the largest UDP datagram, so that no message is ever cut or dropped for its size.
    static constexpr int kBufferSize = 65536;
    // The largest payload of one IPv4 UDP datagram.
    static constexpr int kMaxDatagram = 65507;
    static constexpr int kTimerPeriodMs = 10000;
    static constexpr int kWaitSliceMs = 100;

private:
    void Execute();

    // Written only by the constructor and, after the thread has ended, the destructor.
    int FSocket = -1;
    TUdpReceiveEvent OnReceive;
    TUdpTimerEvent OnTimer;
    TUdpThreadStartEvent OnThreadStart;
    std::atomic<bool> FTerminated{false};
    std::thread FThread;
    // Written by the destructor to end the current wait at once instead of at the next slice.
    int FWakeFd = -1;
    int FTimerPeriodMs = kTimerPeriodMs;
    bool FReportSource = false;
};

// The stand-alone socket functions the endpoint is made of.
// A non-blocking, close-on-exec IPv4 UDP socket bound to INADDR_ANY:Port with 4096-byte buffers.
int CreateUdpSocket(int port);
// One receive into Buffer; false when nothing was there. A datagram longer than Size is
// dropped whole (Len stays 0) rather than delivered truncated. From, when given, receives the
// source address.
bool ReceiveDatagram(int socket, void* buffer, int size, int& len, sockaddr_in* from = nullptr);
bool SendDatagram(int socket, const void* data, int len, const std::string& host, int port);
// The dotted form of an IPv4 address (network byte order) into Text, as inet_ntop writes it.
void FormatIpv4(const in_addr& address, std::string& text);

} // namespace talvo
