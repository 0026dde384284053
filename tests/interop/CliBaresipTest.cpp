// talvo-cli against baresip, another phone, both on 127.0.0.1 with file audio: calls both
// ways, each side hearing the other's tone, and digits both ways.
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
        FBaresipPort = FreeUdpPort();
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
    // Let the tones flow a while.
    std::this_thread::sleep_for(std::chrono::seconds(2));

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
