// The command interpreter of talvo-cli, driven in-process: commands in, event lines out. The
// far end is a scripted UDP peer, or a second interpreter on loopback.
#include "../sip/ScriptedPeer.h"

#include "cli/CliPhone.h"
#include "media/AudioBackend.h"
#include "media/MemoryAudioBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace talvo;
using namespace talvo::test;

namespace {

// One interpreter and every line it printed.
class TPhone {
public:
    explicit TPhone(TCliOptions options) : FPhone(std::move(options), [this](const std::string& l) { FOut.push_back(l); })
    {
    }

    bool Start() { return FPhone.Start(); }

    // The lines one command printed.
    std::vector<std::string> Run(const std::string& command)
    {
        const size_t before = FOut.size();
        FLastResult = FPhone.Execute(command);
        return {FOut.begin() + static_cast<long>(before), FOut.end()};
    }

    bool Printed(const std::string& line) const { return std::find(FOut.begin(), FOut.end(), line) != FOut.end(); }
    // The printed lines that start with Prefix, in order.
    std::vector<std::string> Starting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& line : FOut)
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        return out;
    }

    std::vector<std::string> FOut; // before FPhone: the phone prints into it until it goes
    TCliPhone FPhone;
    TCliPhone::TCommandResult FLastResult;
};

// Delivers the events of every phone until Done holds; false after the patience.
bool Until(const std::function<bool()>& done, std::initializer_list<TPhone*> phones)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        for (TPhone* phone : phones)
            phone->FPhone.Pump(5);
    }
}

TCliOptions PhoneOptions(int port, int serverPort, const std::string& user)
{
    TCliOptions options;
    options.FPort = port;
    if (serverPort > 0)
        options.FServer = "127.0.0.1:" + std::to_string(serverPort);
    options.FUser = user;
    options.FPassword = "secret";
    return options;
}

// A UDP port of 127.0.0.1 that was free a moment ago.
int FreePort()
{
    TScriptedPeer probe;
    return probe.Port();
}

// A response to Request as a registrar or phone sends it.
std::string Answer(const std::string& request, const std::string& status, const std::string& extra = "")
{
    std::string vias;
    for (size_t start = 0; start < request.size();) {
        const size_t end = request.find("\r\n", start);
        if (end == std::string::npos || end == start)
            break;
        if (request.compare(start, 4, "Via:") == 0)
            vias += request.substr(start, end - start) + "\r\n";
        start = end + 2;
    }
    return "SIP/2.0 " + status + "\r\n" + vias + HeaderLine(request, "From") + "\r\n" + HeaderLine(request, "To") +
           ";tag=reg1\r\n" + HeaderLine(request, "Call-ID") + "\r\n" + HeaderLine(request, "CSeq") + "\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

std::string Invite(int phonePort, int peerPort, const std::string& callId, const std::string& from)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 41000 RTP/AVP 0 101\r\n";
    return "INVITE sip:alice@127.0.0.1:" + std::to_string(phonePort) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(peerPort) + ";branch=z9hG4bK" + callId + "\r\nFrom: <sip:" + from +
           "@127.0.0.1>;tag=f" + callId + "\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: " + callId +
           "\r\nCSeq: 1 INVITE\r\nContact: <sip:" + from + "@127.0.0.1:" + std::to_string(peerPort) +
           ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// Every test runs its audio on memory devices: CI machines have no sound card.
class CliPhoneTest : public ::testing::Test {
protected:
    void SetUp() override { SetAudioBackend(std::make_shared<TMemoryAudioBackend>(1, 1)); }
    void TearDown() override { SetAudioBackend(nullptr); }
};

// A started phone whose account's server is a scripted peer.
class CliPhoneWithPeer : public CliPhoneTest {
protected:
    void SetUp() override
    {
        CliPhoneTest::SetUp();
        FPhone = std::make_unique<TPhone>(PhoneOptions(0, FPeer.Port(), "alice"));
        ASSERT_TRUE(FPhone->Start());
        ASSERT_EQ(FPhone->FOut, std::vector<std::string>{"ready port=" + std::to_string(FPhone->FPhone.LocalPort())});
    }
    void TearDown() override
    {
        FPhone.reset();
        CliPhoneTest::TearDown();
    }

    TScriptedPeer FPeer;
    std::unique_ptr<TPhone> FPhone;
};

} // namespace

// ---- Commands ----

TEST_F(CliPhoneWithPeer, BadCommandsAndArgumentsPrintOneErrorWithAHintAndChangeNothing)
{
    const char* const syntaxErrors[] = {
        "foo",          "dial",          "dial bob carol", "answer now", "hangup 7",     "register x",
        "line",         "line 0",        "line 7",         "line x",     "line 1 2",     "wait",
        "wait -5",      "wait 1e3",      "wait 999999999", "dtmf",       "dtmf 12x",     "dtmf 1 2",
        "play",         "say",           "save",           "message bob", "transfer",    "quit now",
        "transfer a b", "lines please", "hold 1 2",
    };
    // Right words, but nothing on the line to act on.
    const char* const stateErrors[] = {"answer",    "reject",       "hangup", "hold",           "resume",
                                       "dtmf 1",    "play x.wav",   "say hi", "record",         "save x.wav",
                                       "transfer bob", "unregister",   "hangup 1", "answer 1"};

    const std::vector<std::string> lines = FPhone->Run("lines");
    ASSERT_EQ(lines.size(), 6u);
    const auto check = [&](const std::string& command, bool syntax) {
        const std::vector<std::string> out = FPhone->Run(command);
        ASSERT_EQ(out.size(), 1u) << command;
        EXPECT_EQ(out[0].rfind("error ", 0), 0u) << command << " -> " << out[0];
        if (syntax) {
            EXPECT_TRUE(out[0].find("; usage: ") != std::string::npos || out[0].find("type help") != std::string::npos)
                << command << " -> " << out[0];
        }
        EXPECT_FALSE(FPhone->FLastResult.FQuit) << command;
        EXPECT_EQ(FPhone->FLastResult.FWaitMs, 0) << command;
        EXPECT_EQ(FPhone->Run("lines"), lines) << "after " << command;
    };
    for (const char* command : syntaxErrors)
        check(command, true);
    for (const char* command : stateErrors)
        check(command, false);

    // Nothing went out: not a request, not an answer.
    EXPECT_EQ(FPeer.ReceiveSip(200), "");
}

// message (and transfer) read their target as dial does; a target on another host than the
// account's server is refused, never sent to the server under another name.
TEST_F(CliPhoneWithPeer, MessageTargetsTakeTheFormsOfDialAndStayOnTheAccountsServer)
{
    for (const char* target : {"bob", "sip:bob", "bob@127.0.0.1", "sip:bob@127.0.0.1:5060"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(FPhone->Run(std::string("message ") + target + " hello there"),
                  std::vector<std::string>{"ok message to=bob"});
        const std::string message = FPeer.ReceiveSip();
        EXPECT_EQ(FirstLine(message), "MESSAGE sip:bob@127.0.0.1 SIP/2.0");
        EXPECT_TRUE(message.ends_with("\r\n\r\nhello there")) << message;
    }
    for (const char* target : {"bob@192.0.2.7", "sip:bob@example.org"}) {
        SCOPED_TRACE(target);
        const std::vector<std::string> out = FPhone->Run(std::string("message ") + target + " hi");
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], std::string("error ") + target +
                              " is not on the account's server 127.0.0.1; give a user of 127.0.0.1");
    }
    // An address without its user names nobody, on any server.
    EXPECT_EQ(FPhone->Run("message @127.0.0.1 hi"),
              std::vector<std::string>{"error the address needs a user before the \"@\"; usage: message TARGET TEXT"});
    EXPECT_EQ(FPeer.ReceiveSip(200), "");
}

// A message from a peer is shown with its sender and its whole text.
TEST_F(CliPhoneWithPeer, IncomingMessagesArePrinted)
{
    const std::string text = "see you at 5\r\nbye";
    FPeer.SendTo(FPhone->FPhone.LocalPort(),
                 "MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(FPeer.Port()) +
                     ";branch=z9hG4bKm\r\nFrom: <sip:bob@127.0.0.1>;tag=m\r\nTo: <sip:alice@127.0.0.1>\r\n"
                     "Call-ID: m1\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(text.size()) + "\r\n\r\n" + text);
    EXPECT_TRUE(Until([&] { return FPhone->Printed("message from=bob@127.0.0.1 text=see you at 5  bye"); },
                      {FPhone.get()}))
        << ::testing::PrintToString(FPhone->FOut);
}

// A phone started without a server is still a phone that can be called: the call is answered,
// and every message of it goes straight to the caller.
TEST_F(CliPhoneTest, WithoutAServerAnIncomingCallIsAnsweredAndHungUpWithTheCaller)
{
    TScriptedPeer caller;
    TCliOptions options = PhoneOptions(0, 0, "alice");
    options.FAutoAnswer = true;
    TPhone phone(options);
    ASSERT_TRUE(phone.Start());
    caller.SendTo(phone.FPhone.LocalPort(), Invite(phone.FPhone.LocalPort(), caller.Port(), "d1", "bob"));
    ASSERT_TRUE(Until([&] { return phone.Printed("answered line=1"); }, {&phone})) << ::testing::PrintToString(phone.FOut);
    EXPECT_EQ(phone.Starting("incoming"), std::vector<std::string>{"incoming line=1 from=bob"});
    EXPECT_EQ(FirstLine(caller.ReceiveSip()), "SIP/2.0 100 Trying");
    EXPECT_EQ(FirstLine(caller.ReceiveSip()), "SIP/2.0 180 Ringing");
    EXPECT_EQ(FirstLine(caller.ReceiveSip()), "SIP/2.0 200 OK");

    phone.Run("hangup");
    const std::string bye = caller.ReceiveSip();
    EXPECT_EQ(FirstLine(bye), "BYE sip:bob@127.0.0.1:" + std::to_string(caller.Port()) + " SIP/2.0");
    caller.SendTo(phone.FPhone.LocalPort(), Answer(bye, "200 OK"));
    EXPECT_TRUE(Until([&] { return !phone.Starting("ended line=1").empty(); }, {&phone}));
    EXPECT_TRUE(phone.Starting("error").empty()) << ::testing::PrintToString(phone.FOut);
}

// Without a server, a message to a full address goes straight to that address.
TEST_F(CliPhoneTest, WithoutAServerAMessageToAFullAddressGoesThere)
{
    TScriptedPeer peer;
    TPhone phone(PhoneOptions(0, 0, "alice"));
    ASSERT_TRUE(phone.Start());
    EXPECT_EQ(phone.Run("message sip:bob@127.0.0.1:" + std::to_string(peer.Port()) + " lunch?"),
              std::vector<std::string>{"ok message to=bob"});
    const std::string message = peer.ReceiveSip();
    EXPECT_EQ(FirstLine(message), "MESSAGE sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_TRUE(message.ends_with("\r\n\r\nlunch?")) << message;
}

TEST_F(CliPhoneTest, WithoutAServerTheCommandsThatNeedAnAccountSaySo)
{
    TPhone phone(PhoneOptions(0, 0, "alice"));
    ASSERT_TRUE(phone.Start());
    for (const char* command : {"register", "message bob hello"})
        EXPECT_EQ(phone.Run(command), std::vector<std::string>{"error no account: start talvo-cli with --server HOST"})
            << command;
    // A name alone needs a server to find it; a full address does not (see the direct calls).
    EXPECT_EQ(phone.Run("dial bob"), std::vector<std::string>{"error no account: start talvo-cli with --server HOST, "
                                                              "or dial a full address (sip:USER@HOST:PORT)"});
}

TEST_F(CliPhoneWithPeer, LinesListsTheSixLinesAndLineChoosesTheCurrentOne)
{
    EXPECT_EQ(FPhone->Run("lines"), (std::vector<std::string>{"line 1 state=idle current", "line 2 state=idle",
                                                               "line 3 state=idle", "line 4 state=idle",
                                                               "line 5 state=idle", "line 6 state=idle"}));
    EXPECT_EQ(FPhone->Run("LINE 4"), std::vector<std::string>{"line 4 state=idle current"});
    EXPECT_EQ(FPhone->FPhone.CurrentLine(), 4);
    EXPECT_EQ(FPhone->Run("lines")[3], "line 4 state=idle current");
    EXPECT_EQ(FPhone->Run("lines")[0], "line 1 state=idle");

    // Blank lines and comments are skipped; wait and quit are for the host.
    EXPECT_TRUE(FPhone->Run("").empty());
    EXPECT_TRUE(FPhone->Run("   # dial bob").empty());
    FPhone->Run("  wait   250 ");
    EXPECT_EQ(FPhone->FLastResult.FWaitMs, 250);
    FPhone->Run("quit");
    EXPECT_TRUE(FPhone->FLastResult.FQuit);
    EXPECT_EQ(FPeer.ReceiveSip(100), "");
}

// ---- Events from a peer ----

TEST_F(CliPhoneWithPeer, IncomingCallsTakeTheFirstFreeLineAndASeventhIsRefused)
{
    // One at a time, as callers come: the phone's socket buffers only a few datagrams.
    for (int i = 1; i <= 7; ++i) {
        FPeer.SendTo(FPhone->FPhone.LocalPort(), Invite(FPhone->FPhone.LocalPort(), FPeer.Port(),
                                                        "call" + std::to_string(i), "bob" + std::to_string(i)));
        FPhone->FPhone.Pump(20);
    }
    ASSERT_TRUE(Until([&] { return !FPhone->Starting("error").empty(); }, {FPhone.get()}))
        << ::testing::PrintToString(FPhone->Starting("incoming"));

    std::vector<std::string> expected;
    for (int i = 1; i <= 6; ++i)
        expected.push_back("incoming line=" + std::to_string(i) + " from=bob" + std::to_string(i));
    EXPECT_EQ(FPhone->Starting("incoming"), expected);
    EXPECT_EQ(FPhone->Starting("error"), std::vector<std::string>{"error all lines are busy: refused the call from bob7"});
    EXPECT_EQ(FPhone->FPhone.CurrentLine(), 1); // the first call took the free current line, and kept it

    // The seventh caller hears busy; the others ring on.
    bool busy = false;
    for (std::string sip = FPeer.ReceiveSip(500); !sip.empty(); sip = FPeer.ReceiveSip(200))
        if (FirstLine(sip) == "SIP/2.0 486 Busy here") {
            EXPECT_EQ(HeaderValue(sip, "Call-ID"), "call7");
            busy = true;
        }
    EXPECT_TRUE(busy);
    EXPECT_EQ(FPhone->Run("lines")[5], "line 6 state=incoming number=bob6");
}

TEST_F(CliPhoneTest, LogPrintsEachReceivedLineAsALogLineThatNoPeerCanTurnIntoAnEvent)
{
    TScriptedPeer peer;
    TCliOptions options = PhoneOptions(0, peer.Port(), "alice");
    options.FLog = true;
    TPhone phone(options);
    ASSERT_TRUE(phone.Start());
    peer.SendTo(phone.FPhone.LocalPort(), "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                              std::to_string(peer.Port()) +
                                              ";branch=z9hG4bKo1\r\nCall-ID: o1\r\nCSeq: 1 OPTIONS\r\n"
                                              "X-Forged: a\nanswered line=1\r\nX-Odd: \x01\x7f\r\n\r\n");
    ASSERT_TRUE(Until([&] { return phone.Printed("log X-Odd: ??"); }, {&phone})) << ::testing::PrintToString(phone.FOut);
    EXPECT_TRUE(phone.Printed("log OPTIONS sip:alice@127.0.0.1 SIP/2.0"));
    EXPECT_TRUE(phone.Printed("log Call-ID: o1"));
    EXPECT_TRUE(phone.Printed("log answered line=1"));
    EXPECT_FALSE(phone.Printed("answered line=1"));
    for (const std::string& line : phone.FOut)
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
}

// How each way a registration ends is told: in force, refused outright, or refused once
// credentials were given (which the component reports by the account falling idle only).
TEST_F(CliPhoneWithPeer, RegistrationOutcomesArePrinted)
{
    const struct {
        std::vector<std::string> FAnswers;
        const char* FLine;
    } cases[] = {
        {{"200 OK"}, "registered"},
        {{"403 Forbidden"}, "error registration failed: 403 Forbidden"},
        {{"401 Unauthorized", "403 Forbidden"}, "error registration failed: 403 Forbidden"},
    };
    for (const auto& c : cases) {
        FPhone->FOut.clear();
        FPhone->Run("register");
        for (const std::string& status : c.FAnswers) {
            const std::string request = FPeer.ReceiveSip();
            ASSERT_EQ(FirstLine(request).rfind("REGISTER ", 0), 0u) << request;
            FPeer.SendTo(FPhone->FPhone.LocalPort(),
                         Answer(request, status,
                                status[0] == '4' && status[2] == '1'
                                    ? "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\", algorithm=MD5\r\n"
                                    : ""));
        }
        EXPECT_TRUE(Until([&] { return FPhone->Printed(c.FLine); }, {FPhone.get()}))
            << c.FLine << ": " << ::testing::PrintToString(FPhone->FOut);
        FPhone->FPhone.Pump(100);
        EXPECT_EQ(FPhone->FOut, (std::vector<std::string>{"registering", c.FLine}));
        EXPECT_EQ(FPhone->FPhone.Registered(), std::string(c.FLine) == "registered");
    }
}

// What end of input does: hang up every line and unregister, printing what the peers answer.
TEST_F(CliPhoneWithPeer, ShutdownHangsUpAndUnregisters)
{
    FPhone->Run("register");
    const std::string registration = FPeer.ReceiveSip();
    FPeer.SendTo(FPhone->FPhone.LocalPort(), Answer(registration, "200 OK"));
    ASSERT_TRUE(Until([&] { return FPhone->Printed("registered"); }, {FPhone.get()}));

    const int port = FPhone->FPhone.LocalPort();
    FPeer.SendTo(port, Invite(port, FPeer.Port(), "in1", "bob"));
    ASSERT_TRUE(Until([&] { return FPhone->Printed("incoming line=1 from=bob"); }, {FPhone.get()}));
    FPhone->Run("answer");
    ASSERT_TRUE(FPhone->Printed("answered line=1"));

    // The peer answers the BYE and the REGISTER that removes the binding.
    std::vector<std::string> requests;
    std::thread peer([&] {
        for (std::string sip = FPeer.ReceiveSip(); !sip.empty(); sip = FPeer.ReceiveSip(1000)) {
            if (FirstLine(sip).rfind("SIP/2.0", 0) == 0)
                continue; // the 100, 180 and 200 of the answered call
            requests.push_back(FirstLine(sip).substr(0, FirstLine(sip).find(' ')));
            FPeer.SendTo(port, Answer(sip, "200 OK"));
            if (requests.size() == 2)
                break;
        }
    });
    FPhone->FPhone.Shutdown(kPatienceMs);
    peer.join();

    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"BYE", "REGISTER"}));
    EXPECT_EQ(FPhone->Starting("ended"), std::vector<std::string>{"ended line=1 code= duration=0"});
    EXPECT_TRUE(FPhone->Printed("unregistered"));
    EXPECT_FALSE(FPhone->FPhone.Client().Active());
}

// ---- Two phones ----

class CliTwoPhones : public CliPhoneTest, public ::testing::WithParamInterface<TDtmfMethod> {};

// Alice dials Bob directly (each one's server is the other), Bob answers, digits go both
// ways, Alice records and hangs up.
TEST_P(CliTwoPhones, CallRingsIsAnsweredCarriesDigitsAndEnds)
{
    const int bobPort = FreePort();
    TCliOptions aliceOptions = PhoneOptions(0, bobPort, "alice");
    aliceOptions.FDtmf = GetParam();
    TPhone alice(aliceOptions);
    ASSERT_TRUE(alice.Start());
    TCliOptions bobOptions = PhoneOptions(bobPort, alice.FPhone.LocalPort(), "bob");
    bobOptions.FDtmf = GetParam();
    TPhone bob(bobOptions);
    ASSERT_TRUE(bob.Start()) << ::testing::PrintToString(bob.FOut);

    EXPECT_EQ(alice.Run("dial sip:bob"), std::vector<std::string>{"ok dial line=1 number=bob"}); // the scheme is optional
    ASSERT_TRUE(Until([&] { return bob.Printed("incoming line=1 from=alice") && alice.Printed("ringing line=1"); },
                      {&alice, &bob}))
        << ::testing::PrintToString(alice.FOut) << ::testing::PrintToString(bob.FOut);
    EXPECT_EQ(alice.Run("lines")[0], "line 1 state=ringing number=bob current");
    EXPECT_EQ(bob.Run("lines")[0], "line 1 state=incoming number=alice current");

    EXPECT_EQ(bob.Run("answer"), std::vector<std::string>{"answered line=1"});
    ASSERT_TRUE(Until([&] { return alice.Printed("answered line=1"); }, {&alice, &bob}));
    EXPECT_EQ(alice.Run("record"), std::vector<std::string>{"ok record line=1"});
    EXPECT_EQ(alice.Run("lines")[0], "line 1 state=talking number=bob recording current");

    // A repeated key counts twice.
    EXPECT_EQ(alice.Run("dtmf 1#99"), std::vector<std::string>{"ok dtmf line=1 digits=1#99"});
    ASSERT_TRUE(Until([&] { return bob.Starting("dtmf").size() >= 4; }, {&alice, &bob}))
        << ::testing::PrintToString(bob.FOut);
    bob.FPhone.Pump(200);
    EXPECT_EQ(bob.Starting("dtmf"), (std::vector<std::string>{"dtmf line=1 digit=1", "dtmf line=1 digit=#",
                                                               "dtmf line=1 digit=9", "dtmf line=1 digit=9"}));
    EXPECT_EQ(bob.Run("dtmf 5"), std::vector<std::string>{"ok dtmf line=1 digits=5"});
    ASSERT_TRUE(Until([&] { return !alice.Starting("dtmf").empty(); }, {&alice, &bob}));
    EXPECT_EQ(alice.Starting("dtmf"), std::vector<std::string>{"dtmf line=1 digit=5"});

    EXPECT_EQ(alice.Run("hangup"), std::vector<std::string>{"ok hangup line=1"});
    ASSERT_TRUE(Until([&] { return !alice.Starting("ended").empty() && !bob.Starting("ended").empty(); },
                      {&alice, &bob}));
    EXPECT_EQ(alice.Starting("ended")[0].rfind("ended line=1 code= duration=", 0), 0u) << alice.Starting("ended")[0];
    EXPECT_EQ(bob.Starting("ended")[0].rfind("ended line=1 code= duration=", 0), 0u) << bob.Starting("ended")[0];
    EXPECT_EQ(alice.Run("lines")[0], "line 1 state=idle recorded current");
    EXPECT_EQ(bob.Run("lines")[0], "line 1 state=idle current");

    // The recording outlives the call.
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("talvo-cli-test-" + std::to_string(getpid()) + ".wav");
    EXPECT_EQ(alice.Run("save " + file.string()), std::vector<std::string>{"saved " + file.string()});
    std::ifstream in(file, std::ios::binary);
    std::string header(22, '\0');
    in.read(header.data(), 22);
    EXPECT_EQ(header.substr(0, 4), "RIFF");
    EXPECT_EQ(header.substr(8, 4), "WAVE");
    EXPECT_EQ(uint8_t(header[20]), 0x31); // GSM 6.10
    EXPECT_GT(std::filesystem::file_size(file), 48u + 65u);
    std::filesystem::remove(file);

    for (TPhone* phone : {&alice, &bob})
        EXPECT_TRUE(phone->Starting("error").empty()) << ::testing::PrintToString(phone->FOut);
}

INSTANTIATE_TEST_SUITE_P(Dtmf, CliTwoPhones, ::testing::Values(dtmfRFC2833, dtmfInBand),
                         [](const auto& info) { return info.param == dtmfRFC2833 ? "Rfc2833" : "InBand"; });

// ---- Ring ----

// The ring plays on the ring device, not the call's, from the incoming call until the user
// answers or refuses it; nothing more reaches the device after that.
TEST_F(CliPhoneTest, RingsOnTheRingDeviceUntilAnsweredOrRefused)
{
    for (const std::string command : {"answer", "reject"}) {
        auto backend = std::make_shared<TMemoryAudioBackend>(1, 2);
        SetAudioBackend(backend);
        const auto ring = backend->SetPlaybackToMemory(1);
        const auto call = backend->SetPlaybackToMemory(0);
        TScriptedPeer peer;
        TCliOptions options = PhoneOptions(0, peer.Port(), "alice");
        options.FRingDevice = 1;
        TPhone phone(options);
        ASSERT_TRUE(phone.Start());
        const int port = phone.FPhone.LocalPort();
        peer.SendTo(port, Invite(port, peer.Port(), "in1", "bob"));
        ASSERT_TRUE(Until([&] { return phone.Printed("incoming line=1 from=bob"); }, {&phone}));

        ASSERT_TRUE(ring->WaitForSamples(TRingThread::kPieceBytes, kPatienceMs)) << command;
        EXPECT_EQ(ring->GetSampleRate(), TRingThread::kSampleRate);
        EXPECT_TRUE(call->GetSamples().empty()) << command;

        phone.Run(command);
        const size_t rung = ring->GetSamples().size();
        phone.FPhone.Pump(300);
        EXPECT_EQ(ring->GetSamples().size(), rung) << "still ringing after " << command;
    }
}

TEST_F(CliPhoneTest, NoRingWithNoRingOrWithFiles)
{
    for (const bool files : {false, true}) {
        auto backend = std::make_shared<TMemoryAudioBackend>(1, 1);
        SetAudioBackend(backend);
        const auto device = backend->SetPlaybackToMemory(0);
        TScriptedPeer peer;
        TCliOptions options = PhoneOptions(0, peer.Port(), "alice");
        if (files)
            options.FAudio = TCliOptions::audioFile;
        else
            options.FNoRing = true;
        TPhone phone(options);
        ASSERT_TRUE(phone.Start());
        const int port = phone.FPhone.LocalPort();
        peer.SendTo(port, Invite(port, peer.Port(), "in1", "bob"));
        ASSERT_TRUE(Until([&] { return phone.Printed("incoming line=1 from=bob"); }, {&phone}));
        phone.FPhone.Pump(300);
        EXPECT_TRUE(device->GetSamples().empty()) << (files ? "file audio" : "--no-ring");
    }
}

// ---- Answers, number forms, lines ----

namespace {

// The next request of Method the peer receives, answers and retransmissions aside; empty
// when none came.
std::string ReceiveRequest(TScriptedPeer& peer, const std::string& method)
{
    for (std::string sip = peer.ReceiveSip(); !sip.empty(); sip = peer.ReceiveSip())
        if (FirstLine(sip).rfind(method + " ", 0) == 0)
            return sip;
    return {};
}

// An incoming call from the peer on the phone's next free line, answered: "talking".
void TalkWithPeer(TPhone& phone, TScriptedPeer& peer, const std::string& callId, const std::string& from)
{
    const int port = phone.FPhone.LocalPort();
    peer.SendTo(port, Invite(port, peer.Port(), callId, from));
    ASSERT_TRUE(Until([&] { return !phone.Starting("incoming").empty() &&
                                   phone.Starting("incoming").back().ends_with(" from=" + from); },
                      {&phone}))
        << ::testing::PrintToString(phone.FOut);
}

} // namespace

// Each command that does something says so in one line, or says why not.
TEST_F(CliPhoneWithPeer, EveryCommandAnswersOkOrAnErrorWithTheReason)
{
    TalkWithPeer(*FPhone, FPeer, "t1", "bob");
    ASSERT_EQ(FPhone->Run("answer"), std::vector<std::string>{"answered line=1"});
    const std::string recording = std::filesystem::temp_directory_path() /
                                  ("talvo-cli-answers-" + std::to_string(getpid()) + ".wav");

    const struct {
        std::string FCommand;
        std::vector<std::string> FAnswer;
    } cases[] = {
        {"mute", {"ok mute line=1"}},
        {"unmute", {"ok unmute line=1"}},
        {"dtmf 12", {"ok dtmf line=1 digits=12"}},
        {"dtmf 1a", {"error DIGITS are 0-9, * and #; usage: dtmf DIGITS"}},
        {"record", {"ok record line=1"}},
        {"save " + recording, {"saved " + recording}},
        {"play /nonexistent/talvo.wav",
         {"error cannot read the sound file \"/nonexistent/talvo.wav\": No such file or directory"}},
        {"device mic 0", {"ok device mic=0 line=1 name=Memory capture 0"}},
        {"device speaker PLAYBACK", {"ok device speaker=0 line=1 name=Memory playback 0"}},
        {"device speaker -1", {"ok device speaker=-1 line=1"}},
        {"device ring 0", {"ok device ring=0 name=Memory playback 0"}},
        {"device speaker 5", {"error no playback device 5 (0 to 0); see devices"}},
        {"device mic headset", {"error no capture device's name holds \"headset\"; see devices"}},
        {"device camera 1", {"error choose mic, speaker or ring; usage: device mic|speaker|ring N|NAME"}},
        {"device mic", {"error device needs mic|speaker|ring N|NAME; usage: device mic|speaker|ring N|NAME"}},
        {"message bob hi", {"ok message to=bob"}},
        {"unregister", {"error not registered"}},
        {"resume", {"error no held call to resume on line 1 (talking)"}},
        {"hold", {"ok hold line=1"}},
        {"hold", {"error no call in progress to hold on line 1 (held)"}},
        {"resume", {"ok resume line=1"}},
        {"answer", {"error no call to answer on line 1 (talking)"}},
        {"help nosuch", {"error no command \"nosuch\"; help alone lists them; usage: help [COMMAND]"}},
        {"transfer bob@192.0.2.7", {"error bob@192.0.2.7 is not on the account's server 127.0.0.1; give a user of "
                                    "127.0.0.1"}},
        {"transfer <sip:carol@127.0.0.1>", {"ok transfer line=1 to=carol"}},
        {"hangup", {"ok hangup line=1"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FPhone->Run(c.FCommand), c.FAnswer) << c.FCommand;
    std::filesystem::remove(recording);
}

// help lists every command with a sentence, and help COMMAND adds an example of it.
TEST_F(CliPhoneWithPeer, HelpExplainsEveryCommandWithAnExample)
{
    const std::vector<std::string> list = FPhone->Run("help");
    ASSERT_GT(list.size(), 20u);
    std::vector<std::string> names;
    for (const std::string& line : list) {
        EXPECT_EQ(line.rfind("help ", 0), 0u) << line;
        const size_t colon = line.find(": ");
        if (colon == std::string::npos)
            continue; // the closing remark
        EXPECT_GT(line.size(), colon + 20) << "no sentence: " << line;
        names.push_back(line.substr(5, line.find_first_of(" :", 5) - 5));
    }
    for (const char* expected : {"dial", "answer", "hold", "transfer", "mute", "unmute", "device", "help", "quit"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    for (const std::string& name : names) {
        const std::vector<std::string> one = FPhone->Run("help " + name);
        ASSERT_EQ(one.size(), 2u) << name;
        EXPECT_EQ(one[0].rfind("help " + name, 0), 0u) << one[0];
        EXPECT_EQ(one[1].rfind("help example: " + name, 0), 0u) << one[1];
    }
    EXPECT_EQ(FPhone->Run("HELP Dial")[1], "help example: dial 06 12 34 56 78   or   dial sip:bob@127.0.0.1:5062");
}

// Numbers with separators, pasted addresses and full addresses reach the server as the
// engine writes them; each call takes the next free line.
TEST_F(CliPhoneWithPeer, DialTakesNumbersAndAddressesAsPeopleTypeThem)
{
    const struct {
        const char* FCommand;
        const char* FRequestLine;
        const char* FAnswer;
    } cases[] = {
        {"dial 06 12 34 56 78", "INVITE sip:0612345678@127.0.0.1 SIP/2.0", "ok dial line=1 number=0612345678"},
        {"dial 06.12-34", "INVITE sip:061234@127.0.0.1 SIP/2.0", "ok dial line=2 number=061234"},
        {"dial <sip:bob@127.0.0.1>", "INVITE sip:bob@127.0.0.1 SIP/2.0", "ok dial line=3 number=bob@127.0.0.1"},
        {"dial sip:bob@127.0.0.1:25080", "INVITE sip:bob@127.0.0.1:25080 SIP/2.0",
         "ok dial line=4 number=bob@127.0.0.1:25080"},
        {"dial \"Carol\" <sip:carol@127.0.0.1;transport=udp>", "INVITE sip:carol@127.0.0.1 SIP/2.0",
         "ok dial line=5 number=carol@127.0.0.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FPhone->Run(c.FCommand), std::vector<std::string>{c.FAnswer});
        EXPECT_EQ(FirstLine(ReceiveRequest(FPeer, "INVITE")), c.FRequestLine) << c.FCommand;
    }
    EXPECT_EQ(FPhone->FPhone.CurrentLine(), 5);
    for (const char* wrong : {"dial bob carol", "dial 06 12 bob", "dial sip:bob@127.0.0.1:99999", "dial <sip:bob"}) {
        const std::vector<std::string> out = FPhone->Run(wrong);
        ASSERT_EQ(out.size(), 1u) << wrong;
        EXPECT_TRUE(out[0].starts_with("error ") && out[0].ends_with("; usage: dial NUMBER")) << out[0];
    }
    EXPECT_EQ(FPhone->Run("dial 123"), std::vector<std::string>{"ok dial line=6 number=123"});
    EXPECT_EQ(FPhone->Run("dial 124"), std::vector<std::string>{"error all six lines are busy: hang one up first"});
}

// The server refuses the call: the line says the code and the reason the server gave.
TEST_F(CliPhoneWithPeer, AFailedCallEndsWithItsCodeAndReason)
{
    const struct {
        const char* FStatus;
        const char* FEnded;
    } cases[] = {
        {"404 Not Found", "ended line=1 code=404 duration=0 reason=Not Found"},
        {"486 Busy Here", "ended line=1 code=486 duration=0 reason=Busy Here"},
        {"599 Odd", "ended line=1 code=599 duration=0 reason=Odd"},
        {"503 Service Unavailable\x01", "ended line=1 code=503 duration=0 reason=Service Unavailable"},
    };
    for (const auto& c : cases) {
        FPhone->FOut.clear();
        ASSERT_EQ(FPhone->Run("dial bob"), std::vector<std::string>{"ok dial line=1 number=bob"});
        const std::string invite = ReceiveRequest(FPeer, "INVITE");
        FPeer.SendTo(FPhone->FPhone.LocalPort(), Answer(invite, c.FStatus));
        EXPECT_TRUE(Until([&] { return !FPhone->Starting("ended").empty(); }, {FPhone.get()}));
        EXPECT_EQ(FPhone->Starting("ended"), std::vector<std::string>{c.FEnded});
    }
}

// With a call in progress on line 1 and another ringing on line 2, answer alone answers line
// 2 and holds line 1; taking line 1 back holds line 2; a new call holds whatever talks.
TEST_F(CliPhoneWithPeer, AnswerFindsTheRingingLineAndOnlyOneCallTalksAtATime)
{
    TalkWithPeer(*FPhone, FPeer, "a1", "bob");
    ASSERT_EQ(FPhone->Run("answer"), std::vector<std::string>{"answered line=1"});
    TalkWithPeer(*FPhone, FPeer, "a2", "carol");
    EXPECT_EQ(FPhone->Starting("incoming").back(), "incoming line=2 from=carol");
    EXPECT_EQ(FPhone->FPhone.CurrentLine(), 1);

    EXPECT_EQ(FPhone->Run("answer"), (std::vector<std::string>{"ok hold line=1", "answered line=2"}));
    const std::string hold = ReceiveRequest(FPeer, "INVITE");
    EXPECT_EQ(HeaderValue(hold, "Call-ID"), "a1");
    EXPECT_NE(hold.find("a=sendonly"), std::string::npos) << hold;
    EXPECT_EQ(FPhone->Run("lines"),
              (std::vector<std::string>{"line 1 state=held number=bob", "line 2 state=talking number=carol current",
                                        "line 3 state=idle", "line 4 state=idle", "line 5 state=idle",
                                        "line 6 state=idle"}));

    EXPECT_EQ(FPhone->Run("resume 1"), (std::vector<std::string>{"ok hold line=2", "ok resume line=1"}));
    EXPECT_EQ(FPhone->Run("lines")[0], "line 1 state=talking number=bob current");
    EXPECT_EQ(FPhone->Run("lines")[1], "line 2 state=held number=carol");

    // Dialling while line 1 talks: the call goes to the first free line, line 1 waits.
    EXPECT_EQ(FPhone->Run("dial dave"), (std::vector<std::string>{"ok hold line=1", "ok dial line=3 number=dave"}));
    EXPECT_EQ(FPhone->Run("lines")[0], "line 1 state=held number=bob");
    EXPECT_EQ(FPhone->Run("lines")[2], "line 3 state=calling number=dave current");

    // Only line 4 rings, the current line is busy calling: answer takes line 4.
    TalkWithPeer(*FPhone, FPeer, "a4", "erin");
    EXPECT_EQ(FPhone->Run("answer"), std::vector<std::string>{"answered line=4"});
    EXPECT_EQ(FPhone->FPhone.CurrentLine(), 4);

    // reject alone finds the ringing line too, and the line is free at once.
    TalkWithPeer(*FPhone, FPeer, "a5", "frank");
    EXPECT_EQ(FPhone->Run("reject"), std::vector<std::string>{"ended line=5 code= duration=0"});
    EXPECT_EQ(FPhone->Run("lines")[4], "line 5 state=idle current");
}

// What becomes of our REFER is printed: refused by the far end, failed at the target, or
// the call handed over.
TEST_F(CliPhoneWithPeer, TheOutcomeOfATransferIsPrinted)
{
    TalkWithPeer(*FPhone, FPeer, "x1", "bob");
    ASSERT_EQ(FPhone->Run("answer"), std::vector<std::string>{"answered line=1"});
    const int port = FPhone->FPhone.LocalPort();
    int notifies = 0;
    std::string refer;
    // Within the call's dialog: our tag is the one our REFER carries in its From.
    const auto notify = [&](const std::string& status) {
        const std::string frag = "SIP/2.0 " + status + "\r\n";
        const std::string ours = ParameterValue(HeaderValue(refer, "From"), "tag");
        FPeer.SendTo(port, "NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                               std::to_string(FPeer.Port()) + ";branch=z9hG4bKn" + std::to_string(++notifies) +
                               "\r\nFrom: <sip:bob@127.0.0.1>;tag=fx1\r\nTo: <sip:alice@127.0.0.1>;tag=" + ours +
                               "\r\nCall-ID: x1\r\n"
                               "CSeq: " + std::to_string(notifies + 1) + " NOTIFY\r\nEvent: refer\r\n"
                               "Content-Type: message/sipfrag\r\nContent-Length: " +
                               std::to_string(frag.size()) + "\r\n\r\n" + frag);
    };

    // The target could not be reached: the far end says so, the call goes on.
    ASSERT_EQ(FPhone->Run("transfer 06 12"), std::vector<std::string>{"ok transfer line=1 to=0612"});
    refer = ReceiveRequest(FPeer, "REFER");
    EXPECT_EQ(HeaderValue(refer, "Refer-To"), "<sip:0612@127.0.0.1:" + std::to_string(FPeer.Port()) + ">");
    FPeer.SendTo(port, Answer(refer, "202 Accepted"));
    notify("100 Trying");
    notify("500 Connection timed out");
    EXPECT_TRUE(Until([&] { return FPhone->Printed("transfer line=1 failed"); }, {FPhone.get()}))
        << ::testing::PrintToString(FPhone->FOut);
    EXPECT_EQ(FPhone->Run("lines")[0], "line 1 state=talking number=bob current");

    // The far end refuses the REFER itself, credentials or not.
    ASSERT_EQ(FPhone->Run("transfer dave"), std::vector<std::string>{"ok transfer line=1 to=dave"});
    for (int i = 0; i < 2; ++i)
        FPeer.SendTo(port, Answer(ReceiveRequest(FPeer, "REFER"), "403 Forbidden"));
    EXPECT_TRUE(Until([&] { return FPhone->Starting("transfer line=1 failed").size() == 2; }, {FPhone.get()}))
        << ::testing::PrintToString(FPhone->FOut);

    // Handed over: our leg ends.
    ASSERT_EQ(FPhone->Run("transfer carol"), std::vector<std::string>{"ok transfer line=1 to=carol"});
    refer = ReceiveRequest(FPeer, "REFER");
    FPeer.SendTo(port, Answer(refer, "202 Accepted"));
    notify("200 OK");
    EXPECT_TRUE(Until([&] { return FPhone->Printed("transfer line=1 done"); }, {FPhone.get()}))
        << ::testing::PrintToString(FPhone->FOut);
    // Each status the far end reported is printed as it came, a failure with its reason.
    EXPECT_EQ(FPhone->Starting("transfer"),
              (std::vector<std::string>{"transfer line=1 status=100",
                                        "transfer line=1 status=500 reason=Connection timed out",
                                        "transfer line=1 failed", "transfer line=1 failed",
                                        "transfer line=1 status=200", "transfer line=1 done"}));
}

// The far end transfers our call: the line says to whom, the call to the target takes a new
// line and becomes current, and the old line ends once the target answers. A failed call to
// the target leaves the old line as it was. With --refuse-transfer the REFER is declined.
TEST_F(CliPhoneWithPeer, BeingTransferredIsPrintedAndTheTargetIsCalledOnANewLine)
{
    TalkWithPeer(*FPhone, FPeer, "r1", "bob");
    ASSERT_EQ(FPhone->Run("answer"), std::vector<std::string>{"answered line=1"});
    const std::string ok = ReceiveRequest(FPeer, "SIP/2.0 200");
    const std::string ours = ParameterValue(HeaderValue(ok, "To"), "tag");
    ASSERT_FALSE(ours.empty()) << ok;
    const int port = FPhone->FPhone.LocalPort();
    int cseq = 1;
    const auto refer = [&](const std::string& target) {
        ++cseq;
        FPeer.SendTo(port, "REFER sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                               std::to_string(FPeer.Port()) + ";branch=z9hG4bKrf" + std::to_string(cseq) +
                               "\r\nFrom: <sip:bob@127.0.0.1>;tag=fr1\r\nTo: <sip:alice@127.0.0.1>;tag=" + ours +
                               "\r\nCall-ID: r1\r\nCSeq: " + std::to_string(cseq) +
                               " REFER\r\nRefer-To: <sip:" + target + "@127.0.0.1>\r\nContent-Length: 0\r\n\r\n");
        // (Our 200 to Bob's INVITE, never acknowledged here, may come again meanwhile.)
        EXPECT_EQ(FirstLine(ReceiveRequest(FPeer, "SIP/2.0 202")), "SIP/2.0 202 Accepted");
        return ReceiveRequest(FPeer, "INVITE");
    };

    // The target is busy: said on its line, and line 1 talks on.
    std::string invite = refer("dave");
    ASSERT_TRUE(Until([&] { return FPhone->Printed("transferred line=1 to=dave new-line=2"); }, {FPhone.get()}))
        << ::testing::PrintToString(FPhone->FOut);
    EXPECT_EQ(FPhone->FPhone.CurrentLine(), 2);
    FPeer.SendTo(port, Answer(invite, "486 Busy Here"));
    ASSERT_TRUE(Until([&] { return FPhone->Printed("ended line=2 code=486 duration=0 reason=Busy Here"); },
                      {FPhone.get()}))
        << ::testing::PrintToString(FPhone->FOut);
    EXPECT_EQ(FPhone->Run("lines")[0], "line 1 state=talking number=bob");

    // The target answers: line 1 ends, line 2 talks.
    FPhone->Run("line 1");
    invite = refer("carol");
    ASSERT_TRUE(Until([&] { return FPhone->Printed("transferred line=1 to=carol new-line=2"); }, {FPhone.get()}))
        << ::testing::PrintToString(FPhone->FOut);
    FPeer.SendTo(port, Answer(invite, "180 Ringing"));
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 41002 RTP/AVP 0 101\r\n";
    std::string answered = Answer(invite, "200 OK",
                                  "Contact: <sip:carol@127.0.0.1:" + std::to_string(FPeer.Port()) +
                                      ">\r\nContent-Type: application/sdp\r\n");
    answered.replace(answered.rfind("Content-Length: 0"), 17, "Content-Length: " + std::to_string(sdp.size()));
    FPeer.SendTo(port, answered + sdp);
    const std::string bye = ReceiveRequest(FPeer, "BYE");
    EXPECT_EQ(HeaderValue(bye, "Call-ID"), "r1");
    FPeer.SendTo(port, Answer(bye, "200 OK"));
    ASSERT_TRUE(Until([&] { return !FPhone->Starting("ended line=1").empty(); }, {FPhone.get()}))
        << ::testing::PrintToString(FPhone->FOut);
    EXPECT_EQ(FPhone->Starting("ringing"), std::vector<std::string>{"ringing line=2"});
    EXPECT_TRUE(FPhone->Printed("answered line=2")) << ::testing::PrintToString(FPhone->FOut);
    EXPECT_EQ(FPhone->Run("lines")[0], "line 1 state=idle");
    EXPECT_EQ(FPhone->Run("lines")[1], "line 2 state=talking number=carol current");
    EXPECT_TRUE(FPhone->Starting("error").empty()) << ::testing::PrintToString(FPhone->FOut);

    // A phone that refuses transfers declines, and nothing is printed.
    TCliOptions options = PhoneOptions(0, FPeer.Port(), "alice");
    options.FRefuseTransfer = true;
    TPhone refusing(options);
    ASSERT_TRUE(refusing.Start());
    TalkWithPeer(refusing, FPeer, "r2", "bob");
    ASSERT_EQ(refusing.Run("answer"), std::vector<std::string>{"answered line=1"});
    std::string refusingOk; // the first phone's 200 to Bob may still be repeated
    do
        refusingOk = ReceiveRequest(FPeer, "SIP/2.0 200");
    while (!refusingOk.empty() && HeaderValue(refusingOk, "Call-ID") != "r2");
    FPeer.SendTo(refusing.FPhone.LocalPort(),
                 "REFER sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(FPeer.Port()) +
                     ";branch=z9hG4bKrf99\r\nFrom: <sip:bob@127.0.0.1>;tag=fr2\r\n" + HeaderLine(refusingOk, "To") +
                     "\r\nCall-ID: r2\r\nCSeq: 9 REFER\r\nRefer-To: <sip:carol@127.0.0.1>\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(FirstLine(ReceiveRequest(FPeer, "SIP/2.0 603")), "SIP/2.0 603 Decline");
    refusing.FPhone.Pump(50);
    EXPECT_TRUE(refusing.Starting("transferred").empty());
    EXPECT_EQ(refusing.Run("lines")[0], "line 1 state=talking number=bob current");
}

// Without --server, a full address is called where it says; the other phone, also without a
// server, answers, and the hang-up reaches it.
TEST_F(CliPhoneTest, WithoutAServerAFullAddressIsCalledDirectly)
{
    TPhone bob(PhoneOptions(0, 0, "bob"));
    ASSERT_TRUE(bob.Start());
    TPhone alice(PhoneOptions(0, 0, "alice"));
    ASSERT_TRUE(alice.Start());
    const std::string address = "127.0.0.1:" + std::to_string(bob.FPhone.LocalPort());

    EXPECT_EQ(alice.Run("dial sip:bob@" + address), std::vector<std::string>{"ok dial line=1 number=bob@" + address});
    ASSERT_TRUE(Until([&] { return bob.Printed("incoming line=1 from=alice"); }, {&alice, &bob}))
        << ::testing::PrintToString(alice.FOut) << ::testing::PrintToString(bob.FOut);
    EXPECT_EQ(bob.Run("answer"), std::vector<std::string>{"answered line=1"});
    ASSERT_TRUE(Until([&] { return alice.Printed("answered line=1"); }, {&alice, &bob}))
        << ::testing::PrintToString(alice.FOut);
    EXPECT_EQ(alice.Run("hangup"), std::vector<std::string>{"ok hangup line=1"});
    ASSERT_TRUE(Until([&] { return !alice.Starting("ended").empty() && !bob.Starting("ended").empty(); },
                      {&alice, &bob}));
    EXPECT_EQ(alice.Starting("ended")[0].rfind("ended line=1 code= duration=", 0), 0u) << alice.Starting("ended")[0];
    EXPECT_EQ(bob.Starting("ended")[0].rfind("ended line=1 code= duration=", 0), 0u) << bob.Starting("ended")[0];
    for (TPhone* phone : {&alice, &bob})
        EXPECT_TRUE(phone->Starting("error").empty()) << ::testing::PrintToString(phone->FOut);
}

// --srtp holds for a full address called without a server too: the call it places offers
// keys, and the phone it calls answers with SRTP.
TEST_F(CliPhoneTest, AFullAddressCalledDirectlyKeepsTheMediaEncryptionSetting)
{
    TPhone bob(PhoneOptions(0, 0, "bob"));
    ASSERT_TRUE(bob.Start());
    TCliOptions aliceOptions = PhoneOptions(0, 0, "alice");
    aliceOptions.FSrtp = TMediaEncryption::Mandatory;
    TPhone alice(aliceOptions);
    ASSERT_TRUE(alice.Start());
    alice.Run("dial sip:bob@127.0.0.1:" + std::to_string(bob.FPhone.LocalPort()));
    ASSERT_TRUE(Until([&] { return bob.Printed("incoming line=1 from=alice"); }, {&alice, &bob}))
        << ::testing::PrintToString(alice.FOut);
    bob.Run("answer");
    ASSERT_TRUE(Until([&] { return !alice.Starting("answered").empty(); }, {&alice, &bob}))
        << ::testing::PrintToString(alice.FOut);
    EXPECT_EQ(alice.Starting("answered"), std::vector<std::string>{"answered line=1 srtp=1"});
    EXPECT_EQ(bob.Starting("answered"), std::vector<std::string>{"answered line=1 srtp=1"});
}

// Devices named at start are looked up then, by number or by part of the name; a device
// that is not there stops the start with the reason instead of failing the first call.
TEST_F(CliPhoneTest, DevicesAreCheckedAtStartByNumberOrName)
{
    SetAudioBackend(std::make_shared<TMemoryAudioBackend>(2, 2));
    const struct {
        std::function<void(TCliOptions&)> FSet;
        const char* FError; // empty: starts
    } cases[] = {
        {[](TCliOptions& o) { o.FMicDeviceName = "capture 1"; }, ""},
        {[](TCliOptions& o) { o.FSpeakerDeviceName = "MEMORY PLAYBACK 0"; }, ""},
        {[](TCliOptions& o) { o.FRingDevice = 1; }, ""},
        {[](TCliOptions& o) { o.FMicDevice = 2; }, "error no capture device 2 (0 to 1); see devices"},
        {[](TCliOptions& o) { o.FRingDevice = 7; }, "error no playback device 7 (0 to 1); see devices"},
        {[](TCliOptions& o) { o.FSpeakerDeviceName = "usb"; },
         "error no playback device's name holds \"usb\"; see devices"},
        {[](TCliOptions& o) { o.FMicDeviceName = "memory"; },
         "error several capture devices match \"memory\" (0 Memory capture 0, 1 Memory capture 1); give its number"},
    };
    for (const auto& c : cases) {
        TCliOptions options = PhoneOptions(0, 0, "alice");
        c.FSet(options);
        TPhone phone(options);
        const bool started = phone.Start();
        EXPECT_EQ(started, std::string(c.FError).empty()) << c.FError;
        if (!started)
            EXPECT_EQ(phone.FOut, std::vector<std::string>{c.FError});
    }
}

// "device speaker" during a call moves what the call plays to the new device at once; the old
// device hears no more of it.
TEST_F(CliPhoneTest, DeviceDuringACallMovesItsSound)
{
    auto backend = std::make_shared<TMemoryAudioBackend>(1, 3);
    SetAudioBackend(backend);
    const auto first = backend->SetPlaybackToMemory(0);
    const auto second = backend->SetPlaybackToMemory(1);
    TPhone bob(PhoneOptions(0, 0, "bob"));
    ASSERT_TRUE(bob.Start());
    TCliOptions aliceOptions = PhoneOptions(0, 0, "alice");
    aliceOptions.FSpeakerDeviceName = "playback 2"; // what alice hears stays off bob's devices
    TPhone alice(aliceOptions);
    ASSERT_TRUE(alice.Start());
    alice.Run("dial sip:bob@127.0.0.1:" + std::to_string(bob.FPhone.LocalPort()));
    ASSERT_TRUE(Until([&] { return bob.Printed("incoming line=1 from=alice"); }, {&alice, &bob}));
    bob.Run("answer");
    ASSERT_TRUE(Until([&] { return alice.Printed("answered line=1"); }, {&alice, &bob}));
    // Bob hears alice on the default device, 0.
    ASSERT_TRUE(first->WaitForSamples(1600, kPatienceMs));

    EXPECT_EQ(bob.Run("device speaker Memory playback 1"),
              std::vector<std::string>{"ok device speaker=1 line=1 name=Memory playback 1"});
    const size_t onFirst = first->GetSamples().size();
    const size_t onSecond = second->GetSamples().size();
    ASSERT_TRUE(Until([&] { return second->GetSamples().size() >= onSecond + 1600; }, {&alice, &bob}));
    bob.FPhone.Pump(200);
    // What device 0 got after the move is at most what was already on its way to it.
    EXPECT_LE(first->GetSamples().size(), onFirst + 320 * 16);
    for (TPhone* phone : {&alice, &bob})
        EXPECT_TRUE(phone->Starting("error").empty()) << ::testing::PrintToString(phone->FOut);
}
