// talvo-cli, as a process, against sipp: the scenarios of tests/interop/sipp check what it
// sends (down to the digest response), and talvo-cli's event lines show what it understood.
#include "tests/interop/CliProcess.h"
#include "tests/interop/Sipp.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

using namespace talvo::test;

namespace {

// Drives one talvo-cli process and one sipp process against each other over loopback, and judges
// each test from both ends: talvo-cli's event lines and sipp's exit status. SetUp picks sipp's
// ports, and both helpers build on them. Who starts first depends on who sends first: sipp must
// already listen when talvo-cli registers or dials, while talvo-cli must already run when sipp
// calls it, because its port goes on sipp's command line.
class CliSipp : public ::testing::Test {
protected:
    // Skipping or failing here leaves the test body unrun, so the tests can use FSipp without a
    // null check.
    void SetUp() override
    {
        const std::string program = FindInPath("sipp");
        if (program.empty())
            GTEST_SKIP() << "sipp is not installed (scripts/install-deps.sh --test installs it)";
        FSipp = std::make_unique<TSipp>(program);
        const TSippPorts ports = FreeSippPorts();
        FSippPort = ports.Sip;
        FMediaPort = ports.Media;
        ASSERT_NE(FSippPort, 0);
    }

    // talvo-cli on a free port with an account at sipp's address.
    void StartCli(std::vector<std::string> options)
    {
        const std::vector<std::string> common{"--port", "0", "--server", "127.0.0.1:" + std::to_string(FSippPort),
                                              "--user", "alice", "--audio", "file"};
        // The common options go in front, so a test's own options come last on the command line.
        options.insert(options.begin(), common.begin(), common.end());
        ASSERT_TRUE(FCli.Start(options)) << "talvo-cli did not start" << FCli.Transcript();
    }

    // Starts a scenario in which sipp waits for talvo-cli.
    void StartListening(const std::string& scenario)
    {
        ASSERT_TRUE(FSipp->Start(scenario, FSippPort, FMediaPort)) << "cannot start sipp";
        // A fatal assertion leaves only this helper, not the test that called it, which is why the
        // callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(FSipp->WaitUntilListening()) << "sipp does not listen" << FSipp->Report();
    }

    std::string Report() const { return FCli.Transcript() + FSipp->Report(); }

    std::unique_ptr<TSipp> FSipp;
    int FSippPort = 0;
    int FMediaPort = 0;
    TCliProcess FCli;
};

} // namespace

TEST_F(CliSipp, RegistersWithDigestCredentialsTheRegistrarAccepts)
{
    ASSERT_NO_FATAL_FAILURE(StartListening("registrar.xml"));
    ASSERT_NO_FATAL_FAILURE(StartCli({"--password", "secret", "--register"}));

    EXPECT_TRUE(FCli.WaitForLine("registered")) << Report();
    // sipp exits with 0 only when its calls ran through the scenario as written, so this covers
    // what talvo-cli sent.
    EXPECT_EQ(FSipp->Wait(), std::optional<int>(0)) << Report();
    EXPECT_TRUE(FCli.Starting("error").empty()) << Report();
}

TEST_F(CliSipp, WrongPasswordIsRefusedAndReportedAsAFailedRegistration)
{
    ASSERT_NO_FATAL_FAILURE(StartListening("registrar.xml"));
    // The same scenario as in the test above, so the password decides the outcome; here the
    // register command, not the option, triggers the request.
    ASSERT_NO_FATAL_FAILURE(StartCli({"--password", "not-the-password"}));
    FCli.Send("register");

    EXPECT_TRUE(FCli.WaitForLine("error registration failed: 403 Forbidden")) << Report();
    // sipp counts the refused registration as a failed call.
    EXPECT_EQ(FSipp->Wait(), std::optional<int>(1)) << Report();
    // Exit status 1 would also follow from a call that failed for another reason, so the message
    // log has to show the 403 itself.
    EXPECT_NE(FSipp->Messages().find("SIP/2.0 403 Forbidden"), std::string::npos) << Report();
    EXPECT_TRUE(FCli.Starting("registered").empty()) << Report();
    // Not registered: nothing to undo, so the end of input ends it at once.
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << Report();
}

TEST_F(CliSipp, OutgoingCallRingsIsAnsweredAndHungUp)
{
    ASSERT_NO_FATAL_FAILURE(StartListening("callee.xml"));
    ASSERT_NO_FATAL_FAILURE(StartCli({}));
    FCli.Send("dial bob");

    ASSERT_TRUE(FCli.WaitForLine("answered line=1")) << Report();
    // Read without waiting, since ringing has to come before answered; comparing the whole list
    // also catches a second ringing line.
    EXPECT_EQ(FCli.Starting("ringing"), std::vector<std::string>{"ringing line=1"});
    FCli.Send("hangup");
    EXPECT_TRUE(FCli.WaitForLine("ended line=1 code= duration=0")) << Report();
    EXPECT_EQ(FSipp->Wait(), std::optional<int>(0)) << Report();
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << Report();
    EXPECT_TRUE(FCli.Starting("error").empty()) << Report();
}

TEST_F(CliSipp, TerminationSignalHangsUpAsQuitDoes)
{
    ASSERT_NO_FATAL_FAILURE(StartListening("callee.xml"));
    ASSERT_NO_FATAL_FAILURE(StartCli({}));
    FCli.Send("dial bob");
    ASSERT_TRUE(FCli.WaitForLine("answered line=1")) << Report();

    // Sent only after the answer, so that there is an established call to hang up.
    kill(FCli.Pid(), SIGTERM);
    // The BYE that sipp expects, its answer reported, and a clean exit, with the input still open.
    EXPECT_EQ(FSipp->Wait(), std::optional<int>(0)) << Report();
    // WaitForExit rather than Quit, so that the signal alone has to end the process.
    EXPECT_EQ(FCli.WaitForExit(), std::optional<int>(0)) << Report();
    EXPECT_EQ(FCli.Starting("ended"), std::vector<std::string>{"ended line=1 code= duration=0"}) << Report();
}

TEST_F(CliSipp, IncomingCallIsAnsweredAtOnceAndEndsWithTheCallersBye)
{
    ASSERT_NO_FATAL_FAILURE(StartCli({"--auto-answer"}));
    // Port 0 was asked for, so the real port is known only from the running process.
    ASSERT_TRUE(FSipp->Start("caller.xml", FSippPort, FMediaPort, "127.0.0.1:" + std::to_string(FCli.Port())))
        << "cannot start sipp";

    EXPECT_TRUE(FCli.WaitForLine("incoming line=1 from=bob")) << Report();
    EXPECT_TRUE(FCli.WaitForLine("answered line=1")) << Report();
    EXPECT_TRUE(FCli.WaitForLine("ended line=1 code= duration=0")) << Report();
    EXPECT_EQ(FSipp->Wait(), std::optional<int>(0)) << Report();
    // Quit comes after sipp has finished, so it cannot be what ended the call.
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << Report();
    EXPECT_TRUE(FCli.Starting("error").empty()) << Report();
}

TEST_F(CliSipp, ALargeInviteOverTcpIsAnsweredOnItsConnection)
{
    ASSERT_NO_FATAL_FAILURE(StartCli({"--auto-answer"}));
    // With "-t t1" sipp uses TCP, with one socket for its calls.
    ASSERT_TRUE(FSipp->Start("large-caller.xml", FSippPort, FMediaPort, "127.0.0.1:" + std::to_string(FCli.Port()),
                             {"-t", "t1"}))
        << "cannot start sipp";

    EXPECT_TRUE(FCli.WaitForLine("incoming line=1 from=bob")) << Report();
    // Over TCP the answered line carries the transport as well, unlike the plain line expected in
    // the tests above.
    EXPECT_TRUE(FCli.WaitForLine("answered line=1 transport=tcp")) << Report();
    EXPECT_TRUE(FCli.WaitForLine("ended line=1 code= duration=0")) << Report();
    EXPECT_EQ(FSipp->Wait(), std::optional<int>(0)) << Report();
    // Every answer sipp took came on its connection: it reads none from anywhere else.
    EXPECT_NE(FSipp->Messages().find("Via: SIP/2.0/TCP"), std::string::npos) << Report();
    EXPECT_EQ(FCli.Quit(), std::optional<int>(0)) << Report();
    EXPECT_TRUE(FCli.Starting("error").empty()) << Report();
}
