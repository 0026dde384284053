#pragma once
#include "base/EventLoop.h"
#include "sip/StreamFramer.h"
#include "sip/Transport.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace talvo {

// SIP over TCP or TLS: connections we open to servers and, for TCP, those peers open to our
// listening port, all on the owner's event loop with non-blocking sockets. A connection is
// reused for everything sent to its peer's address, whichever side opened it; what is sent
// while it is still connecting (or, for TLS, shaking hands) waits in its queue, as does
// whatever the socket does not take at once. A connection is watched for writing only while it
// connects or has bytes the socket has not taken: an idle one costs the loop nothing.
//
// TLS (OpenSSL, 1.2 and later) runs over memory buffers: the transport alone reads and writes
// the socket, so that a peer that resets cannot raise SIGPIPE and the queue is the same for
// both kinds. The server's chain is checked against CaFile or the system's trust store, and
// its certificate against the expected name or address. There is no TLS listening side: we
// have no certificate of our own to show.
//
// Every call is made on the loop given to Open, as are the events.
class TStreamTransport : public ITransport {
public:
    enum TKind { Tcp, Tls };

    // A connection failed or closed (whichever side opened it); Reason is for the user:
    // "connection refused", "connection closed", "certificate has expired", "name does not
    // match", "self-signed certificate", "certificate is not trusted"...
    using TConnectionEvent = std::function<void(int connection, const TTransportPeer& peer, const std::string& reason)>;

    // Connections peers may hold open to our listening port; past it the one idle longest goes.
    static constexpr int kMaxAccepted = 64;
    // Bytes waiting to go out on one connection; a send past it fails.
    static constexpr size_t kMaxQueued = 4 * 1024 * 1024;
    // A connection (with its TLS handshake) that has not come up by then is given up.
    static constexpr std::chrono::seconds kConnectTimeout{30};

    explicit TStreamTransport(TKind kind);
    ~TStreamTransport() override;
    TStreamTransport(const TStreamTransport&) = delete;
    TStreamTransport& operator=(const TStreamTransport&) = delete;

    // Port -1: no listening socket (a client only); TLS never listens, whatever Port.
    void Open(TEventLoop& loop, int port, TReceiveEvent onReceive) override;
    void Close() override;
    bool IsOpen() const override { return FLoop != nullptr; }
    // The listening port, 0 without one.
    int LocalPort() const override;
    std::string_view Name() const override { return FKind == Tls ? "TLS" : "TCP"; }
    bool IsReliable() const override { return true; }
    // On To.Connection when given (false when it is gone), else on the connection to
    // To.Host:To.Port, opened when there is none.
    bool Send(const TTransportPeer& to, std::string_view text) override;

    void SetConnectionEvent(TConnectionEvent onClosed) { FOnClosed = std::move(onClosed); }
    // The open connection to To.Host:To.Port, or a new one being opened; its id (> 0), or 0
    // when To is not an address (or the transport is closed). For TLS, ServerName (a DNS name
    // or an IP literal; empty: To.Host) is what the certificate must name, CaFile (PEM; empty:
    // the system's trust store) the authorities trusted.
    int Connect(const TTransportPeer& to, const std::string& serverName = {}, const std::string& caFile = {});
    // The local port of a connection, 0 if unknown.
    int ConnectionLocalPort(int connection) const;
    // Sends a keep-alive ping (CRLF CRLF); false when the connection is gone.
    bool SendKeepAlive(int connection);
    // Closes a connection without an event.
    void CloseConnection(int connection);
    // The connections open or being opened (for tests and the log).
    int ConnectionCount() const { return static_cast<int>(FConnections.size()); }

private:
    struct TConnection;
    using TConnectionPtr = std::shared_ptr<TConnection>;

    TConnectionPtr Find(int connection) const;
    TConnectionPtr AddConnection(int fd, const TTransportPeer& peer, bool accepted);
    void WatchConnection(const TConnectionPtr& c);
    void Accept();
    void PauseListening();
    void OnReadable(const TConnectionPtr& c);
    void ReadTcp(const TConnectionPtr& c);
    void ReadTls(const TConnectionPtr& c);
    // Hands out what the framer has whole; false when the connection went meanwhile.
    bool Deliver(const TConnectionPtr& c);
    void Connected(const TConnectionPtr& c);
    void Handshake(const TConnectionPtr& c);
    // Queues Text on C (encrypted for TLS once it is up) and writes what the socket takes.
    bool Queue(const TConnectionPtr& c, std::string_view text);
    void TakeTlsOutput(const TConnectionPtr& c);
    void Flush(const TConnectionPtr& c);
    // Watches C's socket for writing while Wanted (it connects, or has bytes waiting), not otherwise.
    void WantWritable(const TConnectionPtr& c, bool wanted);
    void OnWritable(const TConnectionPtr& c);
    void Fail(const TConnectionPtr& c, const std::string& reason);
    void Drop(const TConnectionPtr& c);
    SSL_CTX* ContextFor(const std::string& caFile, std::string& error);

    const TKind FKind;
    TEventLoop* FLoop = nullptr;
    int FListener = -1;
    TReceiveEvent FOnReceive;
    TConnectionEvent FOnClosed;
    std::map<int, TConnectionPtr> FConnections;
    int FLastId = 0;
    // One TLS context per trusted-authority file ("" for the system's store).
    std::map<std::string, SSL_CTX*> FContexts;
    // Alive while open: what was put off to a later turn of the loop does nothing once it is gone.
    std::shared_ptr<int> FAlive;
};

} // namespace talvo
