// kamailio as a registrar and proxy over TLS, with a certificate made for the test, and what
// an eavesdropper on the loopback wire sees of the calls through it: two phones (baresip, or
// talvo-cli) register and call each other through it over TLS with SRTP, and the capture finds
// neither SIP text on the TLS port nor the tone in the RTP; the same call over UDP in the clear
// shows both, so the capture's checks are able to fail. A server whose certificate comes from
// an authority the phone does not trust is refused, and the phone says why.
#include "tests/interop/Baresip.h"
#include "tests/interop/CliProcess.h"
#include "tests/interop/Kamailio.h"
#include "tests/interop/LoopbackCapture.h"
#include "tests/interop/TestCertificates.h"
#include "tests/interop/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace talvo::test;

namespace {

constexpr int kTone = 1000;
constexpr int kOtherTone = 600; // the called talvo-cli's, so that each direction is told apart

class TlsKamailio : public ::testing::Test {
protected:
    void SetUp() override
    {
        FKamailio = FindInPath("kamailio");
        FBaresip = FindInPath("baresip");
        const std::string openssl = FindInPath("openssl");
        const std::string sox = FindInPath("sox");
        if (FKamailio.empty() || FBaresip.empty() || openssl.empty() || sox.empty())
            GTEST_SKIP() << "kamailio, baresip, openssl or sox is not installed (scripts/install-deps.sh --test)";
        if (!std::filesystem::exists("/usr/lib/x86_64-linux-gnu/kamailio/modules/tls.so") &&
            !std::filesystem::exists("/usr/lib/kamailio/modules/tls.so"))
            GTEST_SKIP() << "kamailio's TLS module is not installed (kamailio-tls-modules)";
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-tls-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        FDir = templ;
        const std::string failed = FCertificates.Make(openssl, FDir);
        ASSERT_EQ(failed, "");
        ASSERT_TRUE(MakeTone(sox, FDir / "tone.wav", kTone, 30));
        ASSERT_TRUE(MakeTone(sox, FDir / "other-tone.wav", kOtherTone, 30));
        FProxyPort = FreeUdpAndTcpPort();
        FTlsPort = FreeUdpAndTcpPort();
        ASSERT_NE(FProxyPort, 0);
        ASSERT_NE(FTlsPort, 0);
    }

    void TearDown() override
    {
        FCapture.Stop();
        FProxy.Stop();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }

    // The proxy, presenting the certificate our authority signed (or the other one's).
    void StartProxy(bool trusted = true)
    {
        ASSERT_TRUE(FProxy.StartWithTls(
            FKamailio, FProxyPort, FTlsPort,
            trusted ? FCertificates.ServerCertificate() : FCertificates.OtherServerCertificate(),
            trusted ? FCertificates.ServerKey() : FCertificates.OtherServerKey()))
            << "kamailio did not start" << FProxy.Report();
    }

    // Starts capturing the loopback traffic, or skips the test where that is not allowed.
    void StartCapture()
    {
        const std::string failed = FCapture.Start();
        if (!failed.empty())
            GTEST_SKIP() << "no packet capture here (" << failed << "); run it through scripts/in-netns as root";
    }

    // A baresip phone of User whose account reaches the proxy over TLS (or UDP), with SRTP
    // mandatory or without; registered at the proxy, or only calling through it.
    std::unique_ptr<TBaresip> StartBaresip(const std::string& user, bool tls, bool srtp, bool registered)
    {
        auto phone = std::make_unique<TBaresip>(FBaresip);
        const std::string transport = tls ? ";transport=tls" : "";
        const std::string proxy = "sip:127.0.0.1:" + std::to_string(tls ? FTlsPort : FProxyPort) + transport;
        phone->FAddress = "sip:" + user + "@127.0.0.1" + transport;
        phone->FCaFile = FCertificates.Authority();
        std::string parameters = (registered ? ";regint=60" : ";regint=0") + std::string(";answermode=auto;outbound=\"") +
                                 proxy + "\"" + (srtp ? ";mediaenc=srtp-mand" : "");
        const int port = FreeUdpAndTcpPort();
        EXPECT_TRUE(phone->Start(port, FDir / "tone.wav", 5000, parameters, "g711.so", srtp ? "srtp.so" : ""))
            << user << " did not start" << phone->Report();
        return phone;
    }

    // talvo-cli registered at the proxy as User, over TLS trusting Authority (or UDP);
    // Options follow.
    void StartCli(TCliProcess& phone, const std::string& user, bool tls, std::vector<std::string> options,
                  const std::string& authority = {})
    {
        std::vector<std::string> common{"--port", "0", "--user", user, "--register", "--server",
                                        "127.0.0.1:" + std::to_string(tls ? FTlsPort : FProxyPort)};
        if (tls)
            common.insert(common.end(), {"--transport", "tls", "--ca-file",
                                         authority.empty() ? FCertificates.Authority() : authority});
        options.insert(options.begin(), common.begin(), common.end());
        ASSERT_TRUE(phone.Start(options)) << user << " did not start\n" << phone.Transcript();
    }

    // Waits until the capture holds Count audio packets of RTP (or SRTP).
    bool WaitForRtp(int count, int ms = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (FCapture.CountToneInRtp(kTone).Packets < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // What the capture of a finished call shows: over TLS with SRTP, TLS records on the TLS
    // port, SIP text neither there nor on the proxy's UDP port, and none of the Tones in the
    // RTP; in the clear, SIP on the proxy's UDP port and the tones in most RTP packets.
    void ExpectWire(bool secure, const std::vector<int>& tones)
    {
        FCapture.Stop();
        const std::string tls = FCapture.Bytes(FTlsPort, true);
        const std::string udp = FCapture.Bytes(FProxyPort, false);
        TLoopbackCapture::TToneCount rtp;
        for (const int tone : tones) {
            const TLoopbackCapture::TToneCount count = FCapture.CountToneInRtp(tone);
            rtp.Packets = count.Packets;
            rtp.WithTone += count.WithTone;
        }
        if (secure) {
            ASSERT_GE(tls.size(), 5u);
            EXPECT_EQ(tls.substr(0, 2), std::string("\x16\x03", 2)) << "the TLS port's first bytes are no handshake";
            EXPECT_EQ(tls.find("SIP/2.0"), std::string::npos) << "plain SIP on the TLS port";
            EXPECT_EQ(udp.find("SIP/2.0"), std::string::npos) << "SIP went over UDP";
            EXPECT_EQ(rtp.WithTone, 0) << "of " << rtp.Packets << " RTP packets";
        } else {
            EXPECT_TRUE(tls.empty());
            EXPECT_NE(udp.find("SIP/2.0 200 OK"), std::string::npos);
            EXPECT_GT(rtp.WithTone, rtp.Packets / 2) << "of " << rtp.Packets << " RTP packets";
        }
    }

    std::string FKamailio;
    std::string FBaresip;
    std::filesystem::path FDir;
    TTestCertificates FCertificates;
    int FProxyPort = 0;
    int FTlsPort = 0;
    TKamailio FProxy;
    TLoopbackCapture FCapture;
};

struct TCallCase {
    const char* Name;
    bool Secure; // TLS and mandatory SRTP; else UDP in the clear
};

void PrintTo(const TCallCase& value, std::ostream* out) { *out << value.Name; }

class TlsKamailioCall : public TlsKamailio, public ::testing::WithParamInterface<TCallCase> {};

} // namespace

// A registered baresip is called by another through the proxy; on the wire, the secure call
// shows TLS records on the TLS port and noise in the RTP, the plain one SIP text and the tone.
TEST_P(TlsKamailioCall, BaresipCallsBaresipThroughTheProxy)
{
    const bool secure = GetParam().Secure;
    ASSERT_NO_FATAL_FAILURE(StartProxy());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    auto bob = StartBaresip("bob", secure, secure, true);
    ASSERT_TRUE(bob->WaitFor("200 OK", 10000)) << "bob did not register" << bob->Report() << FProxy.Report();
    auto alice = StartBaresip("alice", secure, secure, false);
    alice->Type("/dial sip:bob@127.0.0.1\n");
    ASSERT_TRUE(alice->WaitFor("Call established", 10000)) << alice->Report() << bob->Report() << FProxy.Report();
    ASSERT_TRUE(bob->WaitFor("Call established")) << bob->Report();
    // Two seconds of audio each way.
    ASSERT_TRUE(WaitForRtp(200)) << alice->Report() << bob->Report();
    alice->Type("/hangup\n");
    EXPECT_TRUE(bob->WaitFor("terminated")) << bob->Report();
    EXPECT_EQ(alice->Quit(), std::optional<int>(0));
    EXPECT_EQ(bob->Quit(), std::optional<int>(0));
    FCapture.Stop();

    // The tone was heard at the far end: what the capture judges is a call that carried it.
    const TWavSound heard = ReadWav(bob->DecodedAudio());
    EXPECT_GT(ToneLevel(heard.FSamples, heard.FRate, kTone), 2000) << bob->Report();
    EXPECT_TRUE(FProxy.WaitFor("request INVITE sip:bob@")) << FProxy.Report();

    ExpectWire(secure, {kTone});
}

// Samples of Sound after its first half second, in which the jitter buffers fill.
std::vector<int16_t> Settled(const TWavSound& sound)
{
    const size_t skip = size_t(sound.FRate / 2);
    return sound.FSamples.size() > skip ? std::vector<int16_t>(sound.FSamples.begin() + long(skip), sound.FSamples.end())
                                        : std::vector<int16_t>{};
}

// Two talvo-cli phones register at the proxy and call each other through it (SRTP mandatory
// over TLS); each hears the other's tone, and the wire shows what it should.
TEST_P(TlsKamailioCall, TalvoCliCallsTalvoCliThroughTheProxy)
{
    const bool secure = GetParam().Secure;
    ASSERT_NO_FATAL_FAILURE(StartProxy());
    ASSERT_NO_FATAL_FAILURE(StartCapture());
    const std::vector<std::string> media =
        secure ? std::vector<std::string>{"--srtp", "mandatory", "--codecs", "pcmu"} : std::vector<std::string>{"--codecs", "pcmu"};
    auto with = [&media](std::vector<std::string> options) {
        options.insert(options.end(), media.begin(), media.end());
        return options;
    };
    TCliProcess alice;
    TCliProcess bob;
    auto report = [&] { return "\n[alice]" + alice.Transcript() + "\n[bob]" + bob.Transcript() + FProxy.Report(); };
    ASSERT_NO_FATAL_FAILURE(StartCli(alice, "alice", secure,
                                     with({"--mic", (FDir / "tone.wav").string(), "--speaker", (FDir / "alice.wav").string()})));
    ASSERT_NO_FATAL_FAILURE(StartCli(bob, "bob", secure,
                                     with({"--auto-answer", "--mic", (FDir / "other-tone.wav").string(), "--speaker",
                                           (FDir / "bob.wav").string()})));
    ASSERT_TRUE(alice.WaitForLine("registered")) << report();
    ASSERT_TRUE(bob.WaitForLine("registered")) << report();
    alice.Send("dial bob");
    ASSERT_TRUE(bob.WaitForPrefix("incoming line=1 from=alice")) << report();
    std::string answered;
    ASSERT_TRUE(alice.WaitForPrefix("answered line=1", &answered)) << report();
    EXPECT_EQ(answered, secure ? "answered line=1 srtp=1 transport=tls" : "answered line=1");
    // More than the two seconds checked below, both ways.
    ASSERT_TRUE(alice.WaitForReceived(125)) << report();
    ASSERT_TRUE(bob.WaitForReceived(125)) << report();
    alice.Send("hangup");
    EXPECT_TRUE(alice.WaitForPrefix("ended line=1 code= duration=")) << report();
    EXPECT_TRUE(bob.WaitForPrefix("ended line=1 code= duration=")) << report();
    EXPECT_EQ(alice.Quit(), std::optional<int>(0)) << report();
    EXPECT_EQ(bob.Quit(), std::optional<int>(0)) << report();
    EXPECT_TRUE(alice.Starting("error").empty()) << report();
    EXPECT_TRUE(bob.Starting("error").empty()) << report();

    for (const auto& [file, heard, other] : {std::tuple{"alice.wav", kOtherTone, kTone}, {"bob.wav", kTone, kOtherTone}}) {
        const std::vector<int16_t> samples = Settled(ReadWav(FDir / file));
        ASSERT_GE(samples.size(), 12000u) << file << ": less than two seconds heard";
        EXPECT_GT(ToneLevel(samples, 8000, heard), 2000.0) << file;
        EXPECT_GT(ToneLevel(samples, 8000, heard), 20 * ToneLevel(samples, 8000, other)) << file;
    }
    ExpectWire(secure, {kTone, kOtherTone});
}

INSTANTIATE_TEST_SUITE_P(Wire, TlsKamailioCall,
                         ::testing::Values(TCallCase{"PlainOverUdp", false}, TCallCase{"TlsAndSrtp", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The proxy presents a certificate of the other authority: a phone that trusts only ours does
// not register, and says why; one that trusts the other authority registers at the same proxy,
// so the refusal is the trust's and nothing else's.
TEST_F(TlsKamailio, CertificateFromAnotherAuthorityFailsTheRegistrationWithTheReason)
{
    ASSERT_NO_FATAL_FAILURE(StartProxy(false));
    TCliProcess refusing;
    ASSERT_NO_FATAL_FAILURE(StartCli(refusing, "alice", true, {}));
    std::string failed;
    ASSERT_TRUE(refusing.WaitForPrefix("error registration failed: ", &failed, 10000)) << refusing.Transcript();
    // The reason names the certificate ("certificate is not trusted"), not a bare failure.
    EXPECT_NE(failed.find("certificate"), std::string::npos) << failed;
    EXPECT_FALSE(refusing.WaitForLine("registered", 100)) << refusing.Transcript();
    EXPECT_EQ(FProxy.Output().find("request REGISTER"), std::string::npos) << FProxy.Report();

    TCliProcess trusting;
    ASSERT_NO_FATAL_FAILURE(StartCli(trusting, "bob", true, {}, FCertificates.OtherAuthority()));
    EXPECT_TRUE(trusting.WaitForLine("registered", 10000)) << trusting.Transcript() << FProxy.Report();
    EXPECT_TRUE(FProxy.WaitFor("request REGISTER sip")) << FProxy.Report();
}
