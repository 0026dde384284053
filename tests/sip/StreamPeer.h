#pragma once
// The far end of the engine's stream tests: a TCP listening socket on 127.0.0.1 that plays the
// registrar or proxy, and connections (accepted ones, or ones a test opens to the engine) that
// read whole SIP messages by Content-Length and count the keep-alive pings between them.
#include "ScriptedPeer.h"
#include "TestCertificates.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace talvo::test {

inline sockaddr_in LoopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Bytes in and out of one connection. Subclasses (TLS) change only how bytes move.
class TStreamConnection {
public:
    explicit TStreamConnection(int fd) : FFd(fd) {}
    virtual ~TStreamConnection()
    {
        if (FFd >= 0)
            close(FFd);
    }
    TStreamConnection(const TStreamConnection&) = delete;
    TStreamConnection& operator=(const TStreamConnection&) = delete;

    // A connection of ours to the engine's TCP port.
    static std::unique_ptr<TStreamConnection> ConnectTo(int port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = LoopbackAddress(port);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        return std::make_unique<TStreamConnection>(fd);
    }

    // The port of the other end (the engine's side of the connection).
    int RemotePort() const
    {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        getpeername(FFd, reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }

    void Send(const std::string& text) { ASSERT_TRUE(Write(text)) << "send failed"; }

    // The next whole message, keep-alive pings aside (they are counted); empty when none came
    // within the patience or the other side closed.
    std::string ReceiveSip(int timeoutMs = kPatienceMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (FReceived.starts_with("\r\n")) {
                const bool ping = FReceived.starts_with("\r\n\r\n");
                FReceived.erase(0, ping ? 4 : 2);
                FPings += ping;
            }
            if (std::string message = TakeMessage(); !message.empty())
                return message;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count())))
                return std::string();
        }
    }
    // True once a keep-alive ping has come (more than Seen of them in all).
    bool WaitForPing(int seen)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (FPings <= seen) {
            while (FReceived.starts_with("\r\n\r\n")) {
                FReceived.erase(0, 4);
                ++FPings;
            }
            if (FPings > seen)
                break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }
    int Pings() const { return FPings; }
    // True once the other side has closed.
    bool WaitForClose()
    {
        while (ReadSome(kPatienceMs)) {
        }
        return FClosed;
    }
    // Ends the connection at once, as a server that goes away does.
    void Close()
    {
        if (FFd >= 0)
            close(FFd);
        FFd = -1;
    }

protected:
    // Moves bytes; false when the connection failed.
    virtual bool Write(const std::string& text)
    {
        return send(FFd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Appends what arrived to Out: > 0 bytes, 0 when closed, < 0 when nothing (yet).
    virtual ssize_t Read(std::string& out)
    {
        char buffer[65536];
        const ssize_t n = recv(FFd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? -1 : n;
    }
    int FFd = -1;

private:
    bool ReadSome(int timeoutMs)
    {
        if (FFd < 0 || FClosed)
            return false;
        pollfd ready{FFd, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) <= 0)
            return false;
        const ssize_t n = Read(FReceived);
        if (n == 0)
            FClosed = true;
        return n != 0;
    }
    // One whole message off the front of what arrived; empty while it is not all there.
    std::string TakeMessage()
    {
        const size_t end = FReceived.find("\r\n\r\n");
        if (end == std::string::npos)
            return std::string();
        const std::string length = LineAfter(FReceived.substr(0, end + 2), "Content-Length: ");
        const size_t total = end + 4 + static_cast<size_t>(length.empty() ? 0 : std::stoi(length));
        if (FReceived.size() < total)
            return std::string();
        std::string message = FReceived.substr(0, total);
        FReceived.erase(0, total);
        return message;
    }

    std::string FReceived;
    int FPings = 0;
    bool FClosed = false;
};

// A listening TCP socket on 127.0.0.1, on a free port: the server of a stream account.
class TStreamServer {
public:
    TStreamServer()
    {
        FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = LoopbackAddress(0);
        if (FSocket < 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(FSocket, 8) != 0)
            throw std::runtime_error("server socket");
        socklen_t size = sizeof address;
        getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &size);
        FPort = ntohs(address.sin_port);
    }
    virtual ~TStreamServer() { close(FSocket); }
    TStreamServer(const TStreamServer&) = delete;
    TStreamServer& operator=(const TStreamServer&) = delete;

    int Port() const { return FPort; }

    // The next connection the engine opens; null when none came within TimeoutMs.
    std::unique_ptr<TStreamConnection> Accept(int timeoutMs = kPatienceMs)
    {
        pollfd ready{FSocket, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) <= 0)
            return nullptr;
        const int fd = accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
        return fd < 0 ? nullptr : Wrap(fd);
    }

protected:
    virtual std::unique_ptr<TStreamConnection> Wrap(int fd) { return std::make_unique<TStreamConnection>(fd); }

private:
    int FSocket = -1;
    int FPort = 0;
};

// One end of a TLS connection, the server's: shaken hands with blocking calls on the test's
// thread while the engine's loop does the client's part.
class TTlsConnection : public TStreamConnection {
public:
    TTlsConnection(int fd, SSL_CTX* context) : TStreamConnection(fd), FSsl(SSL_new(context))
    {
        const timeval patience{kPatienceMs / 1000, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        SSL_set_fd(FSsl, fd);
        FUp = SSL_accept(FSsl) == 1;
    }
    ~TTlsConnection() override { SSL_free(FSsl); }
    // The handshake went through (the client took our certificate).
    bool Up() const { return FUp; }

protected:
    bool Write(const std::string& text) override
    {
        return SSL_write(FSsl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
    }
    ssize_t Read(std::string& out) override
    {
        char buffer[65536];
        const int n = SSL_read(FSsl, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            return n;
        }
        return SSL_get_error(FSsl, n) == SSL_ERROR_WANT_READ ? -1 : 0;
    }

private:
    SSL* FSsl;
    bool FUp = false;
};

// A TLS server on 127.0.0.1 showing Identity's certificate.
class TTlsStreamServer : public TStreamServer {
public:
    explicit TTlsStreamServer(const TTestIdentity& identity) : FContext(SSL_CTX_new(TLS_server_method()))
    {
        SSL_CTX_use_certificate(FContext, identity.Certificate.get());
        SSL_CTX_use_PrivateKey(FContext, identity.Key.get());
    }
    ~TTlsStreamServer() override { SSL_CTX_free(FContext); }

protected:
    std::unique_ptr<TStreamConnection> Wrap(int fd) override { return std::make_unique<TTlsConnection>(fd, FContext); }

private:
    SSL_CTX* FContext;
};

} // namespace talvo::test
