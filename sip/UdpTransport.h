#pragma once
#include "sip/Transport.h"

#include <string>
#include <vector>

namespace talvo {

// SIP over UDP: one socket, one message per datagram. Reads one datagram per readiness of the
// socket, so that a flood on it leaves room for the loop's other work between datagrams.
class TUdpTransport : public ITransport {
public:
    TUdpTransport() = default;
    ~TUdpTransport() override;
    TUdpTransport(const TUdpTransport&) = delete;
    TUdpTransport& operator=(const TUdpTransport&) = delete;

    void Open(TEventLoop& loop, int port, TReceiveEvent onReceive) override;
    void Close() override;
    bool IsOpen() const override { return FSocket >= 0; }
    int LocalPort() const override;
    std::string_view Name() const override { return "UDP"; }
    bool IsReliable() const override { return false; }
    bool Send(const TTransportPeer& to, std::string_view text) override;

private:
    void ReadOne();

    TEventLoop* FLoop = nullptr;
    int FSocket = -1;
    TReceiveEvent FOnReceive;
    // Room for the largest datagram, kept for the transport's life; the source address is
    // written into the same string each time, so receiving allocates nothing.
    std::vector<char> FBuffer;
    TTransportPeer FFrom;
};

} // namespace talvo
