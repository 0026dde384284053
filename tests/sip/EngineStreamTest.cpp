// SIP over TCP on the wire: an account that keeps one connection to its server (registration,
// challenge, keep-alive pings, a new connection when it drops, requests timed but never
// repeated), and calls that arrive on a connection a peer opened to our port. The engine's
// clock is the test's: time moves only when a test says so.
#include "StreamPeer.h"
#include "tests/StatePrinters.h"

using namespace talvo;
using namespace talvo::test;
using enum TCallState;
using enum TRegistrationState;

namespace {

// Answer places this among the headers of the response, so it ends its own line. It names neither
// qop nor algorithm.
const std::string kChallenge = "WWW-Authenticate: Digest realm=\"example\", nonce=\"abc123\"\r\n";

// A second account, over TCP, next to the UDP one of the base fixture. FServer plays its
// registrar; FPeer stays the UDP side and can show that nothing went there by mistake.
class EngineOverTcp : public TEngineFixture {
protected:
    static constexpr int kKeepAliveMs = 15000;

    void SetUp() override
    {
        // The options have to be filled before the base SetUp, which brings the engine up with
        // them. The clock is a fixed start plus FElapsedMs, so timers run out only when a test
        // calls At, however long the real waits take.
        FOptions.Clock = [this] { return FTestStart + std::chrono::milliseconds(FElapsedMs.load()); };
        FOptions.KeepAlivePeriodMs = kKeepAliveMs;
        TEngineFixture::SetUp();
        FTcpAccount = FEngine->AddAccount("", "127.0.0.1:" + std::to_string(FServer.Port()), "carol", "secret", "");
        // Chosen before any test registers, so the first REGISTER already opens a connection.
        FTcpAccount->SetTransport(TSipTransport::Tcp);
    }

    // The engine's clock reads Ms after the start of the test.
    void At(int ms) { FElapsedMs = ms; }

    // Registers the TCP account: the connection it opens, its REGISTER read.
    std::unique_ptr<TStreamConnection> StartRegistration(std::string& request)
    {
        FEngine->Register(FTcpAccount);
        // Null when no connection comes in time; request then keeps the value it had, so callers
        // check the returned pointer first.
        std::unique_ptr<TStreamConnection> connection = FServer.Accept();
        if (connection)
            request = connection->ReceiveSip();
        return connection;
    }
    // Registered over a connection of its own; the REGISTER it sent is in Request.
    std::unique_ptr<TStreamConnection> Registered(std::string& request)
    {
        std::unique_ptr<TStreamConnection> connection = StartRegistration(request);
        if (!connection)
            return nullptr;
        connection->Send(Answer(request, "200 OK", "reg1"));
        // Waits until the engine has taken in the 200 OK, so a test starts from a settled
        // registration and may count later events from one.
        EXPECT_TRUE(FSink->WaitFor("RegistrationOk"));
        return connection;
    }

    // Its port is known as soon as the fixture is built, which SetUp relies on for the account's
    // server address.
    TStreamServer FServer;
    ISipAccountPtr FTcpAccount;
    // Atomic because the test writes it while the engine may read the clock on another thread.
    std::atomic<int> FElapsedMs{0};
};

// The lines of a REGISTER that name the transport and the connection's port.
void ExpectTcpRegisterForms(const std::string& request, int port, const std::string& branch)
{
    // The port is the far end of the accepted connection as the server sees it, which is the
    // engine's own local port. Via and Contact have to name that one and not the port the engine
    // listens on.
    const std::string at = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(FirstLine(request), "REGISTER sip:127.0.0.1 SIP/2.0");
    EXPECT_EQ(HeaderValue(request, "Via"), "SIP/2.0/TCP " + at + ";rport;branch=" + branch);
    EXPECT_EQ(HeaderValue(request, "Contact"), "<sip:carol@" + at + ";transport=tcp>;expires=3600;q=0.90");
    // Just the first 24 characters are compared, up to ";ta", because the value of the tag is made
    // by the engine and differs from run to run.
    EXPECT_EQ(HeaderValue(request, "From").substr(0, 24), "<sip:carol@127.0.0.1>;ta");
}

TEST_F(EngineOverTcp, RegistersOnItsConnectionAndAnswersTheChallengeOnTheSameOne)
{
    std::string first;
    const auto connection = StartRegistration(first);
    ASSERT_TRUE(connection);
    ASSERT_FALSE(first.empty());
    ExpectTcpRegisterForms(first, connection->RemotePort(), FTcpAccount->GetBranch());
    EXPECT_EQ(FTcpAccount->GetLocalPort(), connection->RemotePort());

    connection->Send(Answer(first, "401 Unauthorized", "reg1", kChallenge));
    // Read from the same connection object: if the engine sent its credentials on a new one, this
    // would come back empty.
    const std::string second = connection->ReceiveSip();
    ASSERT_FALSE(second.empty()) << "the challenge was not answered on the server's connection";
    // The branch is asked from the account again, as it has to match the request just sent and not
    // the first one.
    ExpectTcpRegisterForms(second, connection->RemotePort(), FTcpAccount->GetBranch());
    EXPECT_NE(second.find("Authorization: Digest username=\"carol\",realm=\"example\",nonce=\"abc123\","
                          "uri=\"sip:127.0.0.1\""),
              std::string::npos);
    EXPECT_FALSE(FServer.Accept(50)) << "a second connection was opened";

    connection->Send(Answer(second, "200 OK", "reg1"));
    ASSERT_TRUE(FSink->WaitFor("RegistrationOk"));
    EXPECT_EQ(FTcpAccount->GetState(), rsRegistered);
}

TEST_F(EngineOverTcp, ARegisterIsNeverRepeatedAndTimesOut)
{
    std::string request;
    const auto connection = StartRegistration(request);
    ASSERT_TRUE(connection);
    ASSERT_FALSE(request.empty());
    // Every time a datagram would be repeated, and just before the time-out.
    for (const int t : {500, 1500, 3500, 7500, 11500, 15500, 31999}) {
        At(t);
        EXPECT_TRUE(connection->ReceiveSip(80).empty()) << "repeated at " << t << " ms";
    }
    EXPECT_EQ(FTcpAccount->GetState(), rsRegisterSent);
    // 64 times 500 ms, the SIP time-out for a request without a final answer. It holds over TCP
    // too, though nothing was repeated.
    At(32000);
    ASSERT_TRUE(FSink->WaitFor("RegistrationBye"));
    EXPECT_EQ(FTcpAccount->GetState(), rsIdle);
}

TEST_F(EngineOverTcp, KeepAlivePingsGoOnTheConnectionByTheEnginesClock)
{
    std::string request;
    const auto connection = Registered(request);
    ASSERT_TRUE(connection);
    // 14999 ms must bring nothing and 15000 the first ping. The real wait inside ReceiveSip gives
    // an early ping time to show up.
    At(kKeepAliveMs - 1);
    EXPECT_TRUE(connection->ReceiveSip(80).empty());
    EXPECT_EQ(connection->Pings(), 0) << "pinged early";
    At(kKeepAliveMs);
    EXPECT_TRUE(connection->WaitForPing(0));
    // One full period after the first ping, at 30000 ms, so the timer is set again after each one
    // and does not fire just once.
    At(2 * kKeepAliveMs);
    EXPECT_TRUE(connection->WaitForPing(1));
}

TEST_F(EngineOverTcp, AConnectionThatDropsIsReplacedAndTheAccountRegisteredAgain)
{
    std::string first;
    auto connection = Registered(first);
    ASSERT_TRUE(connection);
    // Taken before Close, to be compared with the port of the new connection.
    const int oldPort = connection->RemotePort();
    connection->Close();

    // A little later by the engine's clock: no new connection before then.
    EXPECT_FALSE(FServer.Accept(100));
    At(1000);
    const auto renewed = FServer.Accept();
    ASSERT_TRUE(renewed) << "no new connection";
    const std::string again = renewed->ReceiveSip();
    ASSERT_FALSE(again.empty());
    EXPECT_NE(renewed->RemotePort(), oldPort);
    // The new connection has a new local port, so Via and Contact must be written afresh;
    // repeating the old text would give the server an address that no longer exists.
    ExpectTcpRegisterForms(again, renewed->RemotePort(), FTcpAccount->GetBranch());
    // The same Call-ID shows the registrar that this renews the earlier registration.
    EXPECT_EQ(HeaderValue(again, "Call-ID"), HeaderValue(first, "Call-ID"));

    renewed->Send(Answer(again, "200 OK", "reg1"));
    // The second such event; the first came from Registered and would satisfy a plain wait at
    // once.
    ASSERT_TRUE(FSink->WaitFor("RegistrationOk", 2));
    EXPECT_EQ(FTcpAccount->GetState(), rsRegistered);
}

TEST_F(EngineOverTcp, AConnectionRefusedFailsTheRegistrationWithTheReason)
{
    // A port where nobody listens: the server is down.
    int closedPort = 0;
    {
        TStreamServer gone;
        closedPort = gone.Port();
    }
    const ISipAccountPtr account = FEngine->AddAccount("", "127.0.0.1:" + std::to_string(closedPort), "dave", "x", "");
    account->SetTransport(TSipTransport::Tcp);
    FEngine->Register(account);
    ASSERT_TRUE(FSink->WaitFor("RegistrationBye"));
    EXPECT_EQ(account->GetState(), rsIdle);
    // No SIP answer exists in this case, so the field for the server's last answer holds the
    // reason of the failed connection instead.
    EXPECT_EQ(account->GetLastRegisterAnswer(), "connection refused");
}

// An INVITE on a connection the caller opened to our TCP port (one too large for a datagram):
// every answer goes back on it, and so do the requests of the call, whichever side ends it.
struct TTcpCallCase {
    // Becomes the end of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* Name;
    bool WeHangUp;
};

// GoogleTest finds this by argument lookup and shows the name in its messages instead of the raw
// bytes of the struct.
void PrintTo(const TTcpCallCase& c, std::ostream* os)
{
    *os << c.Name;
}

class EngineTcpCall : public EngineOverTcp, public ::testing::WithParamInterface<TTcpCallCase> {};

TEST_P(EngineTcpCall, AnInviteOnAPeersConnectionIsAnsweredOnItAndTheByeGoesItsWay)
{
    const int tcpPort = FEngine->GetTcpPort();
    // SIP over UDP and over TCP share one port number, so the address a peer knows works for both.
    ASSERT_EQ(tcpPort, EnginePort()) << "TCP listens on the SIP port";
    const auto caller = TStreamConnection::ConnectTo(tcpPort);
    // Nothing in this test listens on port 5090. What reaches the caller can therefore only have
    // come back through its own connection, not through one opened to the Via or Contact address.
    const std::string via = "Via: SIP/2.0/TCP 127.0.0.1:5090;branch=z9hG4bKtcp1\r\n";
    const std::string sdp = Sdp(40000);
    const std::string invite = "INVITE sip:alice@127.0.0.1:" + std::to_string(tcpPort) + ";transport=tcp SIP/2.0\r\n" +
                               via +
                               "From: <sip:bob@127.0.0.1>;tag=b1\r\n"
                               "To: <sip:alice@127.0.0.1>\r\n"
                               "Call-ID: tcp-call-1\r\n"
                               "CSeq: 1 INVITE\r\n"
                               "Contact: <sip:bob@127.0.0.1:5090;transport=tcp>\r\n"
                               "Max-Forwards: 70\r\n"
                               "X-Padding: " + std::string(1200, 'p') + "\r\n"
                               "Content-Type: application/sdp\r\n"
                               "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    // Guards the padding: if the INVITE were shortened below this, the test would no longer cover
    // a request too large for a datagram.
    ASSERT_GT(invite.size(), 1400u);
    caller->Send(invite);
    EXPECT_EQ(FirstLine(caller->ReceiveSip()), "SIP/2.0 100 Trying");
    const std::string ringing = caller->ReceiveSip();
    EXPECT_EQ(FirstLine(ringing), "SIP/2.0 180 Ringing");
    ASSERT_TRUE(FSink->WaitFor("Invite"));
    const ISipCallPtr call = FSink->LastInvite();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->GetTransport(), TSipTransport::Tcp);

    FEngine->AnswerCall(call);
    const std::string ok = caller->ReceiveSip();
    ASSERT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    // The Via has to come back exactly as sent, since the caller matches answers to its request by
    // it. HeaderLine gives no line end, so it is added for the comparison.
    EXPECT_EQ(HeaderLine(ok, "Via") + "\r\n", via);
    EXPECT_EQ(HeaderValue(ok, "Contact"), "<sip:alice@127.0.0.1:" + std::to_string(tcpPort) + ";transport=tcp>");
    // The engine's half of the dialog. Without this tag the ACK and BYE below would not belong to
    // the call.
    const std::string toTag = ParameterValue(HeaderValue(ok, "To"), "tag");
    const std::string dialog = "From: <sip:bob@127.0.0.1>;tag=b1\r\nTo: <sip:alice@127.0.0.1>;tag=" + toTag +
                               "\r\nCall-ID: tcp-call-1\r\n";
    // An ACK for a 200 OK is a transaction of its own, so it has a new branch, but it keeps the
    // CSeq number of the INVITE.
    caller->Send("ACK sip:alice@127.0.0.1:" + std::to_string(tcpPort) + " SIP/2.0\r\n"
                 "Via: SIP/2.0/TCP 127.0.0.1:5090;branch=z9hG4bKtcp2\r\n" + dialog +
                 "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return call->GetState() == csEstablished; }));

    if (GetParam().WeHangUp) {
        FEngine->HangUp(call);
        const std::string bye = caller->ReceiveSip();
        // The request line is the Contact the caller gave, port 5090, yet the BYE travels on the
        // connection the caller opened.
        ASSERT_EQ(FirstLine(bye), "BYE sip:bob@127.0.0.1:5090;transport=tcp SIP/2.0");
        EXPECT_EQ(HeaderValue(bye, "Via").substr(0, 22 + std::to_string(tcpPort).size()),
                  "SIP/2.0/TCP 127.0.0.1:" + std::to_string(tcpPort));
        caller->Send(Answer(bye, "200 OK", ""));
        ASSERT_TRUE(FSink->WaitFor("Bye"));
    } else {
        // The caller's next request in the dialog, hence CSeq 2, with a branch not used before.
        const std::string bye = "BYE sip:alice@127.0.0.1:" + std::to_string(tcpPort) + " SIP/2.0\r\n"
                                "Via: SIP/2.0/TCP 127.0.0.1:5090;branch=z9hG4bKtcp3\r\n" + dialog +
                                "CSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
        caller->Send(bye);
        const std::string answer = caller->ReceiveSip();
        EXPECT_EQ(FirstLine(answer), "SIP/2.0 200 OK");
        EXPECT_EQ(HeaderValue(answer, "CSeq"), "2 BYE");
        ASSERT_TRUE(FSink->WaitFor("Bye"));
    }
    // FPeer is the UDP side; it must have seen neither answers nor a BYE, whichever side hung up.
    EXPECT_TRUE(FPeer.Drain().empty()) << "something of the call went over UDP";
}

INSTANTIATE_TEST_SUITE_P(Ends, EngineTcpCall,
                         ::testing::Values(TTcpCallCase{"CallerHangsUp", false}, TTcpCallCase{"WeHangUp", true}),
                         [](const ::testing::TestParamInfo<TTcpCallCase>& info) { return std::string(info.param.Name); });

} // namespace

namespace {

// The certificates of the TLS tests, made once: an authority whose file the account trusts,
// and what it and others sign.
struct TEnginePki {
    // The authority comes first because the other certificates are signed with it. Each bad one
    // has a single fault, so a refusal can be traced to it.
    TEnginePki()
    {
        Authority = MakeTestIdentity({"Talvo Test Authority", "", true, -1, 3650});
        Good = MakeTestIdentity({"127.0.0.1", "IP:127.0.0.1"}, &Authority);
        OtherName = MakeTestIdentity({"other.example.test", "DNS:other.example.test"}, &Authority);
        // Signed by the authority and made out to the right address, but valid from 30 days ago
        // until yesterday.
        Expired = MakeTestIdentity({"127.0.0.1", "IP:127.0.0.1", false, -30, -1}, &Authority);
        SelfSigned = MakeTestIdentity({"127.0.0.1", "IP:127.0.0.1"});
        // The process number keeps test processes that run at the same time from overwriting or
        // deleting each other's file.
        AuthorityFile = ::testing::TempDir() + "talvo-engine-authority-" + std::to_string(getpid()) + ".pem";
        EXPECT_TRUE(WritePemFile(AuthorityFile, {Authority.Certificate.get()}));
    }
    ~TEnginePki() { std::remove(AuthorityFile.c_str()); }

    TTestIdentity Authority, Good, OtherName, Expired, SelfSigned;
    std::string AuthorityFile;
};

TEnginePki& Pki()
{
    // Built at the first call, inside a running test, so a failed EXPECT in the constructor is
    // reported there. It is destroyed when the program ends, which removes the file; until then
    // the tests share it.
    static TEnginePki pki;
    return pki;
}

class EngineOverTls : public TEngineFixture {
protected:
    // An account over TLS whose server shows Shown, trusting the test authority.
    ISipAccountPtr TlsAccount(TTlsStreamServer& server)
    {
        const ISipAccountPtr account =
            FEngine->AddAccount("", "127.0.0.1:" + std::to_string(server.Port()), "erin", "secret", "");
        account->SetTransport(TSipTransport::Tls);
        // The trust is set per account. Without it the test authority would be unknown and even
        // the good certificate would be refused.
        account->SetCaFile(Pki().AuthorityFile);
        return account;
    }
};

TEST_F(EngineOverTls, RegistersWithSipsAddressesAndCallsWithKeysInTheOffer)
{
    TTlsStreamServer server(Pki().Good);
    const ISipAccountPtr account = TlsAccount(server);
    FEngine->Register(account);
    const auto accepted = server.Accept();
    ASSERT_TRUE(accepted);
    // Accept just means that a TCP connection came in; Up says whether the TLS handshake on it
    // succeeded.
    ASSERT_TRUE(static_cast<TTlsConnection&>(*accepted).Up());
    const std::string request = accepted->ReceiveSip();
    ASSERT_FALSE(request.empty());
    const std::string at = "127.0.0.1:" + std::to_string(accepted->RemotePort());
    EXPECT_EQ(FirstLine(request), "REGISTER sips:127.0.0.1 SIP/2.0");
    EXPECT_EQ(HeaderValue(request, "Via"), "SIP/2.0/TLS " + at + ";rport;branch=" + account->GetBranch());
    EXPECT_EQ(HeaderValue(request, "To"), "<sips:erin@127.0.0.1>");
    // Unlike the TCP form there is no transport parameter: the sips scheme takes its place.
    EXPECT_EQ(HeaderValue(request, "Contact"), "<sips:erin@" + at + ">;expires=3600;q=0.90");
    accepted->Send(Answer(request, "200 OK", "reg1"));
    ASSERT_TRUE(FSink->WaitFor("RegistrationOk"));

    // Media encryption left unset: over TLS our offer carries keys, in a plain profile so that
    // a peer without SRTP can still answer.
    const ISipCallPtr call = FEngine->MakeCall(account, "bob", -1, -1);
    EXPECT_EQ(call->GetTransport(), TSipTransport::Tls);
    // Read from the connection the REGISTER used, so the call shares it instead of opening
    // another.
    const std::string invite = accepted->ReceiveSip();
    EXPECT_EQ(FirstLine(invite), "INVITE sips:bob@127.0.0.1 SIP/2.0");
    EXPECT_TRUE(HeaderValue(invite, "Via").starts_with("SIP/2.0/TLS " + at + ";"));
    EXPECT_EQ(HeaderValue(invite, "Contact"), "<sips:erin@" + at + ">");
    EXPECT_NE(invite.find(" RTP/AVP "), std::string::npos);
    EXPECT_NE(invite.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos);
    EXPECT_NE(invite.find("a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:"), std::string::npos);
    EXPECT_FALSE(server.Accept(50)) << "the call opened a connection of its own";
}

struct TRefusedCertificateCase {
    const char* Name;
    // A pointer to member, because the cases are listed when the program starts: naming the field
    // this way does not make the certificates before a test needs them.
    TTestIdentity TEnginePki::*Shown;
    // Compared as the whole text of the account's last register answer, so it has to match to the
    // letter.
    const char* Reason;
};

void PrintTo(const TRefusedCertificateCase& c, std::ostream* os)
{
    *os << c.Name;
}

class EngineTlsRefused : public EngineOverTls, public ::testing::WithParamInterface<TRefusedCertificateCase> {};

TEST_P(EngineTlsRefused, FailsTheRegistrationWithTheReason)
{
    // The member access on the parameter binds tighter than the pointer-to-member operator, so
    // this picks from the shared set the identity that the case names.
    TTlsStreamServer server(Pki().*GetParam().Shown);
    const ISipAccountPtr account = TlsAccount(server);
    FEngine->Register(account);
    // The TCP connection is made before the certificate is seen, so the server does accept one
    // even though the handshake then fails.
    const auto accepted = server.Accept();
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(static_cast<TTlsConnection&>(*accepted).Up());
    ASSERT_TRUE(FSink->WaitFor("RegistrationBye"));
    EXPECT_EQ(account->GetState(), rsIdle);
    EXPECT_EQ(account->GetLastRegisterAnswer(), GetParam().Reason);
    // The check of the certificate has to come before any SIP text: a REGISTER sent first would
    // already have told the server who the user is.
    EXPECT_TRUE(accepted->ReceiveSip(50).empty()) << "the REGISTER went to a server we do not trust";
}

// The expected texts differ from case to case, so the account must say why the certificate was
// refused and not just that it was.
INSTANTIATE_TEST_SUITE_P(
    Certificates, EngineTlsRefused,
    ::testing::Values(TRefusedCertificateCase{"SelfSigned", &TEnginePki::SelfSigned, "self-signed certificate"},
                      TRefusedCertificateCase{"ForAnotherName", &TEnginePki::OtherName, "name does not match"},
                      TRefusedCertificateCase{"Expired", &TEnginePki::Expired, "certificate has expired"}),
    [](const ::testing::TestParamInfo<TRefusedCertificateCase>& info) { return std::string(info.param.Name); });

} // namespace
