#pragma once
// A program run by an interop test: its standard input is a pipe the test writes to, its
// standard output (and standard error, when asked) is collected by a thread as it comes.
// The process is killed, and reaped, when the object goes, so a failing test leaves nothing
// running.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace talvo::test {

// The full path of Program in PATH, or an empty string.
inline std::string FindInPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

class TChildProcess {
public:
    TChildProcess() = default;
    ~TChildProcess() { Kill(); }
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    // Starts Args[0] (a path) with Args, in Dir when given. Standard error goes with standard
    // output when MergeStderr, else to the test's own.
    bool Start(const std::vector<std::string>& args, const std::string& dir = "", bool mergeStderr = true)
    {
        // A write to a child that has died must fail, not end the test program.
        std::signal(SIGPIPE, SIG_IGN);
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0)
            return false;
        if (pipe2(output, O_CLOEXEC) != 0) {
            close(input[0]);
            close(input[1]);
            return false;
        }
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!dir.empty())
            posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        if (mergeStderr)
            posix_spawn_file_actions_adddup2(&actions, output[1], 2);
        // The child gets the default SIGPIPE back, and no blocked signals.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        if (rc != 0) {
            close(input[1]);
            close(output[0]);
            return false;
        }
        FPid = pid;
        FInput = input[1];
        FOutput = output[0];
        FReader = std::thread([this] { ReadOutput(); });
        return true;
    }

    void Write(const std::string& text)
    {
        if (FInput < 0)
            return;
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(FInput, text.data() + done, text.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }

    // End of input for the child.
    void CloseInput()
    {
        if (FInput >= 0)
            close(FInput);
        FInput = -1;
    }

    std::string Output() const
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FText;
    }

    // True once Done holds for the output so far; false when the time is up or the output ended
    // without it.
    bool WaitForOutput(const std::function<bool(const std::string&)>& done, int ms)
    {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait_for(lock, std::chrono::milliseconds(ms), [&] { return FEnded || done(FText); });
        return done(FText);
    }

    // True once a whole line of the output (ended by LF or CR) satisfies Matches; false when
    // the time is up or the output ended without one. Only whole lines count, so a test never
    // judges a line that is still being written, and a test that reads what a peer wrote after
    // an event waits here for the line it wants rather than reading the output at once.
    bool WaitForLine(const std::function<bool(std::string_view)>& matches, int ms)
    {
        return WaitForOutput([&](const std::string& text) { return !FirstLine(text, matches).empty(); }, ms);
    }

    // The first whole line of the output that satisfies Matches, or an empty string.
    std::string FindLine(const std::function<bool(std::string_view)>& matches) const
    {
        return FirstLine(Output(), matches);
    }

    // The first whole line of Text that satisfies Matches (a line that is empty never does).
    static std::string FirstLine(const std::string& text, const std::function<bool(std::string_view)>& matches)
    {
        size_t start = 0;
        for (;;) {
            const size_t end = text.find_first_of("\r\n", start);
            if (end == std::string::npos)
                return {}; // the rest is not whole yet
            const std::string_view line(text.data() + start, end - start);
            if (!line.empty() && matches(line))
                return std::string(line);
            start = end + 1;
        }
    }

    // Predicates for WaitForLine and FindLine.
    static auto Containing(std::string piece)
    {
        return [piece = std::move(piece)](std::string_view line) { return line.find(piece) != std::string_view::npos; };
    }
    static auto StartingWith(std::string prefix)
    {
        return [prefix = std::move(prefix)](std::string_view line) { return line.starts_with(prefix); };
    }
    static auto EqualTo(std::string whole)
    {
        return [whole = std::move(whole)](std::string_view line) { return line == whole; };
    }

    // The exit code (negative: the signal that ended it), or nullopt when the process has not
    // ended within Ms, in which case it is killed.
    std::optional<int> Wait(int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!HasEnded()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                Kill();
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        JoinReader();
        return FExitCode;
    }

    // True once the process has ended (it is then reaped); never waits.
    bool HasEnded()
    {
        if (FPid <= 0)
            return true;
        int status = 0;
        if (waitpid(FPid, &status, WNOHANG) != FPid)
            return false;
        FPid = 0;
        FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return true;
    }

    void Kill()
    {
        if (FPid > 0) {
            kill(FPid, SIGKILL);
            int status = 0;
            waitpid(FPid, &status, 0);
            FPid = 0;
            FExitCode = -SIGKILL;
        }
        CloseInput();
        JoinReader();
    }

    pid_t Pid() const { return FPid; }

private:
    void ReadOutput()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(FOutput, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            std::lock_guard<std::mutex> guard(FLock);
            if (n <= 0) {
                FEnded = true;
                FChanged.notify_all();
                return;
            }
            FText.append(buffer, static_cast<size_t>(n));
            FChanged.notify_all();
        }
    }

    void JoinReader()
    {
        if (FReader.joinable())
            FReader.join();
        if (FOutput >= 0)
            close(FOutput);
        FOutput = -1;
    }

    pid_t FPid = 0;
    int FInput = -1;
    int FOutput = -1;
    int FExitCode = -1;
    std::thread FReader;
    mutable std::mutex FLock;
    std::condition_variable FChanged;
    std::string FText;
    bool FEnded = false;
};

} // namespace talvo::test
