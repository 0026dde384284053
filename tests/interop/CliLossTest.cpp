// talvo-cli and baresip on a lossy network: the kernel's packet filter drops one SIP datagram
// in ten, at random, on the way into each phone and into the registrar. A run of calls each
// way and of registrations counts those that set up and ended cleanly on both sides. baresip
// retransmits as any SIP phone over UDP must, so what it completes calling talvo-cli is the
// measure of what talvo-cli should complete calling it.
//
// The rules need root and a network namespace of loopback only (scripts/in-netns, as on CI):
// elsewhere the test is skipped rather than touch the machine's own packet filter. The number
// of calls each way is TALVO_LOSS_CALLS (default 10); scripts/loss-run runs it for a given
// number and prints the counts.
#include "tests/interop/Baresip.h"
#include "tests/interop/CliProcess.h"
#include "tests/interop/PacketFilter.h"
#include "tests/interop/Kamailio.h"
#include "tests/interop/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace talvo::test;

namespace {

constexpr const char* kLossProbability = "0.1";
// Long enough for a few retransmissions of a lost request (0.5 + 1 + 2 + 4 s); a step that
// takes longer has failed.
constexpr int kStepPatienceMs = 12000;

// Random-drop rules on the SIP ports, removed again when the object goes: scripts/in-netns
// runs the whole test suite in one namespace.
class TDropRules {
public:
    explicit TDropRules(std::string iptables) : FIptables(std::move(iptables)) {}
    ~TDropRules()
    {
        for (const int port : FPorts)
            RunCommand(Rule("-D", port));
    }
    TDropRules(const TDropRules&) = delete;
    TDropRules& operator=(const TDropRules&) = delete;

    bool Add(int port)
    {
        if (!RunCommand(Rule("-A", port)))
            return false;
        FPorts.push_back(port);
        return true;
    }

private:
    std::vector<std::string> Rule(const std::string& action, int port) const
    {
        return {FIptables, "-w", action, "INPUT", "-p", "udp", "--dport", std::to_string(port), "-m", "statistic",
                "--mode", "random", "--probability", kLossProbability, "-j", "DROP"};
    }

    std::string FIptables;
    std::vector<int> FPorts;
};

// The outcome of a run of trials of one kind: one mark per trial, '.' for a clean one, else
// the letter of the step that failed.
struct TTally {
    std::string FMarks;
    int Clean() const { return int(std::count(FMarks.begin(), FMarks.end(), '.')); }
    int Tried() const { return int(FMarks.size()); }
};

class CliLoss : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string iptables = FindInPath("iptables").empty() ? "/usr/sbin/iptables" : FindInPath("iptables");
        if (geteuid() != 0 || !OnlyLoopback() || access(iptables.c_str(), X_OK) != 0)
            GTEST_SKIP() << "needs root, iptables and a loopback-only namespace (run it under scripts/in-netns)";
        FBaresipProgram = FindInPath("baresip");
        FKamailioProgram = FindInPath("kamailio");
        const std::string sox = FindInPath("sox");
        if (FBaresipProgram.empty() || FKamailioProgram.empty() || sox.empty())
            GTEST_SKIP() << "baresip, kamailio or sox is not installed (scripts/install-deps.sh --test)";
        if (const char* calls = std::getenv("TALVO_LOSS_CALLS"); calls && std::atoi(calls) > 0)
            FCalls = std::atoi(calls);

        std::string templ = (std::filesystem::temp_directory_path() / "talvo-cli-loss-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        FDir = templ;
        ASSERT_TRUE(MakeTone(sox, FDir / "baresip.wav", 440, 30));
        // baresip's output is block-buffered on a pipe: the line that tells the end of a call
        // could wait there for ever once the call's statistics stop coming. stdbuf makes it
        // line-buffered.
        const std::string stdbuf = FindInPath("stdbuf");
        if (!stdbuf.empty()) {
            const std::filesystem::path wrapper = FDir / "baresip";
            std::ofstream(wrapper) << "#!/bin/sh\nexec " << stdbuf << " -oL " << FBaresipProgram << " \"$@\"\n";
            std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
            FBaresipProgram = wrapper.string();
        }

        // Fixed ports for the whole run, so that the rules are set once.
        FCliPort = FreeUdpPort();
        FBaresipPort = FreeUdpAndTcpPort(); // baresip listens on both
        FKamailioPort = FreeUdpPort();
        ASSERT_TRUE(FCliPort && FBaresipPort && FKamailioPort && FCliPort != FBaresipPort &&
                    FBaresipPort != FKamailioPort && FCliPort != FKamailioPort);
        FRules = std::make_unique<TDropRules>(iptables);
        for (const int port : {FCliPort, FBaresipPort, FKamailioPort})
            ASSERT_TRUE(FRules->Add(port)) << "iptables refused the rule";
        ASSERT_TRUE(FKamailio.Start(FKamailioProgram, FKamailioPort)) << FKamailio.Report();
    }
    void TearDown() override
    {
        FKamailio.Stop();
        FRules.reset();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }

    bool StartCli(TCliProcess& cli, const std::string& server, std::vector<std::string> extra)
    {
        std::vector<std::string> options{"--port", std::to_string(FCliPort), "--server", server, "--user", "alice",
                                         "--audio", "file", "--no-ring"};
        options.insert(options.end(), extra.begin(), extra.end());
        return cli.Start(options);
    }
    std::string BaresipServer() const { return "127.0.0.1:" + std::to_string(FBaresipPort); }
    std::string KamailioServer() const { return "127.0.0.1:" + std::to_string(FKamailioPort); }

    // Only line 1 was used: a retransmitted INVITE taken for a new call shows on line 2.
    static bool OneLine(const TCliProcess& cli)
    {
        for (const std::string& line : cli.Lines())
            if (line.find("line=2") != std::string::npos)
                return false;
        return true;
    }

    // talvo-cli dials baresip, which answers; talvo-cli hangs up. 's': the call did not set up
    // on both sides, 'e': it did not end on both sides.
    char CliCallsBaresip()
    {
        TBaresip baresip(FBaresipProgram);
        if (!baresip.Start(FBaresipPort, FDir / "baresip.wav"))
            return '!';
        TCliProcess cli;
        if (!StartCli(cli, BaresipServer(), {}))
            return '!';
        cli.Send("dial bob");
        if (!cli.WaitForLine("answered line=1", kStepPatienceMs) || !baresip.WaitFor("Call established", kStepPatienceMs))
            return Note('s', cli.Transcript() + baresip.Report());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cli.Send("hangup");
        const bool ended = cli.WaitForPrefix("ended line=1 code= ", nullptr, kStepPatienceMs) &&
                           baresip.WaitFor("session closed", kStepPatienceMs);
        cli.Quit();
        return ended && OneLine(cli) ? '.' : Note('e', cli.Transcript() + baresip.Report());
    }

    // baresip dials talvo-cli, which answers by itself; baresip hangs up. 'S' and 'E' as above.
    char BaresipCallsCli()
    {
        TBaresip baresip(FBaresipProgram);
        if (!baresip.Start(FBaresipPort, FDir / "baresip.wav"))
            return '!';
        TCliProcess cli;
        if (!StartCli(cli, BaresipServer(), {"--auto-answer"}))
            return '!';
        baresip.Type("/dial sip:alice@127.0.0.1:" + std::to_string(FCliPort) + "\n");
        if (!cli.WaitForLine("answered line=1", kStepPatienceMs) || !baresip.WaitFor("Call established", kStepPatienceMs))
            return Note('S', cli.Transcript() + baresip.Report());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // baresip ends its side at once, whatever becomes of its BYE (after a short call it
        // prints nothing more): talvo-cli's end tells whether the BYE arrived.
        baresip.Type("/hangup\n");
        const bool ended = baresip.WaitFor("terminate call", kStepPatienceMs) &&
                           cli.WaitForPrefix("ended line=1 code= ", nullptr, kStepPatienceMs);
        cli.Quit();
        return ended && OneLine(cli) ? '.' : Note('E', cli.Transcript() + baresip.Report());
    }

    // talvo-cli registers at kamailio and unregisters. 'r': not registered, 'u': not unregistered.
    char CliRegisters()
    {
        TCliProcess cli;
        if (!StartCli(cli, KamailioServer(), {"--register"}))
            return '!';
        if (!cli.WaitForLine("registered", kStepPatienceMs))
            return Note('r', cli.Transcript());
        cli.Send("unregister");
        const bool unregistered = cli.WaitForLine("unregistered", kStepPatienceMs);
        cli.Quit();
        return unregistered ? '.' : Note('u', cli.Transcript());
    }

    // baresip registers at kamailio (its unregistration on the way out is not reported).
    char BaresipRegisters()
    {
        TBaresip baresip(FBaresipProgram);
        if (!baresip.Start(FBaresipPort, FDir / "baresip.wav", 5000,
                           ";regint=600;answermode=auto;outbound=\"sip:" + KamailioServer() + "\""))
            return '!';
        return baresip.WaitFor("200 OK", kStepPatienceMs) ? '.' : 'r';
    }

    // Keeps the transcripts of the first failure of each kind, for the report.
    char Note(char mark, const std::string& transcripts)
    {
        if (FFailures.find(std::string("failure ") + mark) == std::string::npos)
            FFailures += std::string("\n=== failure ") + mark + transcripts;
        return mark;
    }

    std::string FFailures;
    std::string FBaresipProgram;
    std::string FKamailioProgram;
    std::filesystem::path FDir;
    int FCalls = 10;
    int FCliPort = 0;
    int FBaresipPort = 0;
    int FKamailioPort = 0;
    std::unique_ptr<TDropRules> FRules;
    TKamailio FKamailio;
};

void Print(const char* what, const TTally& tally)
{
    std::cout << "loss " << what << ": " << tally.Clean() << "/" << tally.Tried() << " clean [" << tally.FMarks << "]"
              << std::endl;
}

} // namespace

// Passes once our requests and answers are retransmitted; before, talvo-cli calling baresip
// lost about one call in five, and two registrations in five, to a dropped datagram.
TEST_F(CliLoss, TalvoCompletesWhatThePeerCompletesAtTenPercentLoss)
{
    TTally cliCalls;
    TTally baresipCalls;
    TTally cliRegistrations;
    TTally baresipRegistrations;
    // Interleaved, so that a slow spell of the machine weighs on both sides alike.
    for (int i = 0; i < FCalls; ++i) {
        cliCalls.FMarks += CliCallsBaresip();
        baresipCalls.FMarks += BaresipCallsCli();
        cliRegistrations.FMarks += CliRegisters();
        baresipRegistrations.FMarks += BaresipRegisters();
    }
    Print("talvo-cli calls baresip", cliCalls);
    Print("baresip calls talvo-cli", baresipCalls);
    Print("talvo-cli registers and unregisters", cliRegistrations);
    Print("baresip registers", baresipRegistrations);

    // A program that did not start ('!') says nothing about loss.
    for (const TTally* tally : {&cliCalls, &baresipCalls, &cliRegistrations, &baresipRegistrations})
        EXPECT_EQ(tally->FMarks.find('!'), std::string::npos) << tally->FMarks;
    // Every call baresip completes calling us, we complete calling it; one in ten may fall to
    // a run of losses longer than any retransmission covers.
    const int margin = std::max(1, FCalls / 10);
    EXPECT_GE(cliCalls.Clean(), baresipCalls.Clean() - margin) << FFailures;
    EXPECT_GE(cliCalls.Clean(), FCalls - margin) << FFailures;
    EXPECT_GE(baresipCalls.Clean(), FCalls - margin) << FFailures;
    EXPECT_GE(cliRegistrations.Clean(), FCalls - margin) << FFailures;
}
