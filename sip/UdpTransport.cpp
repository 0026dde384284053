/*
 * Carries messages as datagrams between one socket and the event loop. Open binds the socket and
 * has the loop call ReadOne, which passes a datagram and its sender to the callback. Send uses
 * that same socket, and a negative FSocket means closed.
 */
#include "sip/UdpTransport.h"
#include "base/EventLoop.h"
#include "base/UdpSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvo {

TUdpTransport::~TUdpTransport()
{
    Close();
}

void TUdpTransport::Open(TEventLoop& loop, int port, TReceiveEvent onReceive)
{
    Close();
    // If this raises, FSocket is still -1 from Close, so the transport stays closed.
    FSocket = CreateUdpSocket(port);
    FLoop = &loop;
    FOnReceive = std::move(onReceive);
    FBuffer.resize(TUdpSocket::kBufferSize);
    FLoop->Watch(FSocket, [this] { ReadOne(); });
}

void TUdpTransport::Close()
{
    if (FSocket < 0)
        return;
    // Unwatch comes before close, as the system may give the freed number to another descriptor at
    // once.
    if (FLoop)
        FLoop->Unwatch(FSocket);
    close(FSocket);
    FSocket = -1;
}

int TUdpTransport::LocalPort() const
{
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (FSocket < 0 || getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        size != sizeof local || local.sin_family != AF_INET)
        return 0;
    return ntohs(local.sin_port);
}

bool TUdpTransport::Send(const TTransportPeer& to, std::string_view text)
{
    return SendDatagram(FSocket, text.data(), static_cast<int>(text.size()), to.Host, to.Port);
}

void TUdpTransport::ReadOne()
{
    int len = 0;
    sockaddr_in from{};
    if (!ReceiveDatagram(FSocket, FBuffer.data(), static_cast<int>(FBuffer.size()), len, &from) || len <= 0)
        return;
    FFrom.Host.clear();
    FFrom.Port = 0;
    if (from.sin_family == AF_INET) {
        FormatIpv4(from.sin_addr, FFrom.Host);
        FFrom.Port = ntohs(from.sin_port);
    }
    // The view points into FBuffer, which the next datagram overwrites.
    if (FOnReceive)
        FOnReceive(FFrom, std::string_view(FBuffer.data(), static_cast<size_t>(len)));
}

} // namespace talvo
