// talvo-cli as a program: its command line, its exit codes, what the end of its input does,
// and where its password does not show.
#include "tests/interop/CliProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace talvo::test;

namespace {

struct TRun {
    std::optional<int> FExitCode;
    std::string FOutput; // standard output and standard error
};

// Runs talvo-cli with Args and empty input.
TRun RunCli(const std::vector<std::string>& args)
{
    std::vector<std::string> all{TALVO_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    TChildProcess process;
    TRun run;
    if (!process.Start(all))
        return run;
    process.CloseInput();
    run.FExitCode = process.Wait(kEventPatienceMs);
    run.FOutput = process.Output();
    return run;
}

} // namespace

TEST(CliProcess, CommandLineErrorsAndHelpHaveTheirOwnExitCodes)
{
    const TRun help = RunCli({"--help"});
    EXPECT_EQ(help.FExitCode, std::optional<int>(0));
    EXPECT_NE(help.FOutput.find("--auto-answer"), std::string::npos) << help.FOutput;

    const TRun bad = RunCli({"--port", "x"});
    EXPECT_EQ(bad.FExitCode, std::optional<int>(2));
    EXPECT_NE(bad.FOutput.find("talvo-cli: --port needs a number"), std::string::npos) << bad.FOutput;
    EXPECT_NE(bad.FOutput.find("usage: talvo-cli"), std::string::npos) << bad.FOutput;

    // A microphone file that cannot be read stops it before anything starts.
    const TRun noMic = RunCli({"--port", "0", "--mic", "/nonexistent/mic.wav"});
    EXPECT_EQ(noMic.FExitCode, std::optional<int>(1));
    EXPECT_EQ(noMic.FOutput.rfind("error ", 0), 0u) << noMic.FOutput;
    EXPECT_EQ(noMic.FOutput.find("ready"), std::string::npos) << noMic.FOutput;
}

TEST(CliProcess, EndOfInputRunsThePendingWaitThenTheRestAndQuits)
{
    TCliProcess cli;
    ASSERT_TRUE(cli.Start({"--port", "0", "--audio", "file"})) << cli.Transcript();
    // Everything is written, and the input closed, before the wait has run.
    cli.Send("wait 300\r\nline 2\r\nbogus"); // as a CR LF sender writes
    EXPECT_EQ(cli.Quit(), std::optional<int>(0)) << cli.Transcript();
    const std::vector<std::string> lines = cli.Lines();
    ASSERT_EQ(lines.size(), 3u) << cli.Transcript();
    EXPECT_EQ(lines[1], "line 2 state=idle current");
    // The last line counts even without its line end.
    EXPECT_EQ(lines[2], "error unknown command \"bogus\"; type help for the commands");
}

TEST(CliProcess, ThePasswordShowsNeitherInTheProcessListNorInTheOutput)
{
    const std::string password = "pw-7f3a9c";
    TCliProcess cli;
    ASSERT_TRUE(cli.Start({"--port", "0", "--audio", "file", "--server", "127.0.0.1:9", "--password", password,
                           "--log"}))
        << cli.Transcript();
    std::ifstream in("/proc/" + std::to_string(cli.Pid()) + "/cmdline", std::ios::binary);
    const std::string commandLine{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(commandLine.find("--password"), std::string::npos);
    EXPECT_EQ(commandLine.find(password), std::string::npos);

    cli.Send("lines");
    EXPECT_TRUE(cli.WaitForPrefix("line 6"));
    EXPECT_EQ(cli.Transcript().find(password), std::string::npos) << cli.Transcript();
}
