// Two talvo-cli phones registered at kamailio, a record-routing proxy: the call between them,
// hold and resume, digits, and the hang-up by either side all pass through the proxy, which
// lets a request inside a dialog through only along the route it recorded. Then the same
// phones over TCP, and over TLS with mandatory SRTP, each keeping its connection to the proxy.
#include "tests/interop/Baresip.h"
#include "tests/interop/CliProcess.h"
#include "tests/interop/Kamailio.h"
#include "tests/interop/TestCertificates.h"
#include "tests/interop/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace talvo::test;

namespace {

class CliKamailio : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string kamailio = FindInPath("kamailio");
        const std::string sox = FindInPath("sox");
        if (kamailio.empty() || sox.empty())
            GTEST_SKIP() << "kamailio or sox is not installed (scripts/install-deps.sh --test installs them)";
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-cli-kamailio-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        FDir = templ;
        ASSERT_TRUE(MakeTone(sox, FDir / "tone.wav", 1000, 2));
        FProxyPort = FreeUdpPort();
        ASSERT_NE(FProxyPort, 0);
        ASSERT_TRUE(FProxy.Start(kamailio, FProxyPort)) << "kamailio did not start" << FProxy.Report();
    }
    void TearDown() override
    {
        FProxy.Stop();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }

    // A phone of User registered at the proxy.
    void StartPhone(TCliProcess& phone, const std::string& user, std::vector<std::string> options)
    {
        const std::vector<std::string> common{"--port", "0", "--server", "127.0.0.1:" + std::to_string(FProxyPort),
                                              "--user", user, "--mic", (FDir / "tone.wav").string(), "--register"};
        options.insert(options.begin(), common.begin(), common.end());
        ASSERT_TRUE(phone.Start(options)) << user << " did not start" << Report();
        ASSERT_TRUE(phone.WaitForLine("registered")) << user << " did not register" << Report();
    }

    // Alice calls Bob through the proxy; Bob answers at once.
    void Connect(const std::string& dtmf)
    {
        ASSERT_NO_FATAL_FAILURE(StartPhone(FAlice, "alice", {"--dtmf", dtmf}));
        ASSERT_NO_FATAL_FAILURE(StartPhone(FBob, "bob", {"--auto-answer", "--dtmf", dtmf}));
        FAlice.Send("dial bob");
        ASSERT_TRUE(FBob.WaitForLine("incoming line=1 from=alice")) << Report();
        ASSERT_TRUE(FAlice.WaitForLine("answered line=1")) << Report();
        ASSERT_TRUE(FBob.WaitForLine("answered line=1")) << Report();
    }

    // Alice holds and resumes; Bob is told both times, so both re-INVITEs got through.
    void HoldAndResume()
    {
        FAlice.Send("hold");
        EXPECT_TRUE(FBob.WaitForLine("held-by-peer line=1")) << Report();
        FAlice.Send("lines");
        EXPECT_TRUE(FAlice.WaitForPrefix("line 1 state=held number=bob")) << Report();
        FAlice.Send("resume");
        EXPECT_TRUE(FBob.WaitForLine("resumed-by-peer line=1")) << Report();
        FAlice.Send("lines");
        EXPECT_TRUE(FAlice.WaitForPrefix("line 1 state=talking number=bob")) << Report();
    }

    // Both ends report the end of the call as a normal one, and nothing went wrong.
    void ExpectBothEnded()
    {
        EXPECT_TRUE(FAlice.WaitForPrefix("ended line=1 code= duration=")) << Report();
        EXPECT_TRUE(FBob.WaitForPrefix("ended line=1 code= duration=")) << Report();
        EXPECT_EQ(FAlice.Quit(), std::optional<int>(0)) << Report();
        EXPECT_EQ(FBob.Quit(), std::optional<int>(0)) << Report();
        EXPECT_TRUE(FAlice.Starting("error").empty()) << Report();
        EXPECT_TRUE(FBob.Starting("error").empty()) << Report();
        // Every in-dialog request went through the proxy along its recorded route.
        EXPECT_EQ(FProxy.Output().find("Not here"), std::string::npos) << Report();
    }

    std::string Report() const
    {
        return "\n[alice]" + FAlice.Transcript() + "\n[bob]" + FBob.Transcript() + FProxy.Report();
    }

    std::filesystem::path FDir;
    int FProxyPort = 0;
    TKamailio FProxy;
    TCliProcess FAlice;
    TCliProcess FBob;
};

} // namespace

TEST_F(CliKamailio, CallHoldResumeRfc2833DigitsAndTheCallerHangsUp)
{
    ASSERT_NO_FATAL_FAILURE(Connect("rfc2833"));
    ASSERT_NO_FATAL_FAILURE(HoldAndResume());

    FAlice.Send("dtmf 42#");
    EXPECT_TRUE(FBob.WaitForLine("dtmf line=1 digit=#")) << Report();
    EXPECT_EQ(FBob.Starting("dtmf"),
              (std::vector<std::string>{"dtmf line=1 digit=4", "dtmf line=1 digit=2", "dtmf line=1 digit=#"}));

    FAlice.Send("hangup 1");
    ExpectBothEnded();
    EXPECT_TRUE(FProxy.WaitFor("request BYE sip:bob@")) << Report();
}

TEST_F(CliKamailio, CallHoldResumeInfoDigitsAndTheCalledHangsUp)
{
    ASSERT_NO_FATAL_FAILURE(Connect("info"));
    ASSERT_NO_FATAL_FAILURE(HoldAndResume());

    // INFO travels inside the dialog, so through the proxy as well.
    FAlice.Send("dtmf 7");
    EXPECT_TRUE(FBob.WaitForLine("dtmf line=1 digit=7")) << Report();
    EXPECT_TRUE(FProxy.WaitFor("request INFO sip:bob@")) << Report();

    FBob.Send("hangup 1");
    ExpectBothEnded();
    EXPECT_TRUE(FProxy.WaitFor("request BYE sip:alice@")) << Report();
}

TEST_F(CliKamailio, MessagesBetweenRegisteredPhonesAreShown)
{
    ASSERT_NO_FATAL_FAILURE(StartPhone(FAlice, "alice", {}));
    ASSERT_NO_FATAL_FAILURE(StartPhone(FBob, "bob", {}));
    // Target forms as for dial; a text that starts like a status line is still a message.
    FAlice.Send("message sip:bob@127.0.0.1 SIP/2.0 is what we speak");
    EXPECT_TRUE(FBob.WaitForLine("message from=alice@127.0.0.1 text=SIP/2.0 is what we speak")) << Report();
    FBob.Send("message alice hello back");
    EXPECT_TRUE(FAlice.WaitForLine("message from=bob@127.0.0.1 text=hello back")) << Report();
    // Another host than the account's server is refused, not rewritten.
    FAlice.Send("message bob@192.0.2.1 elsewhere");
    EXPECT_TRUE(FAlice.WaitForPrefix("error bob@192.0.2.1 is not on the account's server 127.0.0.1")) << Report();
    EXPECT_EQ(FAlice.Quit(), std::optional<int>(0)) << Report();
    EXPECT_EQ(FBob.Quit(), std::optional<int>(0)) << Report();
}

namespace {

constexpr int kAliceTone = 1000;
constexpr int kBobTone = 600; // so that each direction is told apart

struct TStreamCase {
    const char* Name;
    const char* Transport;
    bool Tls; // to the TLS port, trusting the test authority, with mandatory SRTP
};

void PrintTo(const TStreamCase& c, std::ostream* os)
{
    *os << c.Name;
}

class CliKamailioStream : public ::testing::TestWithParam<TStreamCase> {
protected:
    void SetUp() override
    {
        const std::string kamailio = FindInPath("kamailio");
        const std::string sox = FindInPath("sox");
        const std::string openssl = FindInPath("openssl");
        if (kamailio.empty() || sox.empty() || openssl.empty())
            GTEST_SKIP() << "kamailio, sox or openssl is not installed (scripts/install-deps.sh --test installs them)";
        if (!std::filesystem::exists("/usr/lib/x86_64-linux-gnu/kamailio/modules/tls.so") &&
            !std::filesystem::exists("/usr/lib/kamailio/modules/tls.so"))
            GTEST_SKIP() << "kamailio's TLS module is not installed (kamailio-tls-modules)";
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-cli-kamailio-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        FDir = templ;
        ASSERT_EQ(FCertificates.Make(openssl, FDir), "");
        ASSERT_TRUE(MakeTone(sox, FDir / "alice.wav", kAliceTone, 30));
        ASSERT_TRUE(MakeTone(sox, FDir / "bob.wav", kBobTone, 30));
        FProxyPort = FreeUdpAndTcpPort();
        FTlsPort = FreeUdpAndTcpPort();
        ASSERT_NE(FProxyPort, 0);
        ASSERT_NE(FTlsPort, 0);
        ASSERT_TRUE(FProxy.StartWithTls(kamailio, FProxyPort, FTlsPort, FCertificates.ServerCertificate(),
                                        FCertificates.ServerKey()))
            << "kamailio did not start" << FProxy.Report();
    }
    void TearDown() override
    {
        FProxy.Stop();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }

    // A phone of User registered at the proxy over the case's transport, playing its tone and
    // writing what it hears.
    void StartPhone(TCliProcess& phone, const std::string& user, std::vector<std::string> options)
    {
        const TStreamCase& c = GetParam();
        const int port = c.Tls ? FTlsPort : FProxyPort;
        std::vector<std::string> common{"--port", "0", "--server", "127.0.0.1:" + std::to_string(port),
                                        "--user", user, "--transport", c.Transport,
                                        "--mic", (FDir / (user + ".wav")).string(),
                                        "--speaker", (FDir / (user + "-heard.wav")).string(), "--register"};
        if (c.Tls)
            common.insert(common.end(), {"--ca-file", FCertificates.Authority(), "--srtp", "mandatory"});
        options.insert(options.begin(), common.begin(), common.end());
        ASSERT_TRUE(phone.Start(options)) << user << " did not start" << Report();
        ASSERT_TRUE(phone.WaitForLine("registered")) << user << " did not register" << Report();
    }

    // The tone of the far end, clearly, in what Phone wrote after its first half second.
    void ExpectHeard(const std::string& user, int tone)
    {
        const TWavSound heard = ReadWav(FDir / (user + "-heard.wav"));
        ASSERT_GE(heard.FSamples.size(), size_t(heard.FRate) * 2) << user << " heard less than two seconds";
        const std::vector<int16_t> settled(heard.FSamples.begin() + heard.FRate / 2, heard.FSamples.end());
        EXPECT_GT(ToneLevel(settled, heard.FRate, tone), 2000.0) << user << " did not hear the far end";
    }

    std::string Report() const
    {
        return "\n[alice]" + FAlice.Transcript() + "\n[bob]" + FBob.Transcript() + FProxy.Report();
    }

    std::filesystem::path FDir;
    TTestCertificates FCertificates;
    int FProxyPort = 0;
    int FTlsPort = 0;
    TKamailio FProxy;
    TCliProcess FAlice;
    TCliProcess FBob;
};

} // namespace

TEST_P(CliKamailioStream, TwoPhonesCallThroughTheProxyOnTheirConnectionsAndHearEachOther)
{
    const TStreamCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartPhone(FAlice, "alice", {}));
    ASSERT_NO_FATAL_FAILURE(StartPhone(FBob, "bob", {"--auto-answer"}));
    FAlice.Send("dial bob");
    ASSERT_TRUE(FBob.WaitForLine("incoming line=1 from=alice")) << Report();
    const std::string answered =
        std::string("answered line=1") + (c.Tls ? " srtp=1" : "") + " transport=" + c.Transport;
    ASSERT_TRUE(FAlice.WaitForLine(answered)) << Report();
    ASSERT_TRUE(FBob.WaitForLine(answered)) << Report();
    // Over two seconds of sound each way.
    ASSERT_TRUE(FAlice.WaitForReceived(125)) << Report();
    ASSERT_TRUE(FBob.WaitForReceived(125)) << Report();

    FAlice.Send("hangup 1");
    EXPECT_TRUE(FAlice.WaitForPrefix("ended line=1 code= duration=")) << Report();
    EXPECT_TRUE(FBob.WaitForPrefix("ended line=1 code= duration=")) << Report();
    EXPECT_EQ(FAlice.Quit(), std::optional<int>(0)) << Report();
    EXPECT_EQ(FBob.Quit(), std::optional<int>(0)) << Report();
    EXPECT_TRUE(FAlice.Starting("error").empty()) << Report();
    EXPECT_TRUE(FBob.Starting("error").empty()) << Report();
    EXPECT_EQ(FProxy.Output().find("Not here"), std::string::npos) << Report();
    EXPECT_TRUE(FProxy.WaitFor("request BYE sip")) << Report();
    ASSERT_NO_FATAL_FAILURE(ExpectHeard("alice", kBobTone));
    ASSERT_NO_FATAL_FAILURE(ExpectHeard("bob", kAliceTone));
}

// baresip, registered at the proxy over the same transport (SRTP mandatory over TLS), calls
// talvo-cli and is called by it; each hears the other's tone.
TEST_P(CliKamailioStream, BaresipCallsTalvoAndIsCalledByIt)
{
    const TStreamCase& c = GetParam();
    const std::string baresipProgram = FindInPath("baresip");
    if (baresipProgram.empty())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh --test installs it)";
    auto carol = std::make_unique<TBaresip>(baresipProgram);
    const std::string transport = std::string(";transport=") + c.Transport;
    carol->FAddress = "sip:carol@127.0.0.1" + transport;
    carol->FCaFile = FCertificates.Authority();
    const std::string outbound = "sip:127.0.0.1:" + std::to_string(c.Tls ? FTlsPort : FProxyPort) + transport;
    ASSERT_TRUE(carol->Start(FreeUdpAndTcpPort(), FDir / "bob.wav", 5000,
                             ";regint=60;answermode=auto;outbound=\"" + outbound + "\"" + (c.Tls ? ";mediaenc=srtp-mand" : ""),
                             "g711.so", c.Tls ? "srtp.so" : ""))
        << "baresip did not start" << carol->Report();
    ASSERT_TRUE(carol->WaitFor("200 OK", 10000)) << "baresip did not register" << carol->Report() << Report();
    ASSERT_NO_FATAL_FAILURE(StartPhone(FAlice, "alice", {"--auto-answer"}));
    const std::string answered =
        std::string("answered line=1") + (c.Tls ? " srtp=1" : "") + " transport=" + c.Transport;

    // baresip calls; talvo-cli answers, hears it, and baresip hangs up.
    carol->Type("/dial sip:alice@127.0.0.1\n");
    ASSERT_TRUE(FAlice.WaitForLine(answered)) << Report() << carol->Report();
    ASSERT_TRUE(carol->WaitFor("Call established")) << carol->Report();
    ASSERT_TRUE(FAlice.WaitForReceived(100)) << Report();
    carol->Type("/hangup\n");
    ASSERT_TRUE(FAlice.WaitForPrefix("ended line=1 code= duration=")) << Report() << carol->Report();

    // talvo-cli calls; baresip answers at once, and talvo-cli hangs up. Each side's lines of
    // the first call are still in its output: the second of each is waited for.
    const auto second = [](const std::function<std::string()>& output, const std::string& piece) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            const std::string text = output();
            const size_t first = text.find(piece);
            if (first != std::string::npos && text.find(piece, first + 1) != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    const auto alice = [&] { return FAlice.Transcript(); };
    const auto baresip = [&] { return carol->Output(); };
    FAlice.Send("dial carol");
    ASSERT_TRUE(second(alice, answered + "\n")) << Report() << carol->Report();
    ASSERT_TRUE(second(baresip, "Call established")) << carol->Report();
    ASSERT_TRUE(FAlice.WaitForReceived(150)) << Report();
    FAlice.Send("hangup");
    EXPECT_TRUE(second(alice, "ended line=1 code= duration=")) << Report();
    EXPECT_TRUE(second(baresip, "terminated")) << carol->Report();
    EXPECT_EQ(FAlice.Quit(), std::optional<int>(0)) << Report();
    EXPECT_EQ(carol->Quit(), std::optional<int>(0)) << carol->Report();
    EXPECT_TRUE(FAlice.Starting("error").empty()) << Report();

    ASSERT_NO_FATAL_FAILURE(ExpectHeard("alice", kBobTone));
    const TWavSound heard = ReadWav(carol->DecodedAudio());
    ASSERT_GE(heard.FSamples.size(), size_t(heard.FRate)) << carol->Report();
    const std::vector<int16_t> settled(heard.FSamples.begin() + heard.FRate / 2, heard.FSamples.end());
    EXPECT_GT(ToneLevel(settled, heard.FRate, kAliceTone), 2000.0) << "baresip did not hear talvo-cli";
}

INSTANTIATE_TEST_SUITE_P(Transports, CliKamailioStream,
                         ::testing::Values(TStreamCase{"Tcp", "tcp", false}, TStreamCase{"TlsWithSrtp", "tls", true}),
                         [](const auto& info) { return std::string(info.param.Name); });
