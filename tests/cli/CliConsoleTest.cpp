// talvo-cli on a terminal: line editing, history, the prompt, and events that arrive while a
// line is being typed. On a pipe: no prompt and no echo, as scripts expect. The program runs
// as a child process on a pseudo-terminal (or pipes), driven by the keys a user would press.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kPatienceMs = 10000;

// talvo-cli as a child whose standard input and output are one end of Fd (a pseudo-terminal's
// master, or a socket pair standing for pipes).
class TChild {
public:
    explicit TChild(bool terminal)
    {
        char pattern[] = "/tmp/talvo-cli-console-XXXXXX";
        FConfigDir = mkdtemp(pattern);
        int other = -1;
        if (terminal) {
            FPid = forkpty(&FFd, nullptr, nullptr, nullptr);
        } else {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                return;
            FFd = pair[0];
            other = pair[1];
            FPid = fork();
        }
        if (FPid == 0) {
            if (!terminal) {
                dup2(other, STDIN_FILENO);
                dup2(other, STDOUT_FILENO);
            }
            setenv("TERM", "xterm", 1);
            setenv("XDG_CONFIG_HOME", FConfigDir.c_str(), 1); // no config file of the user's
            execl(TALVO_CLI_PATH, TALVO_CLI_PATH, "--port", "0", "--audio", "file", "--no-ring",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (other >= 0)
            close(other);
    }
    ~TChild()
    {
        if (FPid > 0 && !FExited) {
            kill(FPid, SIGKILL);
            waitpid(FPid, nullptr, 0);
        }
        if (FFd >= 0)
            close(FFd);
        std::filesystem::remove_all(FConfigDir);
    }

    bool Started() const { return FPid > 0 && FFd >= 0; }

    void Type(const std::string& keys) { ASSERT_EQ(write(FFd, keys.data(), keys.size()), ssize_t(keys.size())); }

    // Reads the output until Done holds for all of it; false after the patience.
    bool WaitFor(const std::function<bool(const std::string&)>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (!done(FOutput)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{FFd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(FFd, buffer, sizeof buffer);
            if (n <= 0)
                return done(FOutput);
            FOutput.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    bool WaitForText(const std::string& text, size_t times = 1)
    {
        return WaitFor([&](const std::string& out) { return Count(out, text) >= times; });
    }

    // The exit code once the child has ended; -1 after the patience.
    int WaitForExit()
    {
        WaitFor([](const std::string&) { return false; }); // drains until the terminal closes
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        int status = 0;
        while (waitpid(FPid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            pollfd none{-1, 0, 0};
            poll(&none, 0, 10);
        }
        FExited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static size_t Count(const std::string& text, const std::string& piece)
    {
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
            ++n;
        return n;
    }

    // The SIP port from "ready port=N".
    int Port() const
    {
        const size_t at = FOutput.find("ready port=");
        return at == std::string::npos ? 0 : std::atoi(FOutput.c_str() + at + 11);
    }

    std::string FOutput;

private:
    std::string FConfigDir;
    pid_t FPid = -1;
    int FFd = -1;
    bool FExited = false;
};

// A MESSAGE from a phone on loopback, so that an event arrives while the user types.
void SendMessage(int port, const std::string& text)
{
    const std::string request = "MESSAGE sip:talvo@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKc1\r\n"
                                "From: <sip:bob@127.0.0.1>;tag=c1\r\nTo: <sip:talvo@127.0.0.1>\r\nCall-ID: c1\r\n"
                                "CSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(text.size()) + "\r\n\r\n" + text;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    sendto(s, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(s);
}

} // namespace

TEST(CliConsole, OnATerminalLinesAreEditedAndRecalled)
{
    TChild cli(true);
    ASSERT_TRUE(cli.Started());
    ASSERT_TRUE(cli.WaitForText("ready port=")) << cli.FOutput;
    ASSERT_TRUE(cli.WaitForText("talvo> ")) << cli.FOutput;

    // A key typed wrong and rubbed out.
    cli.Type("helpx\x7f dial\r");
    ASSERT_TRUE(cli.WaitForText("help example: dial")) << cli.FOutput;
    // The up arrow brings the line back, and Enter runs it again.
    cli.Type("\x1b[A\r");
    ASSERT_TRUE(cli.WaitForText("help example: dial", 2)) << cli.FOutput;
    // Ctrl-A goes to the start of the line, where the missing letter goes in.
    cli.Type("ines\x01l\r");
    ASSERT_TRUE(cli.WaitForText("line 1 state=idle current")) << cli.FOutput;

    // An event that arrives while a line is half typed is printed above it; the half line
    // stays, and finishing it runs the whole command.
    cli.Type("lin");
    ASSERT_TRUE(cli.WaitForText("talvo> lin")) << cli.FOutput;
    SendMessage(cli.Port(), "are you there");
    ASSERT_TRUE(cli.WaitForText("message from=bob@127.0.0.1 text=are you there")) << cli.FOutput;
    cli.Type("es\r");
    ASSERT_TRUE(cli.WaitForText("line 1 state=idle current", 2)) << cli.FOutput;

    EXPECT_EQ(cli.FOutput.find("unknown command"), std::string::npos) << cli.FOutput;
    EXPECT_EQ(cli.FOutput.find("error"), std::string::npos) << cli.FOutput;
    // Ctrl-D on an empty line ends talvo-cli as the end of input does.
    cli.Type("\x04");
    EXPECT_EQ(cli.WaitForExit(), 0) << cli.FOutput;
}

TEST(CliConsole, OnAPipeThereIsNoPromptAndNoEcho)
{
    TChild cli(false);
    ASSERT_TRUE(cli.Started());
    cli.Type("lines\nhelp dial\n");
    ASSERT_TRUE(cli.WaitForText("help example: dial")) << cli.FOutput;
    cli.Type("quit\n");
    EXPECT_EQ(cli.WaitForExit(), 0);
    // Exactly what the commands print, one event a line.
    EXPECT_EQ(cli.FOutput.find("talvo>"), std::string::npos) << cli.FOutput;
    EXPECT_EQ(cli.FOutput.find("\033"), std::string::npos) << cli.FOutput;
    EXPECT_EQ(TChild::Count(cli.FOutput, "line 1 state=idle current\nline 2 state=idle\n"), 1u) << cli.FOutput;
    EXPECT_EQ(TChild::Count(cli.FOutput, "lines\n"), 0u) << "echoed: " << cli.FOutput;
}
