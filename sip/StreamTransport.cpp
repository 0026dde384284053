/*
 * Carries SIP messages over TCP or TLS connections, driven by callbacks of an event loop. Connect
 * and Accept make a connection; readiness leads through OnWritable or OnReadable to Connected, for
 * TLS on to Handshake, and received bytes then pass the connection's framer on their way to
 * FOnReceive. Outgoing text goes through Queue into Out and from there through Flush to the
 * socket, with TLS encrypting in memory before Out. A connection ends in Drop, which marks it
 * Gone, so code that has called a handler or Flush must test Gone before it goes on. Callbacks
 * posted to the loop hold a weak pointer to FAlive and do nothing after Close.
 */
#include "sip/StreamTransport.h"
#include "base/SipError.h"
#include "base/UdpSocket.h"
#include "sip/NetAddress.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvo {

namespace {

using TSteady = std::chrono::steady_clock;

// What one read takes from a socket at most; a flood on one connection leaves room for the
// loop's other work between reads.
constexpr size_t kReadSize = 16 * 1024;
constexpr std::chrono::milliseconds kListenPause{100};

std::string SystemReason(int error)
{
    switch (error) {
    case ECONNREFUSED:
        return "connection refused";
    case ECONNRESET:
    case EPIPE:
        return "connection closed";
    case ETIMEDOUT:
        return "connection timed out";
    default: {
        std::string text = std::strerror(error);
        if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
            text[0] = static_cast<char>(text[0] - 'A' + 'a');
        return text;
    }
    }
}

// The user's words for why a server's certificate was refused.
std::string VerifyReason(long result)
{
    switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "certificate has expired";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "name does not match";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "self-signed certificate";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "certificate is not trusted";
    default:
        return X509_verify_cert_error_string(result);
    }
}

bool IsIpLiteral(const std::string& name)
{
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

int LocalPortOf(int fd)
{
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || size != sizeof local ||
        local.sin_family != AF_INET)
        return 0;
    return ntohs(local.sin_port);
}

// Gives the outcome of a non-blocking connect, 0 when it succeeded. Reading SO_ERROR also clears
// it, so the first result has to be used: a second call would no longer show the error.
int PendingError(int fd)
{
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno;
    return error;
}

} // namespace

// One connection, shared by FConnections and the methods at work on it. State goes from Connecting
// to Up, for TLS by way of Handshaking; Accept sets it to Up at once. After Drop has set Gone, Fd
// is -1 and Ssl is null, but Id and Peer can still be read for the closing report.
struct TStreamTransport::TConnection {
    enum TState { Connecting, Handshaking, Up };

    int Id = 0;
    int Fd = -1;
    TTransportPeer Peer;
    bool Accepted = false;
    TState State = Connecting;
    bool Gone = false;
    // TLS: the session, and the memory buffers it reads the peer's bytes from and writes its own to.
    SSL* Ssl = nullptr;
    BIO* TlsIn = nullptr;
    BIO* TlsOut = nullptr;
    // TLS: what was sent before the handshake was over, still in the clear.
    std::string Early;
    // Bytes for the socket, from OutSent on.
    std::string Out;
    size_t OutSent = 0;
    TStreamFramer Framer;
    TSteady::time_point LastActivity = TSteady::now();
    bool WriteWatched = false;
    // 0 when no timer runs. One timer covers both the TCP connect and the TLS handshake.
    TEventLoop::TTimerId ConnectTimer = 0;

    // The amount held against kMaxQueued: bytes the socket has not taken plus clear text waiting
    // for the handshake. With 1000 bytes in Out, 400 of them sent, and 50 in Early it is 650.
    size_t Queued() const { return Out.size() - OutSent + Early.size(); }
};

TStreamTransport::TStreamTransport(TKind kind) : FKind(kind)
{
}

TStreamTransport::~TStreamTransport()
{
    Close();
}

// A negative port means no listener, only connections made by Connect; port 0 lets the system
// choose one, which LocalPort then tells. A TLS transport never listens. When a step of the
// listener setup throws, FLoop is still null and the transport counts as closed.
void TStreamTransport::Open(TEventLoop& loop, int port, TReceiveEvent onReceive)
{
    Close();
    if (FKind == Tcp && port >= 0) {
        if (port > 65535)
            throw ESipError("bind failed: port " + std::to_string(port) + " is not a TCP port (0 to 65535)");
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0)
            throw ESipError("WSASocket failed");
        // A listening port must come back at once after a restart, whatever connections of the
        // last run still linger; unlike UDP, TCP never lets two listeners share it this way.
        const int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || listen(s, 128) != 0) {
            // Saved first, since close may change errno.
            const int error = errno;
            close(s);
            throw ESipError("bind failed: TCP port " + std::to_string(port) + ": " + std::strerror(error));
        }
        FListener = s;
        loop.Watch(FListener, [this] { Accept(); });
    }
    FLoop = &loop;
    FOnReceive = std::move(onReceive);
    // A new object for each Open: callbacks left from an earlier one hold a weak pointer to the
    // old object and stay silent even when the transport is open again.
    FAlive = std::make_shared<int>(0);
}

// Ends all connections without calling FOnClosed, as Drop reports nothing. Drop and Unwatch need
// FLoop, so it is cleared last; a null FLoop makes a second call return at once.
void TStreamTransport::Close()
{
    if (!FLoop)
        return;
    while (!FConnections.empty()) {
        const TConnectionPtr c = FConnections.begin()->second; // Drop takes it out of the map
        Drop(c);
    }
    if (FListener >= 0) {
        FLoop->Unwatch(FListener);
        close(FListener);
        FListener = -1;
    }
    for (auto& [file, context] : FContexts)
        SSL_CTX_free(context);
    FContexts.clear();
    FAlive.reset();
    FLoop = nullptr;
}

int TStreamTransport::LocalPort() const
{
    return LocalPortOf(FListener);
}

TStreamTransport::TConnectionPtr TStreamTransport::Find(int connection) const
{
    const auto it = FConnections.find(connection);
    return it == FConnections.end() ? nullptr : it->second;
}

TStreamTransport::TConnectionPtr TStreamTransport::AddConnection(int fd, const TTransportPeer& peer, bool accepted)
{
    auto c = std::make_shared<TConnection>();
    c->Id = ++FLastId;
    c->Fd = fd;
    c->Peer = peer;
    // The stored peer names its own connection, so a handler that passes the peer it was given
    // back to Send answers on this very connection.
    c->Peer.Connection = c->Id;
    c->Accepted = accepted;
    // SIP messages are small and each one waits for an answer: no waiting to fill a segment.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    FConnections[c->Id] = c;
    return c;
}

void TStreamTransport::WatchConnection(const TConnectionPtr& c)
{
    FLoop->Watch(c->Fd, [this, id = c->Id] {
        // Held here: a handler may close the connection while its bytes are being read.
        if (const TConnectionPtr held = Find(id))
            OnReadable(held);
    });
}

void TStreamTransport::Accept()
{
    // A few per readiness; the rest are taken on the next turn of the loop.
    for (int i = 0; i < 16; ++i) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const int fd = accept4(FListener, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                PauseListening();
            return;
        }
        int accepted = 0;
        TConnectionPtr idlest;
        // Counted before the new connection is added: at the limit it takes the place of the
        // accepted one that has been idle longest, and the number does not grow. Connections made
        // by Connect are neither counted nor closed for this.
        for (const auto& [id, c] : FConnections)
            if (c->Accepted) {
                ++accepted;
                if (!idlest || c->LastActivity < idlest->LastActivity)
                    idlest = c;
            }
        if (accepted >= kMaxAccepted && idlest)
            Fail(idlest, "too many connections");
        TTransportPeer peer;
        FormatIpv4(from.sin_addr, peer.Host);
        peer.Port = ntohs(from.sin_port);
        const TConnectionPtr c = AddConnection(fd, peer, true);
        // accept returns connections whose TCP setup is over, and only a Tcp transport has a
        // listener, so there is nothing left to wait for.
        c->State = TConnection::Up;
        WatchConnection(c);
    }
}

void TStreamTransport::PauseListening()
{
    // Out of descriptors: the waiting connection stays readable, and taking it again at once
    // would spin. Listening resumes a little later, when some may have been closed.
    FLoop->Unwatch(FListener);
    FLoop->PostAfter(kListenPause, [this, alive = std::weak_ptr<int>(FAlive)] {
        if (alive.lock() && FListener >= 0)
            FLoop->Watch(FListener, [this] { Accept(); });
    });
}

// Returns an id without waiting for the connection: text can be queued on it at once and goes out
// when it is up. 0 means that nothing was started, because the transport is closed, the address
// does not fit or there was no socket. Later failures reach FOnClosed under the id.
int TStreamTransport::Connect(const TTransportPeer& to, const std::string& serverName, const std::string& caFile)
{
    if (!FLoop || !IsUnicastIPv4(to.Host) || to.Port <= 0 || to.Port > 65535)
        return 0;
    for (const auto& [id, c] : FConnections)
        if (c->Peer.Host == to.Host && c->Peer.Port == to.Port)
            return id;

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    const TConnectionPtr c = AddConnection(fd, to, false);
    const int id = c->Id;
    // Whatever goes wrong before the connection is under way is told once the caller is done.
    // Its socket is not watched meanwhile: one that never connected reads as hung up.
    const auto failLater = [this, id, alive = std::weak_ptr<int>(FAlive)](std::string reason) {
        FLoop->PostAfter(std::chrono::milliseconds(0), [this, id, alive, reason] {
            if (alive.lock())
                if (const TConnectionPtr held = Find(id))
                    Fail(held, reason);
        });
    };

    if (FKind == Tls) {
        std::string error;
        SSL_CTX* context = ContextFor(caFile, error);
        if (!context) {
            failLater(error);
            return id;
        }
        c->Ssl = SSL_new(context);
        c->TlsIn = BIO_new(BIO_s_mem());
        c->TlsOut = BIO_new(BIO_s_mem());
        // SSL_set_bio has not run yet, so the buffers have no other owner and are freed here;
        // BIO_free accepts null. Ssl, if it was made, is left for Drop to free.
        if (!c->Ssl || !c->TlsIn || !c->TlsOut) {
            BIO_free(c->TlsIn);
            BIO_free(c->TlsOut);
            c->TlsIn = c->TlsOut = nullptr;
            ERR_clear_error();
            failLater("TLS is not available");
            return id;
        }
        SSL_set_bio(c->Ssl, c->TlsIn, c->TlsOut);
        SSL_set_connect_state(c->Ssl);
        const std::string name = serverName.empty() ? to.Host : serverName;
        X509_VERIFY_PARAM* check = SSL_get0_param(c->Ssl);
        if (IsIpLiteral(name)) {
            X509_VERIFY_PARAM_set1_ip_asc(check, name.c_str());
        } else {
            // Only DNS names go in the server name indication.
            SSL_set_tlsext_host_name(c->Ssl, name.c_str());
            X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(check, name.c_str(), 0);
        }
    }

    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(to.Port));
    inet_pton(AF_INET, to.Host.c_str(), &remote.sin_addr);
    const bool done = connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
    // EINPROGRESS is the normal answer of a non-blocking socket; the outcome is then read in
    // OnWritable or OnReadable.
    if (!done && errno != EINPROGRESS) {
        failLater(SystemReason(errno));
        return id;
    }
    WatchConnection(c);
    if (!done)
        WantWritable(c, true);
    else
        Connected(c);
    // Connected may have finished or lost the connection already, and then no timer is needed. For
    // TLS the state can still be Handshaking here, so the same limit goes on to cover the
    // handshake.
    if (!c->Gone && c->State != TConnection::Up)
        c->ConnectTimer = FLoop->PostAfter(kConnectTimeout, [this, id, alive = std::weak_ptr<int>(FAlive)] {
            if (!alive.lock())
                return;
            if (const TConnectionPtr held = Find(id)) {
                // Cleared before Fail, so that Drop does not cancel a timer that has just fired.
                held->ConnectTimer = 0;
                Fail(held, "connection timed out");
            }
        });
    return id;
}

// Contexts are kept by file name until Close, so connections with the same file share one and its
// certificates are loaded once. A failure is not kept: the next Connect tries the file again.
SSL_CTX* TStreamTransport::ContextFor(const std::string& caFile, std::string& error)
{
    if (const auto it = FContexts.find(caFile); it != FContexts.end())
        return it->second;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        ERR_clear_error();
        error = "TLS is not available";
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const bool loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(context) == 1
                                       : SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) == 1;
    if (!loaded) {
        ERR_clear_error();
        SSL_CTX_free(context);
        error = caFile.empty() ? "cannot read the system's trusted certificates" : "cannot read certificate file " + caFile;
        return nullptr;
    }
    FContexts[caFile] = context;
    return context;
}

void TStreamTransport::Connected(const TConnectionPtr& c)
{
    if (FKind == Tls) {
        c->State = TConnection::Handshaking;
        Handshake(c);
        return;
    }
    c->State = TConnection::Up;
    if (c->ConnectTimer) {
        FLoop->Cancel(c->ConnectTimer);
        c->ConnectTimer = 0;
    }
    // Needed even when nothing was queued: with Out empty, Flush takes off the write watch that
    // Connect set, which would otherwise keep firing on an idle socket.
    Flush(c);
}

// Takes the handshake as far as the bytes in TlsIn allow. WANT_READ is the normal result while the
// server's answer is still to come; ReadTls calls again when more bytes are there.
void TStreamTransport::Handshake(const TConnectionPtr& c)
{
    const int result = SSL_do_handshake(c->Ssl);
    if (result == 1) {
        c->State = TConnection::Up;
        if (c->ConnectTimer) {
            FLoop->Cancel(c->ConnectTimer);
            c->ConnectTimer = 0;
        }
        if (!c->Early.empty()) {
            const std::string early = std::move(c->Early);
            c->Early.clear();
            SSL_write(c->Ssl, early.data(), static_cast<int>(early.size()));
        }
        TakeTlsOutput(c);
        Flush(c);
        return;
    }
    const int error = SSL_get_error(c->Ssl, result);
    // The alert that tells the server why goes out before the socket closes.
    TakeTlsOutput(c);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        Flush(c);
        return;
    }
    const long verified = SSL_get_verify_result(c->Ssl);
    std::string reason;
    if (verified != X509_V_OK) {
        reason = VerifyReason(verified);
    } else {
        const unsigned long code = ERR_peek_last_error();
        const char* why = code ? ERR_reason_error_string(code) : nullptr;
        reason = why ? std::string("TLS handshake failed: ") + why : "TLS handshake failed";
    }
    // OpenSSL's error queue belongs to the thread, not to one connection. What stayed in it could
    // make SSL_get_error misjudge the next call on another connection.
    ERR_clear_error();
    // The alert is in Out by now, and Drop still offers it to the socket because the state is
    // Handshaking, not Connecting.
    Fail(c, reason);
}

void TStreamTransport::OnReadable(const TConnectionPtr& c)
{
    // Readability may be reported before writability, so the connect may have to be finished here.
    if (c->State == TConnection::Connecting) {
        if (const int error = PendingError(c->Fd)) {
            Fail(c, SystemReason(error));
            return;
        }
        Connected(c);
        if (c->Gone)
            return;
    }
    if (FKind == Tls)
        ReadTls(c);
    else
        ReadTcp(c);
}

void TStreamTransport::ReadTcp(const TConnectionPtr& c)
{
    const std::span<char> space = c->Framer.Space(kReadSize);
    const ssize_t n = recv(c->Fd, space.data(), space.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        Fail(c, n == 0 ? "connection closed" : SystemReason(errno));
        return;
    }
    c->Framer.Commit(static_cast<size_t>(n));
    c->LastActivity = TSteady::now();
    // Has to be the last step, since a handler may have closed the connection by the time Deliver
    // returns.
    Deliver(c);
}

void TStreamTransport::ReadTls(const TConnectionPtr& c)
{
    char bytes[kReadSize];
    const ssize_t n = recv(c->Fd, bytes, sizeof bytes, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        Fail(c, n == 0 ? "connection closed" : SystemReason(errno));
        return;
    }
    c->LastActivity = TSteady::now();
    BIO_write(c->TlsIn, bytes, static_cast<int>(n));
    // The end of the handshake and the first message can arrive in one read, so a finished
    // handshake goes straight on to the loop below. No further event might come for bytes already
    // taken from the socket.
    if (c->State == TConnection::Handshaking) {
        Handshake(c);
        if (c->Gone || c->State != TConnection::Up)
            return;
    }
    // Everything the records hold now: the socket will not wake us for what OpenSSL keeps.
    for (;;) {
        const std::span<char> space = c->Framer.Space(kReadSize);
        const int got = SSL_read(c->Ssl, space.data(), static_cast<int>(space.size()));
        if (got > 0) {
            c->Framer.Commit(static_cast<size_t>(got));
            // False means the connection is gone and its Ssl freed, so the loop must not touch it
            // again.
            if (!Deliver(c))
                return;
            continue;
        }
        const int error = SSL_get_error(c->Ssl, got);
        ERR_clear_error();
        // An empty memory buffer gives WANT_READ, the usual way out of the loop. Other results,
        // the peer's close notice among them, end the connection.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            break;
        Fail(c, "connection closed");
        return;
    }
    // Reading may have produced records of our own (a key update's answer).
    TakeTlsOutput(c);
    Flush(c);
}

// Hands on each whole message the framer holds and returns false once the connection is gone. The
// text points into the framer's buffer, which the next read may move or overwrite, so a handler
// that needs it later must copy it.
bool TStreamTransport::Deliver(const TConnectionPtr& c)
{
    for (;;) {
        std::string_view message;
        switch (c->Framer.Next(message)) {
        case TStreamFramer::TResult::NeedMore:
            return true;
        case TStreamFramer::TResult::Ping:
            Queue(c, "\r\n");
            break;
        case TStreamFramer::TResult::Error:
            Fail(c, c->Framer.ErrorText());
            return false;
        case TStreamFramer::TResult::Message:
            if (FOnReceive)
                FOnReceive(c->Peer, message);
            break;
        }
        // The handler may have closed the connection, or sending the answer to a ping may have
        // failed in Flush.
        if (c->Gone)
            return false;
    }
}

bool TStreamTransport::Send(const TTransportPeer& to, std::string_view text)
{
    if (!FLoop)
        return false;
    if (to.Connection != 0) {
        const TConnectionPtr c = Find(to.Connection);
        return c && Queue(c, text);
    }
    if (to.Host.empty() || to.Host == "0.0.0.0")
        return false;
    in_addr address{};
    if (inet_pton(AF_INET, to.Host.c_str(), &address) != 1)
        throw ESipError("IP address is incorrect");
    const TConnectionPtr c = Find(Connect(to));
    return c && Queue(c, text);
}

bool TStreamTransport::SendKeepAlive(int connection)
{
    const TConnectionPtr c = Find(connection);
    return c && Queue(c, "\r\n\r\n");
}

// Takes the whole text or none of it, so the limit never cuts a message. True means accepted, not
// delivered: a failure found while sending is told later through FOnClosed.
bool TStreamTransport::Queue(const TConnectionPtr& c, std::string_view text)
{
    if (c->Gone || c->Queued() + text.size() > kMaxQueued)
        return false;
    if (text.empty())
        return true;
    c->LastActivity = TSteady::now();
    if (FKind == Tls) {
        if (c->State != TConnection::Up) {
            c->Early.append(text);
            return true;
        }
        // Into memory: it takes all of it.
        if (SSL_write(c->Ssl, text.data(), static_cast<int>(text.size())) <= 0) {
            ERR_clear_error();
            return false;
        }
        TakeTlsOutput(c);
    } else {
        c->Out.append(text);
    }
    Flush(c);
    return true;
}

void TStreamTransport::TakeTlsOutput(const TConnectionPtr& c)
{
    const size_t pending = BIO_ctrl_pending(c->TlsOut);
    if (pending == 0)
        return;
    const size_t at = c->Out.size();
    c->Out.resize(at + pending);
    const int n = BIO_read(c->TlsOut, c->Out.data() + at, static_cast<int>(pending));
    c->Out.resize(at + static_cast<size_t>(n > 0 ? n : 0));
}

void TStreamTransport::Flush(const TConnectionPtr& c)
{
    if (c->Gone || c->State == TConnection::Connecting)
        return;
    while (c->OutSent < c->Out.size()) {
        const ssize_t n = send(c->Fd, c->Out.data() + c->OutSent, c->Out.size() - c->OutSent, MSG_NOSIGNAL);
        if (n > 0) {
            c->OutSent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        // Told after the caller's send is done, not in the middle of it.
        const int error = n < 0 ? errno : EPIPE;
        Drop(c);
        // The callback holds c itself, because Drop has taken it out of the map and Find could no
        // longer give its Id and Peer.
        FLoop->PostAfter(std::chrono::milliseconds(0),
                         [this, c, error, alive = std::weak_ptr<int>(FAlive)] {
                             if (alive.lock() && FOnClosed)
                                 FOnClosed(c->Id, c->Peer, SystemReason(error));
                         });
        return;
    }
    if (c->OutSent == c->Out.size()) {
        c->Out.clear();
        c->OutSent = 0;
        WantWritable(c, false);
        return;
    }
    // Cutting off the sent part only past the half means that fewer bytes move than are freed: of
    // 10000 bytes with 6000 sent, 4000 move; with 4000 sent, nothing moves yet.
    if (c->OutSent > c->Out.size() / 2) {
        c->Out.erase(0, c->OutSent);
        c->OutSent = 0;
    }
    WantWritable(c, true);
}

void TStreamTransport::WantWritable(const TConnectionPtr& c, bool wanted)
{
    if (c->Gone || c->WriteWatched == wanted)
        return;
    c->WriteWatched = wanted;
    if (!wanted) {
        FLoop->UnwatchWritable(c->Fd);
        return;
    }
    FLoop->WatchWritable(c->Fd, [this, id = c->Id] {
        if (const TConnectionPtr held = Find(id))
            OnWritable(held);
    });
}

void TStreamTransport::OnWritable(const TConnectionPtr& c)
{
    if (c->State != TConnection::Connecting) {
        Flush(c);
        return;
    }
    // The connect is over, one way or the other; Connected and Flush drop the watch once
    // nothing waits.
    if (const int error = PendingError(c->Fd))
        Fail(c, SystemReason(error));
    else
        Connected(c);
}

int TStreamTransport::ConnectionLocalPort(int connection) const
{
    const TConnectionPtr c = Find(connection);
    return c ? LocalPortOf(c->Fd) : 0;
}

void TStreamTransport::CloseConnection(int connection)
{
    // Goes to Drop and not to Fail, so FOnClosed is not called for a close the caller asked for.
    if (const TConnectionPtr c = Find(connection))
        Drop(c);
}

void TStreamTransport::Fail(const TConnectionPtr& c, const std::string& reason)
{
    if (c->Gone)
        return;
    // Dropped before the report, so a handler that calls Connect for the same peer gets a new
    // connection and not this one. The Gone test above keeps the report from being made twice.
    Drop(c);
    if (FOnClosed)
        FOnClosed(c->Id, c->Peer, reason);
}

void TStreamTransport::Drop(const TConnectionPtr& c)
{
    if (c->Gone)
        return;
    c->Gone = true;
    FConnections.erase(c->Id);
    // The watches go before the socket is closed: afterwards the system may give the same
    // descriptor number to a new socket, and a late Unwatch would hit that one.
    FLoop->Unwatch(c->Fd);
    if (c->WriteWatched)
        FLoop->UnwatchWritable(c->Fd);
    c->WriteWatched = false;
    if (c->ConnectTimer)
        FLoop->Cancel(c->ConnectTimer);
    c->ConnectTimer = 0;
    if (c->Ssl) {
        // A TLS peer is told the end is meant, not a cut.
        if (c->State == TConnection::Up && SSL_shutdown(c->Ssl) >= 0)
            TakeTlsOutput(c);
        ERR_clear_error();
        // Comes after TakeTlsOutput, which still reads the closing notice from a buffer that is
        // freed here.
        SSL_free(c->Ssl); // and its two buffers
        c->Ssl = nullptr;
        c->TlsIn = c->TlsOut = nullptr;
    }
    // What the socket takes at once of what was still waiting; a closing side waits for nothing.
    if (c->State != TConnection::Connecting && c->OutSent < c->Out.size()) {
        [[maybe_unused]] const ssize_t ignored =
            send(c->Fd, c->Out.data() + c->OutSent, c->Out.size() - c->OutSent, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close(c->Fd);
    c->Fd = -1;
    c->Out.clear();
    c->Out.shrink_to_fit();
}

} // namespace talvo
