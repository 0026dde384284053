/*
 * Moves datagrams between a UDP socket and a callback. One thread polls the socket together with
 * an eventfd, and a write to the eventfd makes a blocked poll return so that a changed FDriven or
 * FTerminated is noticed. Incoming data takes one path, Drain calling Receive under FReceiveLock,
 * whether the thread or an outside caller starts it. Sending bypasses that lock.
 */
#include "media/RtpSocket.h"

#include "base/UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvo {

TRtpSocket::TRtpSocket(int port, TReceive onReceive, bool driven, TThreadStart onThreadStart)
    : FSocket(CreateUdpSocket(port)), FOnReceive(std::move(onReceive)), FOnThreadStart(std::move(onThreadStart)),
      FDriven(driven)
{
    FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    try {
        if (FWakeFd < 0)
            throw std::runtime_error("eventfd failed");
        FThread = std::thread(&TRtpSocket::Execute, this);
    } catch (...) {
        // A constructor that throws runs no destructor, so both descriptors are closed here.
        if (FWakeFd >= 0)
            ::close(FWakeFd);
        ::close(FSocket);
        throw;
    }
}

TRtpSocket::~TRtpSocket()
{
    // The flag goes up before the wake-up, so the thread returning from poll finds it set; the
    // descriptors close only after the join, when poll no longer uses them.
    FTerminated = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(FWakeFd, &one, sizeof one);
    if (FThread.joinable())
        FThread.join();
    ::close(FWakeFd);
    ::close(FSocket);
}

bool TRtpSocket::SendTo(const std::string& host, int port, const void* data, int len)
{
    return SendDatagram(FSocket, data, len, host, port);
}

int TRtpSocket::LocalPort() const
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

void TRtpSocket::Drive(bool driven)
{
    if (FDriven.exchange(driven) == driven)
        return;
    // The standby thread looks again at what it should wait for.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(FWakeFd, &one, sizeof one);
}

int TRtpSocket::Drain()
{
    std::lock_guard<std::mutex> guard(FReceiveLock);
    int total = 0;
    for (;;) {
        const int n = Receive();
        total += n;
        // A short batch means the queue ran empty: 19 waiting datagrams come as 8, 8 and 3, while
        // exactly 8 need a second call that returns 0.
        if (n < kBatch)
            return total;
    }
}

int TRtpSocket::Receive()
{
    mmsghdr messages[kBatch]{};
    iovec pieces[kBatch];
    sockaddr_in from[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        pieces[i] = {FBuffers[i], kDatagramBytes};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int n = recvmmsg(FSocket, messages, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0)
        return 0;
    for (int i = 0; i < n; ++i) {
        const int len = int(messages[i].msg_len);
        // An empty datagram is not handed over, yet it counts in n, so Drain does not take the
        // batch for a short one.
        if (len <= 0 || !FOnReceive)
            continue;
        int fromPort = 0;
        FFromAddress.clear();
        if (messages[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in) && from[i].sin_family == AF_INET) {
            FormatIpv4(from[i].sin_addr, FFromAddress);
            fromPort = ntohs(from[i].sin_port);
        }
        try {
            FOnReceive(FFromAddress, fromPort, FBuffers[i], len);
        } catch (...) {
            // A bad datagram costs itself only.
        }
    }
    return n;
}

void TRtpSocket::Execute()
{
    if (FOnThreadStart) {
        try {
            FOnThreadStart();
        } catch (...) {
        }
    }
    while (!FTerminated) {
        // Driven, the socket is left to the loop: only the event descriptor can wake us.
        pollfd waits[2] = {{FWakeFd, POLLIN, 0}, {FSocket, POLLIN, 0}};
        const int ready = poll(waits, FDriven ? 1 : 2, -1);
        if (FTerminated)
            return;
        // An interrupted poll leaves both revents at zero, so the loop just polls again.
        if (ready < 0 && errno != EINTR)
            return;
        if (waits[0].revents & POLLIN) {
            uint64_t count = 0;
            // Reading resets the counter; left above zero it would make later polls return at
            // once.
            [[maybe_unused]] const ssize_t got = ::read(FWakeFd, &count, sizeof count);
        }
        // POLLERR counts too: the receive call fetches the pending socket error, which would
        // otherwise keep poll returning.
        if (!FDriven && (waits[1].revents & (POLLIN | POLLERR)))
            Drain();
    }
}

} // namespace talvo
