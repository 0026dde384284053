#include "base/UdpSocket.h"
#include "base/SipError.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace talvo {

namespace {

// Linux charges each queued datagram with its own bookkeeping (well over a kilobyte for a
// small one), so a few kilobytes hold only a handful: a burst of requests from a proxy would
// lose most of them. This holds a burst of 64 and more (the kernel caps it at rmem_max).
constexpr int kSocketBufferBytes = 256 * 1024;

bool IsWouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

void SetSocketOption(int socket, int name, int value)
{
    if (setsockopt(socket, SOL_SOCKET, name, &value, sizeof value) != 0) {
        // Closed here so a failed constructor leaks no descriptor.
        close(socket);
        throw ESipError("setsockopt failed");
    }
}

} // namespace

// The dotted form of an IPv4 address (network byte order), as inet_ntop writes it, but
// without the printf machinery behind it: this runs for every RTP packet.
void FormatIpv4(const in_addr& address, std::string& text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address.s_addr);
    char out[INET_ADDRSTRLEN];
    char* at = out;
    for (int i = 0; i < 4; ++i) {
        const unsigned value = bytes[i];
        if (i > 0)
            *at++ = '.';
        if (value >= 100)
            *at++ = char('0' + value / 100);
        if (value >= 10)
            *at++ = char('0' + value / 10 % 10);
        *at++ = char('0' + value % 10);
    }
    text.assign(out, size_t(at - out));
}

int CreateUdpSocket(int port)
{
    // Non-blocking so that a readiness that turns out empty never stalls the receive thread.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        throw ESipError("WSASocket failed");
    // No SO_REUSEADDR: on Linux it lets a second program bind the same UDP port and take the
    // datagrams meant for the first; a port in use must fail with "bind failed: ..." instead.
    SetSocketOption(s, SO_RCVBUF, kSocketBufferBytes);
    SetSocketOption(s, SO_SNDBUF, kSocketBufferBytes);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(port));
    // A port outside 16 bits would silently wrap to another port.
    if (port < 0 || port > 65535) {
        close(s);
        throw ESipError("bind failed: port " + std::to_string(port) + " is not a UDP port (0 to 65535)");
    }
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // The port and the system's reason ("Address already in use") tell the user what to change.
        const int error = errno;
        close(s);
        throw ESipError("bind failed: UDP port " + std::to_string(port) + ": " + std::strerror(error));
    }
    return s;
}

bool ReceiveDatagram(int socket, void* buffer, int size, int& len, sockaddr_in* from)
{
    len = 0;
    iovec part{buffer, static_cast<size_t>(std::max(size, 0))};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (from != nullptr) {
        *from = sockaddr_in{};
        message.msg_name = from;
        message.msg_namelen = sizeof *from;
    }
    ssize_t n = recvmsg(socket, &message, MSG_DONTWAIT);
    if (n < 0) {
        if (IsWouldBlock(errno))
            return false;
        throw ESipError("Socket error.");
    }
    // The kernel has already discarded the tail of a datagram that did not fit; what is left
    // is not a message anyone could parse, so it is dropped whole.
    if (message.msg_flags & MSG_TRUNC)
        return true;
    len = static_cast<int>(n);
    return true;
}

bool SendDatagram(int socket, const void* data, int len, const std::string& host, int port)
{
    if (host.empty() || host == "0.0.0.0" || socket < 0)
        return false;
    in_addr address{};
    // inet_pton takes exactly four decimal parts: host names and short forms like "1.2.3"
    // are refused rather than resolved or guessed.
    if (host.find('\0') != std::string::npos || inet_pton(AF_INET, host.c_str(), &address) != 1)
        throw ESipError("IP address is incorrect");
    if (port < 0 || port > 65535 || len < 0)
        return false;

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (sendto(socket, data, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
        return true;
    if (IsWouldBlock(errno))
        return false;
    throw ESipError("Socket error.");
}

TUdpSocket::TUdpSocket(int port, TUdpReceiveEvent onReceive, TUdpTimerEvent onTimer, int timerPeriodMs,
                       bool reportSource, TUdpThreadStartEvent onThreadStart)
    : OnReceive(std::move(onReceive)), OnTimer(std::move(onTimer)), OnThreadStart(std::move(onThreadStart)),
      FTimerPeriodMs(timerPeriodMs > 0 ? timerPeriodMs : kTimerPeriodMs), FReportSource(reportSource)
{
    // Bound before the thread exists, so a bind error reaches the creator and no thread runs.
    FSocket = CreateUdpSocket(port);
    // Without the wake-up descriptor the thread still stops within one wait slice.
    FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    try {
        FThread = std::thread(&TUdpSocket::Execute, this);
    } catch (...) {
        close(FSocket);
        if (FWakeFd >= 0)
            close(FWakeFd);
        throw;
    }
}

TUdpSocket::~TUdpSocket()
{
    FTerminated.store(true);
    if (FWakeFd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = write(FWakeFd, &one, sizeof one);
    }
    if (FThread.joinable())
        FThread.join();
    // Closed only after the thread has ended, so no receive is ever in progress on a closed socket.
    close(FSocket);
    if (FWakeFd >= 0)
        close(FWakeFd);
}

bool TUdpSocket::SendTo(const std::string& host, int port, const void* data, int len)
{
    return SendDatagram(FSocket, data, len, host, port);
}

int TUdpSocket::LocalPort() const
{
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &size) != 0 || size != sizeof local ||
        local.sin_family != AF_INET)
        return 0;
    return ntohs(local.sin_port);
}

void TUdpSocket::Execute()
{
    using Clock = std::chrono::steady_clock;

    if (OnThreadStart) {
        try {
            OnThreadStart();
        } catch (...) {
        }
    }

    // Reused for every datagram: a dotted IPv4 address (at most 15 characters) fits the
    // string's own small storage, so reporting the source allocates nothing.
    std::string fromAddress;
    const bool timed = static_cast<bool>(OnTimer);
    const auto period = std::chrono::milliseconds(FTimerPeriodMs);
    auto deadline = Clock::now() + period;
    // The datagram lives here for the length of one OnReceive call; nothing is allocated per datagram.
    char buffer[kBufferSize];

    while (!FTerminated.load()) {
        // With the wake-up descriptor the wait lasts until a datagram, the timer or the
        // destructor: an idle socket costs no wake-ups. Without it, slices bound how late
        // the thread notices that it should end.
        const int slice = FWakeFd >= 0 ? INT_MAX : kWaitSliceMs;
        int waitMs = FWakeFd >= 0 ? -1 : kWaitSliceMs;
        if (timed) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            waitMs = static_cast<int>(std::clamp<decltype(left)>(left, 0, slice));
        }
        pollfd waits[2] = {{FSocket, POLLIN, 0}, {FWakeFd, POLLIN, 0}};
        int ready = poll(waits, 2, waitMs);
        if (FTerminated.load())
            break;

        if (ready > 0 && (waits[0].revents & (POLLIN | POLLERR))) {
            try {
                int len = 0;
                sockaddr_in from{};
                if (ReceiveDatagram(FSocket, buffer, sizeof buffer, len, FReportSource ? &from : nullptr) &&
                    len > 0 && OnReceive) {
                    int fromPort = 0;
                    fromAddress.clear();
                    if (FReportSource && from.sin_family == AF_INET) {
                        FormatIpv4(from.sin_addr, fromAddress);
                        fromPort = ntohs(from.sin_port);
                    }
                    OnReceive(fromAddress, fromPort, buffer, len);
                }
            } catch (...) {
                // A bad datagram or a failing handler must not end signalling for good.
            }
        }

        if (timed) {
            auto now = Clock::now();
            if (now >= deadline) {
                // Keep the 10 s rhythm, but after a long stall start afresh rather than catch up.
                deadline += period;
                if (deadline <= now)
                    deadline = now + period;
                try {
                    OnTimer();
                } catch (...) {
                }
            }
        }
    }
}

} // namespace talvo
