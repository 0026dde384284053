// talvo-cli against baresip, another phone, both on 127.0.0.1 with file audio: calls both
// ways, each side hearing the other's tone, digits both ways, hold by baresip, and a transfer
// by talvo-cli through a proxy.
#include "tests/interop/Baresip.h"
#include "tests/interop/CliProcess.h"
#include "tests/interop/Kamailio.h"
#include "tests/interop/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace talvo::test;

namespace {

// The tone each side sends: baresip's is long enough to outlast any call here (it plays it
// once), talvo-cli's is looped.
constexpr int kBaresipTone = 440;
constexpr int kCliTone = 1000;

class CliBaresip : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string baresip = FindInPath("baresip");
        const std::string sox = FindInPath("sox");
        if (baresip.empty() || sox.empty())
            GTEST_SKIP() << "baresip or sox is not installed (scripts/install-deps.sh --test installs them)";
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-cli-baresip-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        FDir = templ;
        ASSERT_TRUE(MakeTone(sox, FDir / "baresip.wav", kBaresipTone, 30));
        ASSERT_TRUE(MakeTone(sox, FDir / "cli.wav", kCliTone, 2));
        FBaresip = std::make_unique<TBaresip>(baresip);
        FBaresipPort = FreeUdpAndTcpPort(); // baresip listens on both
        ASSERT_NE(FBaresipPort, 0);
    }
    void TearDown() override
    {
        FBaresip.reset();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }

    void StartBaresip()
    {
        ASSERT_TRUE(FBaresip->Start(FBaresipPort, FDir / "baresip.wav")) << "baresip did not start" << Report();
    }

    // talvo-cli on a free port, its account's server being baresip, its microphone the tone.
    void StartCli(std::vector<std::string> options)
    {
        const std::vector<std::string> common{"--port", "0", "--server", "127.0.0.1:" + std::to_string(FBaresipPort),
                                              "--user", "alice", "--mic", (FDir / "cli.wav").string()};
        options.insert(options.begin(), common.begin(), common.end());
        ASSERT_TRUE(FCli.Start(options)) << "talvo-cli did not start" << Report();
    }

    // talvo-cli dials baresip, which answers.
    void CallBaresip()
    {
        ASSERT_NO_FATAL_FAILURE(StartBaresip());
        FCli.Send("dial bob");
        ASSERT_TRUE(FCli.WaitForLine("answered line=1")) << Report();
        ASSERT_TRUE(FBaresip->WaitFor("Call established")) << Report();
    }

    std::string Report() const { return FCli.Transcript() + (FBaresip ? FBaresip->Report() : std::string()); }

    // baresip with its srtp module, set to "srtp-mand": it offers and accepts RTP/SAVP with
    // a=crypto keys only.
    bool StartBaresipInsistingOnSrtp()
    {
        return FBaresip->Start(FBaresipPort, FDir / "baresip.wav", 5000, ";regint=0;answermode=auto;mediaenc=srtp-mand",
                               "g711.so", "srtp.so");
    }

    // talvo-cli hangs up the call on line 1, both sides see it end, and both quit cleanly
    // (their audio files are complete once they have ended).
    void HangUpAndQuitBoth()
    {
        FCli.Send("hangup");
        EXPECT_TRUE(FCli.WaitForPrefix("ended line=1 code= duration=")) << Report();
        EXPECT_TRUE(FBaresip->WaitFor("terminated")) << Report();
        EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << Report();
        EXPECT_EQ(FBaresip->Quit(), std::optional<int>(0)) << Report();
    }

    std::filesystem::path FDir;
    std::unique_ptr<TBaresip> FBaresip;
    int FBaresipPort = 0;
    TCliProcess FCli;
};

// Samples of Sound after its first half second, in which the jitter buffers fill.
std::vector<int16_t> Settled(const TWavSound& sound)
{
    const size_t skip = size_t(sound.FRate / 2);
    return sound.FSamples.size() > skip ? std::vector<int16_t>(sound.FSamples.begin() + long(skip), sound.FSamples.end())
                                        : std::vector<int16_t>{};
}

} // namespace

TEST_F(CliBaresip, BaresipCallsEachSideHearsTheOtherAndBaresipsDigitsArePrinted)
{
    const std::filesystem::path speaker = FDir / "heard-by-cli.wav";
    ASSERT_NO_FATAL_FAILURE(StartCli({"--auto-answer", "--speaker", speaker.string()}));
    ASSERT_NO_FATAL_FAILURE(StartBaresip());

    FBaresip->Type("/dial sip:alice@127.0.0.1:" + std::to_string(FCli.Port()) + "\n");
    ASSERT_TRUE(FCli.WaitForLine("incoming line=1 from=bob")) << Report();
    ASSERT_TRUE(FCli.WaitForLine("answered line=1")) << Report();
    ASSERT_TRUE(FBaresip->WaitFor("Call established")) << Report();
    // The tones flow until more than the two seconds checked below have reached talvo-cli
    // (a packet carries 20 ms).
    ASSERT_TRUE(FCli.WaitForReceived(125)) << Report();

    // Keys typed during a call go out as RFC 2833 events.
    FBaresip->Type("78#");
    EXPECT_TRUE(FCli.WaitForLine("dtmf line=1 digit=#")) << Report();
    EXPECT_EQ(FCli.Starting("dtmf"),
              (std::vector<std::string>{"dtmf line=1 digit=7", "dtmf line=1 digit=8", "dtmf line=1 digit=#"}));

    FCli.Send("hangup");
    EXPECT_TRUE(FCli.WaitForPrefix("ended line=1 code= duration=")) << Report();
    EXPECT_TRUE(FBaresip->WaitFor("terminated")) << Report();
    // Both files are complete once their writers have ended.
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << Report();
    EXPECT_EQ(FBaresip->Quit(), std::optional<int>(0)) << Report();
    EXPECT_TRUE(FCli.Starting("error").empty()) << Report();

    const TWavSound cliHeard = ReadWav(speaker);
    ASSERT_EQ(cliHeard.FRate, 8000);
    ASSERT_GE(cliHeard.FSamples.size(), 16000u) << "less than two seconds played";
    const std::vector<int16_t> cli = Settled(cliHeard);
    EXPECT_GT(ToneLevel(cli, 8000, kBaresipTone), 2000.0);
    EXPECT_GT(ToneLevel(cli, 8000, kBaresipTone), 20 * ToneLevel(cli, 8000, kCliTone));

    const std::filesystem::path decoded = FBaresip->DecodedAudio();
    ASSERT_FALSE(decoded.empty()) << "baresip dumped no decoded audio";
    const TWavSound baresipHeard = ReadWav(decoded);
    ASSERT_GT(baresipHeard.FRate, 0);
    ASSERT_GE(baresipHeard.FSamples.size(), size_t(baresipHeard.FRate) * 2) << "less than two seconds decoded";
    const std::vector<int16_t> baresip = Settled(baresipHeard);
    EXPECT_GT(ToneLevel(baresip, baresipHeard.FRate, kCliTone), 2000.0);
    EXPECT_GT(ToneLevel(baresip, baresipHeard.FRate, kCliTone),
              20 * ToneLevel(baresip, baresipHeard.FRate, kBaresipTone));
}

TEST_F(CliBaresip, CallToBaresipCarriesRfc2833DigitsAndEndsWithBaresipsBye)
{
    ASSERT_NO_FATAL_FAILURE(StartCli({"--dtmf", "rfc2833"}));
    ASSERT_NO_FATAL_FAILURE(CallBaresip());
    EXPECT_EQ(FCli.Starting("ringing"), std::vector<std::string>{"ringing line=1"});

    FCli.Send("dtmf 159#");
    EXPECT_TRUE(FBaresip->WaitFor("received event: '#' (end=1)")) << Report();
    EXPECT_EQ(FBaresip->ReceivedEvents(), "159#") << Report();

    FBaresip->Type("/hangup\n");
    EXPECT_TRUE(FCli.WaitForPrefix("ended line=1 code= duration=")) << Report();
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << Report();
    EXPECT_TRUE(FCli.Starting("error").empty()) << Report();
}

// Disabled: baresip 1.0.0 answers our INFO with "400 Bad Request". It takes "Signal=4" but
// not the "Signal= 4" (a blank after each equals sign) that the engine's INFO body carries;
// enable this once the body and baresip agree.
TEST_F(CliBaresip, DISABLED_CallToBaresipCarriesDigitsBySipInfo)
{
    ASSERT_NO_FATAL_FAILURE(StartCli({"--dtmf", "info"}));
    ASSERT_NO_FATAL_FAILURE(CallBaresip());

    FCli.Send("dtmf 4");
    EXPECT_TRUE(FBaresip->WaitFor("received DTMF: '4'")) << Report();
    FCli.Send("hangup");
    EXPECT_TRUE(FCli.WaitForPrefix("ended line=1")) << Report();
}

TEST_F(CliBaresip, BaresipHoldsAndResumesAndTheLineShowsIt)
{
    ASSERT_NO_FATAL_FAILURE(StartCli({}));
    ASSERT_NO_FATAL_FAILURE(CallBaresip());

    FBaresip->Type("/hold\n");
    EXPECT_TRUE(FCli.WaitForLine("held-by-peer line=1")) << Report();
    FCli.Send("lines");
    EXPECT_TRUE(FCli.WaitForLine("line 1 state=talking number=bob held-by-peer current")) << Report();

    FBaresip->Type("/resume\n");
    EXPECT_TRUE(FCli.WaitForLine("resumed-by-peer line=1")) << Report();
    FCli.Send("lines");
    EXPECT_TRUE(FCli.WaitForLine("line 1 state=talking number=bob current")) << Report();

    FCli.Send("hangup 1");
    EXPECT_TRUE(FCli.WaitForPrefix("ended line=1 code= duration=")) << Report();
    EXPECT_TRUE(FBaresip->WaitFor("session closed")) << Report();
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << Report();
    EXPECT_TRUE(FCli.Starting("error").empty()) << Report();
}

// Alice (talvo-cli) calls Bob (baresip) and transfers him to Carol (talvo-cli), all three
// registered at kamailio: baresip reports the transfer's progress by NOTIFY with a sipfrag
// body, Alice's leg ends when Carol has answered, and Bob and Carol stay connected.
TEST_F(CliBaresip, TransferToAThirdPhoneFreesTheLine)
{
    const std::string kamailio = FindInPath("kamailio");
    if (kamailio.empty())
        GTEST_SKIP() << "kamailio is not installed (scripts/install-deps.sh --test installs it)";
    const int proxyPort = FreeUdpPort();
    TKamailio proxy;
    ASSERT_TRUE(proxy.Start(kamailio, proxyPort)) << "kamailio did not start" << proxy.Report();
    const std::string server = "127.0.0.1:" + std::to_string(proxyPort);

    ASSERT_TRUE(FBaresip->Start(FBaresipPort, FDir / "baresip.wav", 5000,
                                ";regint=60;answermode=auto;outbound=\"sip:" + server + "\""))
        << Report();
    ASSERT_TRUE(FBaresip->WaitFor("200 OK")) << "baresip did not register" << Report();

    TCliProcess carol;
    ASSERT_TRUE(carol.Start({"--port", "0", "--server", server, "--user", "carol", "--register", "--auto-answer"}))
        << carol.Transcript();
    ASSERT_TRUE(carol.WaitForLine("registered")) << carol.Transcript();
    ASSERT_TRUE(FCli.Start({"--port", "0", "--server", server, "--user", "alice", "--register", "--mic",
                            (FDir / "cli.wav").string()}))
        << Report();
    ASSERT_TRUE(FCli.WaitForLine("registered")) << Report();

    FCli.Send("dial bob");
    ASSERT_TRUE(FCli.WaitForLine("answered line=1")) << Report() << proxy.Report();
    ASSERT_TRUE(FBaresip->WaitFor("Call established")) << Report();

    FCli.Send("transfer sip:carol@127.0.0.1");
    EXPECT_TRUE(carol.WaitForLine("incoming line=1 from=bob")) << carol.Transcript() << Report() << proxy.Report();
    EXPECT_TRUE(carol.WaitForLine("answered line=1")) << carol.Transcript() << Report();
    // Alice's line is free again: her leg ended normally, and she can call out on it. Bob's
    // report of Carol's answer was printed on the way.
    EXPECT_TRUE(FCli.WaitForPrefix("ended line=1 code= duration=")) << Report() << proxy.Report();
    EXPECT_TRUE(FCli.WaitForLine("transfer line=1 status=200")) << Report();
    EXPECT_TRUE(FCli.WaitForLine("transfer line=1 done")) << Report();
    FCli.Send("lines");
    EXPECT_TRUE(FCli.WaitForLine("line 1 state=idle current")) << Report();

    carol.Send("hangup 1");
    EXPECT_TRUE(carol.WaitForPrefix("ended line=1 code= duration=")) << carol.Transcript();
    EXPECT_EQ(carol.Quit(), std::optional<int>(0)) << carol.Transcript();
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << Report();
    EXPECT_TRUE(FCli.Starting("error").empty()) << Report();
    EXPECT_TRUE(carol.Starting("error").empty()) << carol.Transcript();
}

namespace {

// What each side heard of the call just ended: talvo-cli's speaker file and baresip's dump hold
// the other side's tone, well above their own.
void ExpectEachHeardTheOther(const std::filesystem::path& cliSpeaker, const TBaresip& baresip)
{
    const TWavSound cliHeard = ReadWav(cliSpeaker);
    ASSERT_EQ(cliHeard.FRate, 8000);
    ASSERT_GE(cliHeard.FSamples.size(), 16000u) << "less than two seconds played";
    const std::vector<int16_t> cli = Settled(cliHeard);
    EXPECT_GT(ToneLevel(cli, 8000, kBaresipTone), 2000.0);
    EXPECT_GT(ToneLevel(cli, 8000, kBaresipTone), 20 * ToneLevel(cli, 8000, kCliTone));

    const std::filesystem::path decoded = baresip.DecodedAudio();
    ASSERT_FALSE(decoded.empty()) << "baresip dumped no decoded audio";
    const TWavSound baresipHeard = ReadWav(decoded);
    ASSERT_GT(baresipHeard.FRate, 0);
    ASSERT_GE(baresipHeard.FSamples.size(), size_t(baresipHeard.FRate) * 2) << "less than two seconds decoded";
    const std::vector<int16_t> heard = Settled(baresipHeard);
    EXPECT_GT(ToneLevel(heard, baresipHeard.FRate, kCliTone), 2000.0);
    EXPECT_GT(ToneLevel(heard, baresipHeard.FRate, kCliTone), 20 * ToneLevel(heard, baresipHeard.FRate, kBaresipTone));
}

} // namespace

// Encrypted media both ways with baresip insisting on SRTP (its srtp module, "srtp-mand": it
// offers and accepts RTP/SAVP with a=crypto keys only) and talvo-cli set to mandatory.
TEST_F(CliBaresip, BaresipCallsWithMandatorySrtpAndEachSideHearsTheOther)
{
    const std::filesystem::path speaker = FDir / "heard-by-cli.wav";
    ASSERT_NO_FATAL_FAILURE(StartCli({"--auto-answer", "--srtp", "mandatory", "--speaker", speaker.string()}));
    ASSERT_TRUE(StartBaresipInsistingOnSrtp()) << Report();

    FBaresip->Type("/dial sip:alice@127.0.0.1:" + std::to_string(FCli.Port()) + "\n");
    ASSERT_TRUE(FCli.WaitForLine("incoming line=1 from=bob")) << Report();
    ASSERT_TRUE(FBaresip->WaitFor("Call established")) << Report();
    // The tones flow until more than the two seconds each side must have heard have reached
    // talvo-cli (a packet carries 20 ms).
    ASSERT_TRUE(FCli.WaitForReceived(150)) << Report();

    HangUpAndQuitBoth();
    const std::vector<std::string> ended = FCli.Starting("ended");
    ASSERT_EQ(ended.size(), 1u) << Report();
    EXPECT_TRUE(ended[0].ends_with(" srtp=1")) << ended[0];
    ASSERT_NO_FATAL_FAILURE(ExpectEachHeardTheOther(speaker, *FBaresip));
}

TEST_F(CliBaresip, CallToBaresipWithMandatorySrtpAndEachSideHearsTheOther)
{
    const std::filesystem::path speaker = FDir / "heard-by-cli.wav";
    ASSERT_NO_FATAL_FAILURE(StartCli({"--srtp", "mandatory", "--speaker", speaker.string()}));
    ASSERT_TRUE(StartBaresipInsistingOnSrtp()) << Report();
    FCli.Send("dial bob");
    ASSERT_TRUE(FCli.WaitForLine("answered line=1 srtp=1")) << Report();
    ASSERT_TRUE(FBaresip->WaitFor("Call established")) << Report();
    // The tones flow until more than the two seconds each side must have heard have reached
    // talvo-cli (a packet carries 20 ms).
    ASSERT_TRUE(FCli.WaitForReceived(150)) << Report();

    HangUpAndQuitBoth();
    EXPECT_TRUE(FCli.Starting("error").empty()) << Report();
    ASSERT_NO_FATAL_FAILURE(ExpectEachHeardTheOther(speaker, *FBaresip));
}

// A plain offer to a phone that insists on SRTP is refused, and talvo-cli says why.
TEST_F(CliBaresip, PlainCallToBaresipInsistingOnSrtpIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartCli({"--srtp", "off"}));
    ASSERT_TRUE(StartBaresipInsistingOnSrtp()) << Report();
    FCli.Send("dial bob");
    std::string ended;
    EXPECT_TRUE(FCli.WaitForPrefix("ended line=1 code=4", &ended)) << Report();
    EXPECT_EQ(ended.find("srtp=1"), std::string::npos) << ended;
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << Report();
}

// Bob (baresip) calls Alice (talvo-cli), all of them registered at kamailio, to transfer her:
// the proxy, Alice answering at once, Bob's call established. Carol, when started, is a third
// talvo-cli that answers at once and records what she hears.
class CliBaresipTransferee : public CliBaresip {
protected:
    void SetUp() override
    {
        CliBaresip::SetUp();
        if (IsSkipped())
            return;
        const std::string kamailio = FindInPath("kamailio");
        if (kamailio.empty())
            GTEST_SKIP() << "kamailio is not installed (scripts/install-deps.sh --test installs it)";
        const int port = FreeUdpPort();
        ASSERT_TRUE(FProxy.Start(kamailio, port)) << "kamailio did not start" << FProxy.Report();
        FServer = "127.0.0.1:" + std::to_string(port);
    }

    void StartCarol()
    {
        ASSERT_TRUE(FCarol.Start({"--port", "0", "--server", FServer, "--user", "carol", "--register",
                                  "--auto-answer", "--speaker", (FDir / "heard-by-carol.wav").string()}))
            << FCarol.Transcript();
        ASSERT_TRUE(FCarol.WaitForLine("registered")) << FCarol.Transcript();
    }

    void BaresipCallsAlice(const std::vector<std::string>& options = {})
    {
        ASSERT_TRUE(FBaresip->Start(FBaresipPort, FDir / "baresip.wav", 5000,
                                    ";regint=60;answermode=auto;outbound=\"sip:" + FServer + "\""))
            << Report();
        ASSERT_TRUE(FBaresip->WaitFor("200 OK")) << "baresip did not register" << Report();
        std::vector<std::string> args{"--port", "0", "--server", FServer, "--user", "alice", "--register",
                                      "--auto-answer", "--mic", (FDir / "cli.wav").string()};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_TRUE(FCli.Start(args)) << Report();
        ASSERT_TRUE(FCli.WaitForLine("registered")) << Report();
        FBaresip->Type("/dial sip:alice@" + FServer + "\n");
        ASSERT_TRUE(FCli.WaitForLine("answered line=1")) << Report() << FProxy.Report();
        ASSERT_TRUE(FBaresip->WaitFor("Call established")) << Report();
    }

    std::string All() const { return Report() + FCarol.Transcript() + FProxy.Report(); }

    TKamailio FProxy;
    std::string FServer;
    TCliProcess FCarol;
};

// Bob transfers Alice to Carol: Alice calls Carol on a new line, Carol hears Alice's tone,
// Alice's leg with Bob ends once Carol answers, and baresip sees its transfer complete.
TEST_F(CliBaresipTransferee, BaresipTransfersTalvoCliToAThirdPhone)
{
    ASSERT_NO_FATAL_FAILURE(StartCarol());
    ASSERT_NO_FATAL_FAILURE(BaresipCallsAlice());

    FBaresip->Type("/transfer sip:carol@" + FServer + "\n");
    EXPECT_TRUE(FCli.WaitForLine("transferred line=1 to=carol new-line=2")) << All();
    EXPECT_TRUE(FCarol.WaitForLine("incoming line=1 from=alice")) << All();
    EXPECT_TRUE(FCarol.WaitForLine("answered line=1")) << All();
    EXPECT_TRUE(FCli.WaitForLine("answered line=2")) << All();
    EXPECT_TRUE(FCli.WaitForPrefix("ended line=1 code=")) << All();
    // Baresip ends its leg itself once our final NOTIFY says Carol answered (it prints
    // nothing then; the proxy shows its BYE), unless our own BYE reaches it first.
    const std::string baresipBye = "request BYE sip:alice@127.0.0.1:" + std::to_string(FCli.Port()) +
                                   " from 127.0.0.1:" + std::to_string(FBaresipPort);
    EXPECT_TRUE(FProxy.WaitFor(baresipBye, 2000) || FBaresip->WaitFor("session closed", 100)) << All();
    FCli.Send("lines");
    EXPECT_TRUE(FCli.WaitForLine("line 2 state=talking number=carol current")) << All();

    // Carol hears Alice until more than the second checked below has reached her.
    ASSERT_TRUE(FCarol.WaitForReceived(75)) << All();
    FCarol.Send("hangup 1");
    EXPECT_TRUE(FCarol.WaitForPrefix("ended line=1 code= duration=")) << All();
    EXPECT_TRUE(FCli.WaitForPrefix("ended line=2 code= duration=")) << All();
    EXPECT_EQ(FCarol.Quit(), std::optional<int>(0)) << All();
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << All();
    EXPECT_TRUE(FCli.Starting("error").empty()) << All();
    EXPECT_TRUE(FCarol.Starting("error").empty()) << All();

    const TWavSound heard = ReadWav(FDir / "heard-by-carol.wav");
    ASSERT_EQ(heard.FRate, 8000);
    ASSERT_GE(heard.FSamples.size(), 8000u) << "less than a second played";
    EXPECT_GT(ToneLevel(Settled(heard), 8000, kCliTone), 2000.0);
}

// A transfer to a user nobody registered: the proxy's 404 ends Alice's new call, she prints
// it and goes on talking with Bob, and baresip hears of the failure.
TEST_F(CliBaresipTransferee, AFailedTransferIsPrintedAndTheCallGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(BaresipCallsAlice());
    FBaresip->Type("/transfer sip:nobody@" + FServer + "\n");
    EXPECT_TRUE(FCli.WaitForLine("transferred line=1 to=nobody new-line=2")) << All();
    EXPECT_TRUE(FCli.WaitForLine("ended line=2 code=404 duration=0 reason=Not Found")) << All();
    EXPECT_TRUE(FBaresip->WaitFor("transfer failed: 404 Not Found")) << All();
    FCli.Send("lines");
    EXPECT_TRUE(FCli.WaitForLine("line 1 state=talking number=bob")) << All();
    FBaresip->Type("/hangup\n");
    EXPECT_TRUE(FCli.WaitForPrefix("ended line=1 code= duration=")) << All();
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << All();
    EXPECT_TRUE(FCli.Starting("error").empty()) << All();
}

// With --refuse-transfer the REFER is declined and the call goes on as it was.
TEST_F(CliBaresipTransferee, RefuseTransferDeclinesIt)
{
    ASSERT_NO_FATAL_FAILURE(BaresipCallsAlice({"--refuse-transfer"}));
    FBaresip->Type("/transfer sip:carol@" + FServer + "\n");
    EXPECT_TRUE(FBaresip->WaitFor("603 Decline")) << All();
    FCli.Send("lines");
    EXPECT_TRUE(FCli.WaitForLine("line 1 state=talking number=bob current")) << All();
    EXPECT_TRUE(FCli.Starting("transferred").empty()) << All();
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << All();
}
