#pragma once
// talvo-cli run as a child process, as a script or a server would run it: commands written to
// its standard input, its event lines read from its standard output.
#include "tests/interop/ChildProcess.h"

#include <sstream>
#include <string>
#include <vector>

namespace talvo::test {

// How long an interop test waits for one event of a peer on loopback.
inline constexpr int kEventPatienceMs = 5000;

class TCliProcess {
public:
    // Starts talvo-cli with Options (its SIP port should be "--port 0") and waits for its
    // "ready port=P" line.
    bool Start(const std::vector<std::string>& options)
    {
        std::vector<std::string> args{TALVO_CLI_PATH};
        args.insert(args.end(), options.begin(), options.end());
        if (!FProcess.Start(args, "", false))
            return false;
        std::string ready;
        if (!WaitForPrefix("ready port=", &ready))
            return false;
        FPort = std::atoi(ready.c_str() + 11);
        return FPort > 0;
    }

    int Port() const { return FPort; }
    pid_t Pid() const { return FProcess.Pid(); }

    void Send(const std::string& command) { FProcess.Write(command + "\n"); }

    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(FProcess.Output());
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }

    // The printed lines that start with Prefix, in order.
    std::vector<std::string> Starting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& line : Lines())
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        return out;
    }

    // True once the line has been printed whole.
    bool WaitForLine(const std::string& line, int ms = kEventPatienceMs)
    {
        return FProcess.WaitForLine(TChildProcess::EqualTo(line), ms);
    }

    // True once a whole line starting with Prefix has been printed; Found receives the first.
    bool WaitForPrefix(const std::string& prefix, std::string* found = nullptr, int ms = kEventPatienceMs)
    {
        const bool ok = FProcess.WaitForLine(TChildProcess::StartingWith(prefix), ms);
        if (ok && found)
            *found = FProcess.FindLine(TChildProcess::StartingWith(prefix));
        return ok;
    }

    // Ends the input, which makes talvo-cli hang up, unregister and exit; its exit code, or
    // nullopt when it had to be killed.
    std::optional<int> Quit(int ms = kEventPatienceMs)
    {
        FProcess.CloseInput();
        return FProcess.Wait(ms);
    }

    // The exit code once it has ended by itself (its input stays open), or nullopt.
    std::optional<int> WaitForExit(int ms = kEventPatienceMs) { return FProcess.Wait(ms); }

    std::string Transcript() const { return "\n--- talvo-cli output ---\n" + FProcess.Output(); }

private:
    TChildProcess FProcess;
    int FPort = 0;
};

} // namespace talvo::test
