// What talvo-cli reports of the RTP it receives when the network loses some of it: baresip
// sends a G.711 call's audio, and the kernel's packet filter drops one of its RTP packets in
// twenty, at random, on the way in. After a minute talvo-cli's stats give 5 ± 2 % lost.
//
// The rule needs root and a network namespace of loopback only (scripts/in-netns, as on CI);
// elsewhere the test is skipped rather than touch the machine's own packet filter.
#include "tests/interop/Baresip.h"
#include "tests/interop/CliProcess.h"
#include "tests/interop/PacketFilter.h"
#include "tests/interop/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace talvo::test;

namespace {

constexpr int kCallSeconds = 60;

// The value of Key ("loss=") in a stats line, or -1.
double Field(const std::string& line, const std::string& key)
{
    const size_t at = line.find(" " + key);
    return at == std::string::npos ? -1 : std::atof(line.c_str() + at + 1 + key.size());
}

class CliRtpLoss : public ::testing::Test {
protected:
    void SetUp() override
    {
        FIptables = FindInPath("iptables").empty() ? "/usr/sbin/iptables" : FindInPath("iptables");
        if (geteuid() != 0 || !OnlyLoopback() || access(FIptables.c_str(), X_OK) != 0)
            GTEST_SKIP() << "needs root, iptables and a loopback-only namespace (run it under scripts/in-netns)";
        const std::string baresip = FindInPath("baresip");
        const std::string sox = FindInPath("sox");
        if (baresip.empty() || sox.empty())
            GTEST_SKIP() << "baresip or sox is not installed (scripts/install-deps.sh --test)";
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-cli-rtploss-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        FDir = templ;
        ASSERT_TRUE(MakeTone(sox, FDir / "baresip.wav", 440, kCallSeconds + 30));
        ASSERT_TRUE(MakeTone(sox, FDir / "cli.wav", 1000, 2));
        FBaresip = std::make_unique<TBaresip>(baresip);
        FBaresipPort = FreeUdpAndTcpPort(); // baresip listens on both
        ASSERT_NE(FBaresipPort, 0);
        FBaresip->FRtpPorts = std::to_string(kRtpFirst) + "-" + std::to_string(kRtpFirst + 99);
        ASSERT_TRUE(FBaresip->Start(FBaresipPort, FDir / "baresip.wav")) << "baresip did not start" << Report();
    }
    void TearDown() override
    {
        if (FRuleAdded)
            RunCommand(Rule("-D"));
        FBaresip.reset();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }

    // baresip's RTP packets of G.711 (20 ms: 172 bytes of RTP, 200 in all with the IP and UDP
    // headers) from the RTP port range it has here alone: the rule touches no other test's
    // packets when tests run side by side, and no SIP message or RTCP report of this call.
    static constexpr int kRtpFirst = 10000;
    std::vector<std::string> Rule(const std::string& action) const
    {
        const std::string ports = std::to_string(kRtpFirst) + ":" + std::to_string(kRtpFirst + 99);
        return {FIptables, "-w", action, "INPUT", "-p", "udp", "--sport", ports, "-m", "length", "--length",
                "200", "-m", "statistic", "--mode", "random", "--probability", "0.05", "-j", "DROP"};
    }

    std::string Report() const { return FCli.Transcript() + (FBaresip ? FBaresip->Report() : std::string()); }

    std::string FIptables;
    bool FRuleAdded = false;
    std::filesystem::path FDir;
    std::unique_ptr<TBaresip> FBaresip;
    int FBaresipPort = 0;
    TCliProcess FCli;
};

} // namespace

TEST_F(CliRtpLoss, FivePercentOfRtpDroppedIsReportedAsFivePercentLost)
{
    ASSERT_TRUE(FCli.Start({"--port", "0", "--server", "127.0.0.1:" + std::to_string(FBaresipPort), "--user", "alice",
                            "--mic", (FDir / "cli.wav").string()}))
        << "talvo-cli did not start" << Report();
    ASSERT_TRUE(RunCommand(Rule("-A"))) << "the drop rule could not be added";
    FRuleAdded = true;
    FCli.Send("dial bob");
    ASSERT_TRUE(FCli.WaitForLine("answered line=1")) << Report();
    ASSERT_TRUE(FBaresip->WaitFor("Call established")) << Report();
    // The measure is a minute of the call's packets (3000, of which about 150 dropped).
    std::this_thread::sleep_for(std::chrono::seconds(kCallSeconds));
    FCli.Send("stats");
    std::string stats;
    ASSERT_TRUE(FCli.WaitForPrefix("stats line=1 codec=", &stats)) << Report();
    EXPECT_GT(Field(stats, "received="), 2500) << stats;
    const double loss = Field(stats, "loss=");
    std::cout << "reported: " << stats << "\n";
    EXPECT_GE(loss, 3.0) << stats;
    EXPECT_LE(loss, 7.0) << stats;

    FCli.Send("hangup");
    EXPECT_TRUE(FCli.WaitForPrefix("ended line=1")) << Report();
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << Report();
}
