#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace talvo {

class TEventLoop;

// Where a message came from, and where one goes: the peer's address and port, and for a
// stream transport the connection it came on or is to leave by (0: none, which a datagram
// transport always has; a stream transport then connects, or reuses one to Host:Port).
struct TTransportPeer {
    std::string Host;
    int Port = 0;
    int Connection = 0;
};

// What carries SIP messages for the engine: UDP today, streams (TCP, TLS) beside it. A
// transport lives on the engine's event loop: it watches its own descriptors there (a stream
// transport adds and drops connections as they come and go), and every call on it is made on
// that loop.
class ITransport {
public:
    // One whole message as it arrived from From: a datagram, or for a stream what the
    // transport framed out of the bytes (by Content-Length), however they were split.
    using TReceiveEvent = std::function<void(const TTransportPeer& from, std::string_view message)>;

    virtual ~ITransport() = default;
    // Binds local Port (0: any free one) and starts watching on Loop; OnReceive runs there.
    // Raises ESipError ("bind failed: ...") and stays closed when it cannot.
    virtual void Open(TEventLoop& loop, int port, TReceiveEvent onReceive) = 0;
    // Stops watching and closes every descriptor; nothing when closed.
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // The local port bound, 0 when closed.
    virtual int LocalPort() const = 0;
    // The name a Via gives it: "UDP", "TCP", "TLS".
    virtual std::string_view Name() const = 0;
    // True when the transport itself delivers or fails (a stream): our requests are then not
    // repeated, only timed.
    virtual bool IsReliable() const = 0;
    // Sends Text to To. False when nothing was sent (closed, no such host); raises ESipError
    // for an address that is not one ("IP address is incorrect") or a failing send.
    virtual bool Send(const TTransportPeer& to, std::string_view text) = 0;
};

} // namespace talvo
