// kamailio as a registrar and proxy over TLS, with a certificate made for the test, and what
// an eavesdropper on the loopback wire sees of the calls through it: two baresip phones, one
// registered, call each other through it over TLS with SRTP, and the capture finds neither SIP
// text on the TLS port nor the tone in the RTP; the same call over UDP in the clear shows both,
// so the capture's checks are able to fail.
#include "tests/interop/Baresip.h"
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

using namespace talvo::test;

namespace {

constexpr int kTone = 1000;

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
        FProxyPort = FreeUdpAndTcpPort();
        FTlsPort = FreeUdpAndTcpPort();
        ASSERT_NE(FProxyPort, 0);
        ASSERT_NE(FTlsPort, 0);
        ASSERT_TRUE(FProxy.StartWithTls(FKamailio, FProxyPort, FTlsPort, FCertificates.ServerCertificate(),
                                        FCertificates.ServerKey()))
            << "kamailio did not start" << FProxy.Report();
    }
    void TearDown() override
    {
        FCapture.Stop();
        FProxy.Stop();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }

    // Starts capturing the loopback traffic, or skips the test where that is not allowed.
    void StartCapture()
    {
        const std::string failed = FCapture.Start();
        if (!failed.empty())
            GTEST_SKIP() << "no packet capture here (" << failed << "); run it through scripts/in-netns as root";
    }

    // A baresip phone of User whose account reaches the proxy over TLS (or UDP), with SRTP
    // mandatory when Srtp; registered at the proxy when Register.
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

    const std::string tls = FCapture.Bytes(FTlsPort, true);
    const std::string udp = FCapture.Bytes(FProxyPort, false);
    const TLoopbackCapture::TToneCount rtp = FCapture.CountToneInRtp(kTone);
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

INSTANTIATE_TEST_SUITE_P(Wire, TlsKamailioCall,
                         ::testing::Values(TCallCase{"PlainOverUdp", false}, TCallCase{"TlsAndSrtp", true}),
                         [](const auto& info) { return std::string(info.param.Name); });
