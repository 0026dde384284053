#pragma once
// talvo-cli run as a child process, as a script or a server would run it: commands written to
// its standard input, its event lines read from its standard output.
#include "tests/interop/ChildProcess.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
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

    // True once a whole line holding Piece anywhere has been printed.
    bool WaitForLineContaining(const std::string& piece, int ms = kEventPatienceMs)
    {
        return FProcess.WaitForLine(TChildProcess::Containing(piece), ms);
    }

    // True once a whole line starting with Prefix has been printed; Found receives the first.
    bool WaitForPrefix(const std::string& prefix, std::string* found = nullptr, int ms = kEventPatienceMs)
    {
        const bool ok = FProcess.WaitForLine(TChildProcess::StartingWith(prefix), ms);
        if (ok && found)
            *found = FProcess.FindLine(TChildProcess::StartingWith(prefix));
        return ok;
    }

    // Asks for the current call's figures ("stats") every so often until a stats line counts
    // at least Packets received RTP packets, or Ms have gone by; Found receives that line. For
    // checks on what a call carried: they wait until it carried that much, however busy the
    // machine.
    bool WaitForReceived(int packets, std::string* found = nullptr, int ms = 20000)
    {
        const auto enough = [packets](std::string_view line) {
            const size_t at = line.find(" received=");
            return line.starts_with("stats line=") && at != std::string_view::npos &&
                   std::atoi(std::string(line.substr(at + 10)).c_str()) >= packets;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            Send("stats");
            if (FProcess.WaitForLine(enough, 250)) {
                if (found)
                    *found = FProcess.FindLine(enough);
                return true;
            }
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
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
