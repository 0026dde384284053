// talvo-cli against baresip with one wideband codec only (its g722 or opus module): calls both
// ways are made in that codec, each side hears the other's tone, a 5 kHz tone that no 8 kHz
// codec could carry reaches talvo-cli, and RFC 2833 digits still pass both ways.
#include "tests/interop/Baresip.h"
#include "tests/interop/CliProcess.h"
#include "tests/interop/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace talvo::test;

namespace {

// baresip sends a tone above what 8 kHz sampling can carry; talvo-cli's is an ordinary one.
constexpr int kBaresipTone = 5000;
constexpr int kCliTone = 1000;

struct TWidebandCase {
    const char* Name;
    const char* Module;  // baresip's only codec module
    const char* Codecs;  // talvo-cli's --codecs when it calls
    int Rate;            // the call's sample rate, which talvo-cli's speaker file gets
    int BaresipChannels; // of baresip's source file: its opus module runs in stereo
    const char* CodecName; // as talvo-cli names it
};

void PrintTo(const TWidebandCase& c, std::ostream* out) { *out << c.Name; }

bool MakeToneAt(const std::string& sox, const std::filesystem::path& file, int rate, int channels, int frequency,
                int seconds)
{
    TChildProcess process;
    if (!process.Start({sox, "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", file.string(), "synth",
                        std::to_string(seconds), "sine", std::to_string(frequency), "vol", "0.5"}))
        return false;
    return process.Wait(10000) == std::optional<int>(0);
}

class CliWideband : public ::testing::TestWithParam<TWidebandCase> {
protected:
    void SetUp() override
    {
        const std::string baresip = FindInPath("baresip");
        const std::string sox = FindInPath("sox");
        if (baresip.empty() || sox.empty())
            GTEST_SKIP() << "baresip or sox is not installed (scripts/install-deps.sh --test installs them)";
        if (!std::filesystem::exists(std::filesystem::path("/usr/lib/baresip/modules") / GetParam().Module))
            GTEST_SKIP() << "baresip has no " << GetParam().Module;
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-cli-wideband-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        FDir = templ;
        ASSERT_TRUE(MakeToneAt(sox, FDir / "baresip.wav", GetParam().Rate, GetParam().BaresipChannels, kBaresipTone, 30));
        ASSERT_TRUE(MakeTone(sox, FDir / "cli.wav", kCliTone, 2));
        FBaresip = std::make_unique<TBaresip>(baresip);
        FBaresipPort = FreeUdpAndTcpPort(); // baresip listens on both
        ASSERT_NE(FBaresipPort, 0);
        ASSERT_TRUE(FBaresip->Start(FBaresipPort, FDir / "baresip.wav", 5000, ";regint=0;answermode=auto",
                                    GetParam().Module))
            << "baresip did not start" << Report();
    }
    void TearDown() override
    {
        FBaresip.reset();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }

    void StartCli(std::vector<std::string> options)
    {
        const std::vector<std::string> common{"--port", "0", "--server", "127.0.0.1:" + std::to_string(FBaresipPort),
                                              "--user", "alice", "--mic", (FDir / "cli.wav").string(), "--log"};
        options.insert(options.begin(), common.begin(), common.end());
        ASSERT_TRUE(FCli.Start(options)) << "talvo-cli did not start" << Report();
    }

    // What baresip decoded settles after its first half second; true when it holds talvo-cli's
    // tone well above anything else it measured.
    void ExpectBaresipHeardTheCli()
    {
        const std::filesystem::path decoded = FBaresip->DecodedAudio();
        ASSERT_FALSE(decoded.empty()) << "baresip dumped no decoded audio";
        const TWavSound heard = ReadWav(decoded);
        ASSERT_GT(heard.FRate, 0);
        ASSERT_GE(heard.FSamples.size(), size_t(heard.FRate) * 2) << "less than two seconds decoded";
        const std::vector<int16_t> settled(heard.FSamples.begin() + heard.FRate / 2, heard.FSamples.end());
        EXPECT_GT(ToneLevel(settled, heard.FRate, kCliTone), 2000.0);
    }

    std::string Report() const { return FCli.Transcript() + (FBaresip ? FBaresip->Report() : std::string()); }

    std::filesystem::path FDir;
    std::unique_ptr<TBaresip> FBaresip;
    int FBaresipPort = 0;
    TCliProcess FCli;
};

} // namespace

// baresip offers only the wideband codec; talvo-cli with its default order takes it.
TEST_P(CliWideband, BaresipCallsInTheCodecAndItsFiveKilohertzToneArrives)
{
    const std::filesystem::path speaker = FDir / "heard-by-cli.wav";
    ASSERT_NO_FATAL_FAILURE(StartCli({"--auto-answer", "--speaker", speaker.string()}));
    FBaresip->Type("/dial sip:alice@127.0.0.1:" + std::to_string(FCli.Port()) + "\n");
    ASSERT_TRUE(FCli.WaitForLine("answered line=1")) << Report();
    ASSERT_TRUE(FBaresip->WaitFor("Call established")) << Report();
    // The tones flow until more than the two seconds checked below have reached talvo-cli
    // (a packet carries 20 ms).
    ASSERT_TRUE(FCli.WaitForReceived(125)) << Report();

    FBaresip->Type("78#");
    EXPECT_TRUE(FCli.WaitForLine("dtmf line=1 digit=#")) << Report();
    EXPECT_EQ(FCli.Starting("dtmf"),
              (std::vector<std::string>{"dtmf line=1 digit=7", "dtmf line=1 digit=8", "dtmf line=1 digit=#"}));

    FCli.Send("hangup");
    EXPECT_TRUE(FCli.WaitForPrefix("ended line=1 code= duration=")) << Report();
    EXPECT_TRUE(FBaresip->WaitFor("terminated")) << Report();
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << Report();
    EXPECT_EQ(FBaresip->Quit(), std::optional<int>(0)) << Report();
    EXPECT_TRUE(FCli.Starting("error").empty()) << Report();

    const TWavSound cliHeard = ReadWav(speaker);
    ASSERT_EQ(cliHeard.FRate, GetParam().Rate) << "the speaker runs at the call's rate";
    ASSERT_GE(cliHeard.FSamples.size(), size_t(cliHeard.FRate) * 2) << "less than two seconds played";
    const std::vector<int16_t> cli(cliHeard.FSamples.begin() + cliHeard.FRate / 2, cliHeard.FSamples.end());
    // sox's tone at half scale: a level of about 8000.
    EXPECT_GT(ToneLevel(cli, cliHeard.FRate, kBaresipTone), 4000.0);
    ASSERT_NO_FATAL_FAILURE(ExpectBaresipHeardTheCli());
}

// talvo-cli puts the wideband codec first with --codecs and calls baresip, which has no other.
TEST_P(CliWideband, CallToBaresipWithTheCodecFirstCarriesToneAndDigits)
{
    ASSERT_NO_FATAL_FAILURE(StartCli({"--codecs", GetParam().Codecs}));
    FCli.Send("dial bob");
    ASSERT_TRUE(FCli.WaitForLine("answered line=1")) << Report();
    ASSERT_TRUE(FBaresip->WaitFor("Call established")) << Report();
    ASSERT_TRUE(FCli.WaitForReceived(150)) << Report(); // three seconds of sound before the digits

    FCli.Send("dtmf 159#");
    EXPECT_TRUE(FBaresip->WaitFor("received event: '#' (end=1)")) << Report();
    EXPECT_EQ(FBaresip->ReceivedEvents(), "159#") << Report();

    // RTCP: once baresip has answered one of our reports, the round trip is known. Each stats
    // command prints one line; the last one printed is the latest.
    std::string stats;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        const size_t before = FCli.Starting("stats line=1").size();
        FCli.Send("stats");
        while (FCli.Starting("stats line=1").size() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<std::string> lines = FCli.Starting("stats line=1");
        if (lines.size() > before)
            stats = lines.back();
        if (!stats.empty() && stats.find(" rtt=-1 ") == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(stats.rfind(std::string("stats line=1 codec=") + GetParam().CodecName + " received=", 0), 0u) << stats;
    EXPECT_EQ(stats.find(" rtt=-1 "), std::string::npos) << "baresip never answered our reports: " << stats;
    EXPECT_NE(stats.find(" lost=0 "), std::string::npos) << stats;
    EXPECT_EQ(stats.find(" poor"), std::string::npos) << stats;

    FBaresip->Type("/hangup\n");
    EXPECT_TRUE(FCli.WaitForPrefix("ended line=1 code= duration=")) << Report();
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << Report();
    EXPECT_EQ(FBaresip->Quit(), std::optional<int>(0)) << Report();
    EXPECT_TRUE(FCli.Starting("error").empty()) << Report();
    ASSERT_NO_FATAL_FAILURE(ExpectBaresipHeardTheCli());
}

INSTANTIATE_TEST_SUITE_P(Codecs, CliWideband,
                         ::testing::Values(TWidebandCase{"G722", "g722.so", "g722,pcmu", 16000, 1, "g722"},
                                           TWidebandCase{"Opus", "opus.so", "opus,pcmu", 48000, 2, "opus"}),
                         [](const auto& info) { return std::string(info.param.Name); });
