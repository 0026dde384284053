#include "sip/StreamTransport.h"
#include "base/EventLoop.h"
#include "base/SipError.h"
#include "ScriptedPeer.h"
#include "StreamPeer.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace talvo::test {
namespace {

// One end of a plain TCP connection on 127.0.0.1, as a peer or server would hold it.
class TTcpPeer {
public:
    // A peer with descriptor -1 is the empty one: the destructor skips it, and tests recognise it
    // by a negative Fd().
    explicit TTcpPeer(int fd = -1) : FFd(fd) {}
    ~TTcpPeer()
    {
        if (FFd >= 0)
            close(FFd);
    }
    // Leaves -1 behind in the source so that the descriptor is closed once, by the new owner.
    // Growing a vector of peers and returning a peer by value both depend on this.
    TTcpPeer(TTcpPeer&& other) noexcept : FFd(std::exchange(other.FFd, -1)), FReceived(std::move(other.FReceived)) {}
    TTcpPeer& operator=(TTcpPeer&&) = delete;

    static TTcpPeer ConnectTo(int port)
    {
        TTcpPeer peer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in to = LoopbackAddress(port);
        // Succeeds as soon as the kernel has completed the connection, which can be before the
        // transport has accepted it. Tests that count connections therefore wait on the loop for
        // the number they expect.
        EXPECT_EQ(connect(peer.FFd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
        return peer;
    }
    int Fd() const { return FFd; }
    // Both port getters share PortOf, which takes the socket call to make as a function pointer;
    // getsockname and getpeername have the same signature. A failed call gives port 0.
    int LocalPort() const { return PortOf(getsockname); }
    int RemotePort() const { return PortOf(getpeername); }
    void Send(const std::string& text)
    {
        ASSERT_EQ(send(FFd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // Reads until Size bytes have come (or the patience runs out, or the other side closed) and
    // takes them.
    std::string Receive(size_t size)
    {
        // The patience applies to each read, not to the whole call, so a slow but steady sender is
        // not cut off. On a timeout or a close the result is shorter than asked for, which the
        // callers' comparisons then report. Bytes beyond the size stay in FReceived for the next
        // call.
        while (FReceived.size() < size && ReadSome()) {
        }
        const std::string taken = FReceived.substr(0, size);
        FReceived.erase(0, taken.size());
        return taken;
    }
    // True once the other side has closed (everything it sent before is kept).
    bool WaitForClose()
    {
        // The loop also ends when the patience runs out, so the flag, not the end of the loop,
        // says whether the other side closed.
        while (ReadSome()) {
        }
        return FClosed;
    }

private:
    bool ReadSome()
    {
        // The closed flag is tested first: a closed socket polls as readable at once, and reading
        // it again would bring nothing new.
        pollfd ready{FFd, POLLIN, 0};
        if (FClosed || poll(&ready, 1, kPatienceMs) <= 0)
            return false;
        char bytes[65536];
        const ssize_t n = recv(FFd, bytes, sizeof bytes, 0);
        // A receive error, such as a connection reset, counts as closed just like an orderly end
        // of the stream.
        if (n <= 0) {
            FClosed = true;
            return false;
        }
        FReceived.append(bytes, static_cast<size_t>(n));
        return true;
    }
    int PortOf(int (*name)(int, sockaddr*, socklen_t*)) const
    {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        return name(FFd, reinterpret_cast<sockaddr*>(&address), &size) == 0 ? ntohs(address.sin_port) : 0;
    }

    int FFd = -1;
    std::string FReceived;
    bool FClosed = false;
};

// A listening socket on 127.0.0.1, standing for a server.
class TTcpServer {
public:
    TTcpServer()
    {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel pick a free port; getsockname below then tells which one it was.
        // Tests running side by side thus do not compete for a fixed number.
        const sockaddr_in local = LoopbackAddress(0);
        EXPECT_EQ(bind(FFd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        EXPECT_EQ(listen(FFd, 16), 0);
        sockaddr_in bound{};
        socklen_t size = sizeof bound;
        getsockname(FFd, reinterpret_cast<sockaddr*>(&bound), &size);
        FPort = ntohs(bound.sin_port);
    }
    ~TTcpServer() { close(FFd); }
    int Port() const { return FPort; }
    // The next connection made to it; an empty peer when none came in time.
    TTcpPeer Accept()
    {
        pollfd ready{FFd, POLLIN, 0};
        if (poll(&ready, 1, kPatienceMs) <= 0)
            return TTcpPeer();
        // If accept4 fails, its -1 becomes an empty peer, the same result as a timeout.
        return TTcpPeer(accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC));
    }
    // True when a connection is waiting to be accepted.
    bool HasWaiting()
    {
        pollfd ready{FFd, POLLIN, 0};
        // A timeout of zero only looks and does not wait. A false answer proves something only
        // after another step has shown that the transport is done connecting.
        return poll(&ready, 1, 0) > 0;
    }

private:
    int FFd = -1;
    int FPort = 0;
};

// A TLS server on 127.0.0.1 showing a given certificate (with the chain after it), worked from
// the test's thread with blocking calls while the transport's loop does the client's part.
class TTlsServer {
public:
    // MaxVersion, when given, is the newest protocol it speaks (older ones allowed too).
    TTlsServer(const TTestIdentity& identity, const std::vector<X509*>& chain = {}, int maxVersion = 0)
    {
        FContext = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(FContext, identity.Certificate.get());
        SSL_CTX_use_PrivateKey(FContext, identity.Key.get());
        for (X509* extra : chain) {
            // The context takes over the reference passed to SSL_CTX_add_extra_chain_cert, while
            // the identity keeps its own. Without the extra reference the certificate would be
            // freed twice. The two SSL_CTX_use calls above need none, as they take their own.
            X509_up_ref(extra);
            SSL_CTX_add_extra_chain_cert(FContext, extra);
        }
        if (maxVersion) {
            // Current OpenSSL refuses TLS 1.1 and older at its default security level, so the
            // level goes down before the range of versions is widened. The handshake then fails
            // because of the client's demands and not because of the server's own settings.
            SSL_CTX_set_security_level(FContext, 0);
            SSL_CTX_set_min_proto_version(FContext, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(FContext, maxVersion);
        }
    }
    ~TTlsServer()
    {
        // Without an accepted connection there is no session to free. The socket outlives the
        // session: SSL_set_fd does not hand over ownership, and FPeer closes it after this body
        // has run.
        if (FSsl)
            SSL_free(FSsl);
        SSL_CTX_free(FContext);
    }
    int Port() const { return FListener.Port(); }
    // Takes the next connection and shakes hands on it; true when that went through.
    bool Accept()
    {
        FPeer = std::make_unique<TTcpPeer>(FListener.Accept());
        if (FPeer->Fd() < 0)
            return false;
        // Splits the patience into seconds and microseconds: 2500 ms would become 2 s and 500000
        // us. With these timeouts a client that falls silent makes the blocking handshake or read
        // fail instead of hanging the test.
        const timeval patience{kPatienceMs / 1000, (kPatienceMs % 1000) * 1000};
        setsockopt(FPeer->Fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        setsockopt(FPeer->Fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        FSsl = SSL_new(FContext);
        SSL_set_fd(FSsl, FPeer->Fd());
        return SSL_accept(FSsl) == 1;
    }
    // The name the client asked for (server name indication), empty without one.
    std::string RequestedName() const
    {
        // OpenSSL returns null when the client sent no name, and a std::string must not be built
        // from null.
        const char* name = SSL_get_servername(FSsl, TLSEXT_NAMETYPE_host_name);
        return name ? name : "";
    }
    std::string Receive(size_t size)
    {
        std::string received;
        char bytes[16384];
        while (received.size() < size) {
            // Asks for no more than is still missing, because this class has no buffer of its own
            // for a surplus. What is left of a record stays inside the SSL object for the next
            // call, so a pong and a later ping can be read separately.
            const int n = SSL_read(FSsl, bytes, static_cast<int>(std::min(sizeof bytes, size - received.size())));
            if (n <= 0)
                break;
            received.append(bytes, static_cast<size_t>(n));
        }
        return received;
    }
    void Send(const std::string& text) { ASSERT_EQ(SSL_write(FSsl, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size())); }
    // Ends the session as a server that closes does: close_notify, then the socket.
    void Hangup()
    {
        // The notice has to go out while the socket can still send. The descriptor itself stays
        // open until the destructor, and the descriptor count at the end of the last test includes
        // it.
        SSL_shutdown(FSsl);
        ::shutdown(FPeer->Fd(), SHUT_RDWR);
    }

private:
    TTcpServer FListener;
    SSL_CTX* FContext = nullptr;
    std::unique_ptr<TTcpPeer> FPeer;
    SSL* FSsl = nullptr;
};

// The certificates of the TLS tests, made once: an authority whose file the client trusts and
// what it and others sign.
struct TTestPki {
    TTestPki()
    {
        const TCertificateSpec loopback{"127.0.0.1", "IP:127.0.0.1"};
        // The authorities come first because the identities below are signed with them, and the
        // intermediate has to exist before ViaIntermediate.
        Authority = MakeTestIdentity({"Talvo Test Authority", "", true, -1, 3650});
        OtherAuthority = MakeTestIdentity({"Another Authority", "", true, -1, 3650});
        Intermediate = MakeTestIdentity({"Talvo Test Intermediate", "", true, -1, 3650}, &Authority);
        Good = MakeTestIdentity(loopback, &Authority);
        Named = MakeTestIdentity({"sip.talvo.test", "DNS:sip.talvo.test"}, &Authority);
        // Both ends of its validity lie in the past, so it differs from Good in nothing but time.
        Expired = MakeTestIdentity({"127.0.0.1", "IP:127.0.0.1", false, -30, -1}, &Authority);
        OtherName = MakeTestIdentity({"other.example.test", "DNS:other.example.test"}, &Authority);
        SelfSigned = MakeTestIdentity(loopback);
        FromOther = MakeTestIdentity(loopback, &OtherAuthority);
        ViaIntermediate = MakeTestIdentity(loopback, &Intermediate);
        // The process id keeps test processes running at the same time from overwriting or
        // removing each other's file.
        AuthorityFile = ::testing::TempDir() + "talvo-test-authority-" + std::to_string(getpid()) + ".pem";
        EXPECT_TRUE(WritePemFile(AuthorityFile, {Authority.Certificate.get()}));
    }
    ~TTestPki() { std::remove(AuthorityFile.c_str()); }

    TTestIdentity Authority, OtherAuthority, Intermediate, Good, Named, Expired, OtherName, SelfSigned, FromOther,
        ViaIntermediate;
    std::string AuthorityFile;
};

TTestPki& Pki()
{
    // Built on first use, so runs without TLS tests generate no keys, and destroyed at exit, which
    // removes the authority file.
    static TTestPki pki;
    return pki;
}

int OpenDescriptors()
{
    // The count includes the entries "." and ".." and the descriptor opendir itself uses. These
    // are the same in each call, so the difference between two calls is exact even though the
    // number alone is not.
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

std::string Request(const std::string& method, const std::string& body = {})
{
    // The length is computed from the body, so messages sent back to back can be split again
    // exactly where they were joined.
    return method + " sip:bob@127.0.0.1 SIP/2.0\r\nCSeq: 1 " + method + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One message as the transport handed it over. The text is a copy because the test reads it after
// the callback, with its string_view, has returned.
struct TReceived {
    TTransportPeer From;
    std::string Message;
};

// One report of a closed connection: its id, the other end, and the reason as text, which the
// tests compare word for word.
struct TClosed {
    int Connection = 0;
    TTransportPeer Peer;
    std::string Reason;
};

// A transport on its loop, with what it received and the connections it reported closed.
class StreamTransportOnLoop : public ::testing::Test {
protected:
    void Open(TStreamTransport::TKind kind, int port)
    {
        // Port -1 asks for no listening, 0 for any free port, and another number for that port. A
        // test that calls this a second time has to close the earlier transport first, since it is
        // replaced here.
        FTransport = std::make_unique<TStreamTransport>(kind);
        FLoop.Run([&] {
            // Set before Open, so that there is no moment in which a connection could end
            // unreported.
            FTransport->SetConnectionEvent([this](int connection, const TTransportPeer& peer, const std::string& reason) {
                EXPECT_TRUE(FLoop.IsCurrent());
                std::lock_guard<std::mutex> guard(FLock);
                FClosed.push_back({connection, peer, reason});
                FChanged.notify_all();
            });
            FTransport->Open(FLoop, port, [this](const TTransportPeer& from, std::string_view message) {
                EXPECT_TRUE(FLoop.IsCurrent());
                std::lock_guard<std::mutex> guard(FLock);
                FReceived.push_back({from, std::string(message)});
                FChanged.notify_all();
            });
        });
    }
    void TearDown() override
    {
        // The lock and the lists are declared after FTransport and so are destroyed before it.
        // Closing here, on the loop, ends the callbacks while what they write to still exists.
        // Tests that closed the transport themselves get a second Close, which has to do nothing.
        if (FTransport)
            FLoop.Run([this] { FTransport->Close(); });
    }

    template <typename F>
    auto OnLoop(F f)
    {
        // Runs the function on the loop and returns its result to the test's thread, so the
        // transport's state is read where it is changed.
        return FLoop.Call(f);
    }
    bool WaitForReceived(size_t count)
    {
        std::unique_lock<std::mutex> lock(FLock);
        // Counts are totals since the test began, as the list is not cleared: after waiting for 2,
        // the next message is waited for with 3. What arrived before the call counts too, because
        // the condition is checked before sleeping.
        return FChanged.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return FReceived.size() >= count; });
    }
    bool WaitForClosed(size_t count)
    {
        std::unique_lock<std::mutex> lock(FLock);
        return FChanged.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return FClosed.size() >= count; });
    }
    // Waits until Condition, read on the loop, holds.
    bool WaitOnLoop(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        // Polls, because states such as the number of connections or write watches come with no
        // signal to wait for.
        while (!FLoop.Call(condition)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    std::vector<TReceived> Received()
    {
        // Returns a copy, so the test can look through it while the loop goes on appending to the
        // original.
        std::lock_guard<std::mutex> guard(FLock);
        return FReceived;
    }
    std::vector<TClosed> Closed()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FClosed;
    }

    TEventLoop FLoop{&Now, false};
    std::unique_ptr<TStreamTransport> FTransport;
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<TReceived> FReceived;
    std::vector<TClosed> FClosed;
};

// Follows one outgoing connection through its life: opened by the first send, found again by
// address and by id, then used for answers and keep-alives in both directions.
TEST_F(StreamTransportOnLoop, ConnectsToAServerReusesTheConnectionAndTakesItsAnswersOnIt)
{
    Open(TStreamTransport::Tcp, -1);
    EXPECT_EQ(FTransport->Name(), "TCP");
    EXPECT_TRUE(FTransport->IsReliable());
    EXPECT_EQ(OnLoop([&] { return FTransport->LocalPort(); }), 0) << "a client only listens nowhere";

    TTcpServer server;
    const TTransportPeer to{"127.0.0.1", server.Port()};
    const std::string invite = Request("INVITE", "v=0\r\n");
    const std::string options = Request("OPTIONS");
    // Sent before the connection is up: it waits for it.
    ASSERT_TRUE(OnLoop([&] { return FTransport->Send(to, invite); }));
    TTcpPeer accepted = server.Accept();
    ASSERT_GE(accepted.Fd(), 0);
    EXPECT_EQ(accepted.Receive(invite.size()), invite);

    // The same address, by address or by the connection's id: the same connection.
    const int id = OnLoop([&] { return FTransport->Connect(to); });
    ASSERT_GT(id, 0);
    ASSERT_TRUE(OnLoop([&] { return FTransport->Send(to, options); }));
    ASSERT_TRUE(OnLoop([&] { return FTransport->Send({"127.0.0.1", server.Port(), id}, options); }));
    EXPECT_EQ(accepted.Receive(2 * options.size()), options + options);
    // Both requests have already arrived on the first connection, so a second one would have been
    // made by now and would be waiting here.
    EXPECT_FALSE(server.HasWaiting()) << "a second connection was opened";
    // Up, with all of it sent: the loop no longer waits for the socket to be writable.
    EXPECT_TRUE(WaitOnLoop([&] { return FLoop.WriteWatchCount() == 0; }));
    // The transport's own port must equal the port the server sees at the far end, which shows
    // that the id stands for this very socket.
    EXPECT_EQ(OnLoop([&] { return FTransport->ConnectionLocalPort(id); }), accepted.RemotePort());

    // Two answers in one write, then a keep-alive ping: each answer whole, the ping answered.
    const std::string trying = "SIP/2.0 100 Trying\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    const std::string ok = "SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\nContent-Length: 4\r\n\r\nv=0\n";
    // One write, three units: the framer has to cut after the first answer's empty body and after
    // the four body bytes of the second, and then see the ping. The pong read below is a single
    // line ending.
    accepted.Send(trying + ok + "\r\n\r\n");
    ASSERT_TRUE(WaitForReceived(2));
    EXPECT_EQ(Received()[0].Message, trying);
    EXPECT_EQ(Received()[1].Message, ok);
    for (const TReceived& r : Received()) {
        EXPECT_EQ(r.From.Host, "127.0.0.1");
        EXPECT_EQ(r.From.Port, server.Port());
        EXPECT_EQ(r.From.Connection, id);
    }
    EXPECT_EQ(accepted.Receive(2), "\r\n");
    // Our own keep-alive goes out as a ping; the server's pong is swallowed.
    ASSERT_TRUE(OnLoop([&] { return FTransport->SendKeepAlive(id); }));
    EXPECT_EQ(accepted.Receive(4), "\r\n\r\n");
    // The pong shares a write with the next answer. Were it not dropped, the third message would
    // start with a line ending and differ from the expected text.
    accepted.Send("\r\n" + ok);
    ASSERT_TRUE(WaitForReceived(3));
    EXPECT_EQ(Received()[2].Message, ok);
    EXPECT_TRUE(Closed().empty());
}

TEST_F(StreamTransportOnLoop, ListensAndAnswersOnTheConnectionAPeerOpened)
{
    Open(TStreamTransport::Tcp, 0);
    const int port = OnLoop([&] { return FTransport->LocalPort(); });
    ASSERT_GT(port, 0);

    TTcpPeer peer = TTcpPeer::ConnectTo(port);
    const std::string invite = Request("INVITE", std::string(1400, 'a')); // too large for UDP
    const std::string bye = Request("BYE");
    peer.Send(invite + bye);
    ASSERT_TRUE(WaitForReceived(2));
    const TTransportPeer from = Received()[0].From;
    EXPECT_EQ(Received()[0].Message, invite);
    EXPECT_EQ(Received()[1].Message, bye);
    EXPECT_EQ(from.Host, "127.0.0.1");
    EXPECT_EQ(from.Port, peer.LocalPort());
    ASSERT_GT(from.Connection, 0);
    EXPECT_EQ(Received()[1].From.Connection, from.Connection);

    // The answer goes back on the peer's connection, by its id or by its address alone.
    const std::string ok = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(OnLoop([&] { return FTransport->Send(from, ok); }));
    // This address carries no connection id, so the transport has to find the open connection by
    // host and port. The count of 1 below shows that it did not open another one.
    ASSERT_TRUE(OnLoop([&] { return FTransport->Send({from.Host, from.Port}, ok); }));
    EXPECT_EQ(peer.Receive(2 * ok.size()), ok + ok);
    EXPECT_EQ(OnLoop([&] { return FTransport->ConnectionCount(); }), 1);
    // An accepted socket keeps the listener's port as its local one, unlike a connection the
    // transport opens itself.
    EXPECT_EQ(OnLoop([&] { return FTransport->ConnectionLocalPort(from.Connection); }), port);
}

TEST_F(StreamTransportOnLoop, WhatTheSocketDoesNotTakeWaitsAndGoesOutWholeAndInOrder)
{
    Open(TStreamTransport::Tcp, -1);
    TTcpServer server;
    const TTransportPeer to{"127.0.0.1", server.Port()};
    const std::string first = Request("OPTIONS");
    ASSERT_TRUE(OnLoop([&] { return FTransport->Send(to, first); }));
    TTcpPeer accepted = server.Accept();
    ASSERT_EQ(accepted.Receive(first.size()), first);

    // The server reads nothing now: once the kernel's buffers are full, sends queue until the
    // queue's bound refuses one.
    std::string sent;
    for (int i = 0; i < 256; ++i) {
        std::string chunk = "chunk " + std::to_string(i) + " ";
        // Each chunk is 1 MiB, starting with its number and filled with a letter that repeats
        // after 26. Chunks 1 and 27 are both filled with 'b' and differ by their number, so a
        // lost, doubled or swapped chunk changes the whole.
        chunk.resize(1 << 20, static_cast<char>('a' + i % 26));
        if (!OnLoop([&] { return FTransport->Send(to, chunk); }))
            break;
        // A refused chunk is left out, so the comparison below also requires that a refusal puts
        // no part of the chunk on the wire.
        sent += chunk;
    }
    // If nothing was refused, all 256 chunks add up to exactly 256 << 20 bytes, and this check
    // fails.
    ASSERT_LT(sent.size(), 256u << 20) << "the queue has no bound";
    // Compared inside EXPECT_TRUE so that a mismatch does not print many megabytes.
    EXPECT_TRUE(accepted.Receive(sent.size()) == sent);
    EXPECT_TRUE(WaitOnLoop([&] { return FLoop.WriteWatchCount() == 0; })) << "drained, yet still watched for writing";
    // And the queue works again once it has drained.
    ASSERT_TRUE(OnLoop([&] { return FTransport->Send(to, first); }));
    EXPECT_EQ(accepted.Receive(first.size()), first);
}

TEST_F(StreamTransportOnLoop, TellsWhyAConnectionEnded)
{
    Open(TStreamTransport::Tcp, 0);
    const int port = OnLoop([&] { return FTransport->LocalPort(); });

    // Refused: a port that was just free.
    int freePort = 0;
    {
        // The inner scope closes the listener again, leaving a port number on which, most likely,
        // nobody listens.
        TTcpServer gone;
        freePort = gone.Port();
    }
    const int refused = OnLoop([&] { return FTransport->Connect({"127.0.0.1", freePort}); });
    // Connect hands out an id even though the attempt is going to fail; the failure arrives later
    // as a close event carrying that id.
    ASSERT_GT(refused, 0);
    ASSERT_TRUE(WaitForClosed(1));
    EXPECT_EQ(Closed()[0].Connection, refused);
    EXPECT_EQ(Closed()[0].Reason, "connection refused");
    EXPECT_EQ(Closed()[0].Peer.Port, freePort);

    // A peer that hangs up, and one that sends what is no SIP: we close it.
    TTcpPeer leaving = TTcpPeer::ConnectTo(port);
    TTcpPeer babbling = TTcpPeer::ConnectTo(port);
    // The message makes the transport reveal the connection's id. The other peer's bytes yield no
    // message, so the first one received is certain to come from here.
    leaving.Send(Request("REGISTER"));
    babbling.Send("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03");
    ASSERT_TRUE(babbling.WaitForClose());
    ASSERT_TRUE(WaitForReceived(1));
    const int leavingId = Received()[0].From.Connection;
    ::shutdown(leaving.Fd(), SHUT_RDWR);
    ASSERT_TRUE(WaitForClosed(3));
    // Looked up by the peer's address, so the test does not depend on the order in which the two
    // closings are reported.
    std::map<std::string, std::string> reasons;
    for (const TClosed& c : Closed())
        reasons[c.Peer.Host + ":" + std::to_string(c.Peer.Port)] = c.Reason;
    EXPECT_EQ(reasons["127.0.0.1:" + std::to_string(leaving.LocalPort())], "connection closed");
    EXPECT_EQ(reasons["127.0.0.1:" + std::to_string(babbling.LocalPort())], "not a SIP message");
    // Gone means gone: nothing more goes out on it.
    EXPECT_FALSE(OnLoop([&] { return FTransport->Send({"127.0.0.1", leaving.LocalPort(), leavingId}, "x"); }));
    EXPECT_EQ(OnLoop([&] { return FTransport->ConnectionCount(); }), 0);
    EXPECT_EQ(OnLoop([&] { return FTransport->ConnectionLocalPort(leavingId); }), 0);

    // Not an address: nothing to connect to.
    EXPECT_EQ(OnLoop([&] { return FTransport->Connect({"sip.example.invalid", 5060}); }), 0);
    EXPECT_FALSE(OnLoop([&] { return FTransport->Send({"0.0.0.0", 5060}, "x"); }));
    // A host name is treated differently by the two calls: Connect returns 0, while Send throws.
    // Names are not resolved here.
    EXPECT_THROW(FLoop.Run([&] { FTransport->Send({"sip.example.invalid", 5060}, "x"); }), ESipError);
}

TEST_F(StreamTransportOnLoop, AFloodOfConnectionsKeepsOnlyTheNewestAndTheBusy)
{
    Open(TStreamTransport::Tcp, 0);
    const int port = OnLoop([&] { return FTransport->LocalPort(); });
    std::vector<TTcpPeer> peers;
    for (int i = 0; i < TStreamTransport::kMaxAccepted; ++i)
        peers.push_back(TTcpPeer::ConnectTo(port));
    // The kernel completes connections ahead of the transport, so the limit has to be reached on
    // the loop before the next steps mean anything.
    ASSERT_TRUE(WaitOnLoop([&] { return FTransport->ConnectionCount() == TStreamTransport::kMaxAccepted; }));
    // The first one talks: it is no longer the idlest.
    peers[0].Send(Request("OPTIONS"));
    // The message has to be taken in before more peers connect; otherwise the first peer could
    // still count as the idlest and be closed.
    ASSERT_TRUE(WaitForReceived(1));

    const int extra = 10;
    for (int i = 0; i < extra; ++i)
        peers.push_back(TTcpPeer::ConnectTo(port));
    ASSERT_TRUE(WaitForClosed(extra));
    EXPECT_EQ(OnLoop([&] { return FTransport->ConnectionCount(); }), TStreamTransport::kMaxAccepted);
    int closedPeers = 0;
    // Starts at 1 because peer 0 has just spoken. The next ten, 1 to 10, have been idle longest
    // and make room for the ten newcomers.
    for (size_t i = 1; i <= extra; ++i)
        closedPeers += peers[i].WaitForClose();
    EXPECT_EQ(closedPeers, extra) << "the idlest ones go first";
    for (const TClosed& c : Closed())
        EXPECT_EQ(c.Reason, "too many connections");
    // The busy one is still served.
    peers[0].Send(Request("OPTIONS"));
    ASSERT_TRUE(WaitForReceived(2));
    EXPECT_EQ(Received()[1].From.Port, peers[0].LocalPort());
}

TEST_F(StreamTransportOnLoop, ClosingLeavesNoDescriptorBehindAndFreesThePort)
{
    // Taken before the transport opens, so its listening socket is part of what must be gone at
    // the end.
    const int before = OpenDescriptors();
    Open(TStreamTransport::Tcp, 0);
    const int port = OnLoop([&] { return FTransport->LocalPort(); });
    TTcpServer server;
    {
        TTcpPeer in = TTcpPeer::ConnectTo(port);
        in.Send(Request("OPTIONS"));
        ASSERT_TRUE(WaitForReceived(1));
        ASSERT_TRUE(OnLoop([&] { return FTransport->Send({"127.0.0.1", server.Port()}, Request("OPTIONS")); }));
        TTcpPeer out = server.Accept();
        ASSERT_GE(out.Fd(), 0);
        // The address is already connected, so this yields the id of the existing connection,
        // which the next step closes on its own.
        const int outId = OnLoop([&] { return FTransport->Connect({"127.0.0.1", server.Port()}); });
        OnLoop([&] { FTransport->CloseConnection(outId); });
        EXPECT_TRUE(out.WaitForClose());
        // The connection the peer opened is still there: closing one leaves the other alone.
        EXPECT_EQ(OnLoop([&] { return FTransport->ConnectionCount(); }), 1);
        OnLoop([&] { FTransport->Close(); });
        EXPECT_TRUE(in.WaitForClose());
    }
    EXPECT_FALSE(OnLoop([&] { return FTransport->IsOpen(); }));
    // The inner scope has closed both test peers by now, so the one extra descriptor is the
    // listening server.
    EXPECT_EQ(OpenDescriptors(), before + 1) << "only the test's own server is left";
    EXPECT_TRUE(Closed().empty()) << "closing on purpose is no event";
    // The port is free again at once.
    Open(TStreamTransport::Tcp, port);
    // The transport ended the peer's connection first, so TCP may keep that connection on this
    // port in TIME_WAIT for a while. Opening the same port again has to work regardless.
    EXPECT_EQ(OnLoop([&] { return FTransport->LocalPort(); }), port);
    TStreamTransport second(TStreamTransport::Tcp);
    // The port is held by the first transport, so Open has to throw and leave the second one
    // closed.
    EXPECT_THROW(FLoop.Run([&] { second.Open(FLoop, port, nullptr); }), ESipError);
    EXPECT_FALSE(second.IsOpen());
}

// How a TLS connection to a server showing a certificate ends, by what the client trusts and
// the name it expects.
struct TTlsCase {
    const char* Name;
    // A pointer to a member, not a certificate: the table is built at program start, and naming
    // the field puts off generating keys until a test calls Pki().
    TTestIdentity TTestPki::*Shown;
    std::vector<TTestIdentity TTestPki::*> Chain;
    // Decides whether Connect is given the test authority's file.
    bool TrustAuthorityFile; // else the system's store
    std::string ServerName;
    std::string Expected; // the reason it is closed with; empty: it comes up
    // 0 sets no limit. Its default lets the other rows leave it out.
    int ServerMaxVersion = 0;
};

// Makes googletest print the case's name instead of the raw bytes of the struct.
void PrintTo(const TTlsCase& c, std::ostream* os)
{
    *os << c.Name;
}

const std::vector<TTlsCase> kTlsCases = {
    {"Good", &TTestPki::Good, {}, true, "", ""},
    {"ByDnsName", &TTestPki::Named, {}, true, "sip.talvo.test", ""},
    {"ThroughAnIntermediate", &TTestPki::ViaIntermediate, {&TTestPki::Intermediate}, true, "", ""},
    {"Expired", &TTestPki::Expired, {}, true, "", "certificate has expired"},
    {"ForAnotherName", &TTestPki::OtherName, {}, true, "", "name does not match"},
    {"NotForTheNameAsked", &TTestPki::Good, {}, true, "sip.talvo.test", "name does not match"},
    {"SelfSigned", &TTestPki::SelfSigned, {}, true, "", "self-signed certificate"},
    {"SelfSignedRootInTheChain", &TTestPki::FromOther, {&TTestPki::OtherAuthority}, true, "", "self-signed certificate"},
    {"FromAnotherAuthority", &TTestPki::FromOther, {}, true, "", "certificate is not trusted"},
    {"MissingItsIntermediate", &TTestPki::ViaIntermediate, {}, true, "", "certificate is not trusted"},
    {"NotInTheSystemStore", &TTestPki::Good, {}, false, "", "certificate is not trusted"},
    {"OlderThanTls12", &TTestPki::Good, {}, true, "", "TLS handshake failed: tlsv1 alert protocol version", TLS1_1_VERSION},
};

// Adds the parameter to the existing fixture, so the table cases and the plain tests share the
// same loop, callbacks and waits.
class TlsCertificateCases : public StreamTransportOnLoop, public ::testing::WithParamInterface<TTlsCase> {};

TEST_P(TlsCertificateCases, ComeUpOrCloseSayingWhy)
{
    const TTlsCase& c = GetParam();
    TTestPki& pki = Pki();
    std::vector<X509*> chain;
    for (const auto member : c.Chain)
        chain.push_back((pki.*member).Certificate.get());
    TTlsServer server(pki.*c.Shown, chain, c.ServerMaxVersion);
    Open(TStreamTransport::Tls, -1);

    const TTransportPeer to{"127.0.0.1", server.Port()};
    const int id = OnLoop([&] { return FTransport->Connect(to, c.ServerName, c.TrustAuthorityFile ? pki.AuthorityFile : ""); });
    ASSERT_GT(id, 0);
    // Sent at once; it goes out once the handshake is over, or never.
    const std::string options = Request("OPTIONS");
    ASSERT_TRUE(OnLoop([&] { return FTransport->Send({"127.0.0.1", server.Port(), id}, options); }));
    // Blocks the test's thread while the loop does the client's half. A client that rejects the
    // certificate breaks off before its last handshake message, so the server's side fails as
    // well.
    const bool up = server.Accept();
    if (!c.Expected.empty()) {
        EXPECT_FALSE(up);
        ASSERT_TRUE(WaitForClosed(1));
        EXPECT_EQ(Closed()[0].Reason, c.Expected);
        EXPECT_EQ(Closed()[0].Connection, id);
        EXPECT_EQ(Closed()[0].Peer.Port, server.Port());
        EXPECT_EQ(OnLoop([&] { return FTransport->ConnectionCount(); }), 0);
        // A refused connection ends here: no request arrives, and there is no session left to
        // check.
        return;
    }
    ASSERT_TRUE(up);
    EXPECT_EQ(server.RequestedName(), c.ServerName) << "a name is asked for, an address never";
    EXPECT_EQ(server.Receive(options.size()), options);
    const std::string ok = "SIP/2.0 200 OK\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    server.Send(ok);
    ASSERT_TRUE(WaitForReceived(1));
    EXPECT_EQ(Received()[0].Message, ok);
    EXPECT_EQ(Received()[0].From.Connection, id);
    EXPECT_TRUE(Closed().empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsCertificateCases, ::testing::ValuesIn(kTlsCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(StreamTransportOnLoop, TlsWithAnAuthorityFileThatCannotBeReadConnectsNowhere)
{
    Open(TStreamTransport::Tls, -1);
    TTcpServer server;
    const TTransportPeer to{"127.0.0.1", server.Port()};
    // The unreadable file still gets an id, and the reason comes as a close event, as with a
    // refused connection.
    const int id = OnLoop([&] { return FTransport->Connect(to, "", "/nonexistent/authority.pem"); });
    ASSERT_GT(id, 0);
    ASSERT_TRUE(WaitForClosed(1));
    EXPECT_EQ(Closed()[0].Reason, "cannot read certificate file /nonexistent/authority.pem");
    EXPECT_EQ(Closed()[0].Connection, id);
    // A connection opened and dropped again would still be waiting in the listener's queue, so
    // this shows that the file is read before any connecting.
    EXPECT_FALSE(server.HasWaiting());
    EXPECT_EQ(OnLoop([&] { return FTransport->ConnectionCount(); }), 0);
}

TEST_F(StreamTransportOnLoop, TlsCarriesMessagesBothWaysAndTellsWhenTheServerHangsUp)
{
    const int before = OpenDescriptors();
    TTlsServer server(Pki().Good);
    Open(TStreamTransport::Tls, 0);
    EXPECT_EQ(FTransport->Name(), "TLS");
    EXPECT_TRUE(FTransport->IsReliable());
    // Open succeeds with port 0 but does not listen, so this transport can be used for outgoing
    // connections alone.
    EXPECT_EQ(OnLoop([&] { return FTransport->LocalPort(); }), 0) << "no certificate of ours, no listening";

    const TTransportPeer to{"127.0.0.1", server.Port()};
    const int id = OnLoop([&] { return FTransport->Connect(to, "", Pki().AuthorityFile); });
    // Before the handshake is over, and several: all wait and go out in order.
    const std::string invite = Request("INVITE", "v=0\r\n");
    const std::string cancel = Request("CANCEL");
    ASSERT_TRUE(OnLoop([&] { return FTransport->Send(to, invite); }));
    ASSERT_TRUE(OnLoop([&] { return FTransport->Send(to, cancel); }));
    ASSERT_TRUE(server.Accept());
    EXPECT_EQ(server.Receive(invite.size() + cancel.size()), invite + cancel);
    // Found by address alone, although this call passes neither the server name nor the authority
    // file of the first one.
    EXPECT_EQ(OnLoop([&] { return FTransport->Connect(to); }), id) << "the connection is reused";
    EXPECT_GT(OnLoop([&] { return FTransport->ConnectionLocalPort(id); }), 0);

    // Two answers and a ping in one record, then a message larger than one record holds.
    const std::string trying = "SIP/2.0 100 Trying\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    // A TLS record holds at most 16384 bytes, so the 60000-byte body spans several and has to be
    // put together from more than one read.
    const std::string notify = Request("NOTIFY", std::string(60000, 'n'));
    server.Send(trying + trying + "\r\n\r\n");
    server.Send(notify);
    ASSERT_TRUE(WaitForReceived(3));
    EXPECT_EQ(Received()[0].Message, trying);
    EXPECT_EQ(Received()[1].Message, trying);
    EXPECT_TRUE(Received()[2].Message == notify);
    EXPECT_EQ(server.Receive(2), "\r\n") << "the ping's pong";
    ASSERT_TRUE(OnLoop([&] { return FTransport->SendKeepAlive(id); }));
    EXPECT_EQ(server.Receive(4), "\r\n\r\n");
    EXPECT_TRUE(WaitOnLoop([&] { return FLoop.WriteWatchCount() == 0; }));

    server.Hangup();
    ASSERT_TRUE(WaitForClosed(1));
    EXPECT_EQ(Closed()[0].Reason, "connection closed");
    EXPECT_EQ(Closed()[0].Connection, id);
    // The id is gone together with the connection, so a keep-alive on it is refused.
    EXPECT_FALSE(OnLoop([&] { return FTransport->SendKeepAlive(id); }));
    OnLoop([&] { FTransport->Close(); });
    // The server still holds its listener and the accepted socket, as Hangup shuts the latter down
    // without closing it. Anything above 2 would belong to the transport.
    EXPECT_EQ(OpenDescriptors(), before + 2) << "only the test server's two sockets are left";
}

} // namespace
} // namespace talvo::test
