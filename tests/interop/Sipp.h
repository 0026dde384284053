#pragma once
// sipp, the SIP test tool, run as the far end of an interop test: one scenario of
// tests/interop/sipp on 127.0.0.1, with the free ports it needs.
#include "tests/interop/ChildProcess.h"
#include "tests/interop/LoopbackPorts.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace talvo::test {

// How long one sipp run may take before the test gives up on it and kills it; every flow here
// ends well within a second.
inline constexpr int kSippPatienceMs = 8000;

// Ports of 127.0.0.1 that are free now for sipp: its SIP port, and a media port P whose
// neighbour P + 2 is free too (sipp binds both). The probes stay bound until all are chosen, so
// that the ports differ.
struct TSippPorts {
    int Sip = 0;
    int Media = 0;
};

inline TSippPorts FreeSippPorts()
{
    TSippPorts ports;
    std::vector<int> held;
    const int sip = BindUdp(0);
    if (sip >= 0) {
        held.push_back(sip);
        for (int attempt = 0; attempt < 50 && ports.Media == 0; ++attempt) {
            const int media = BindUdp(0);
            if (media < 0)
                break;
            held.push_back(media);
            const int port = PortOf(media);
            const int video = port < 65534 ? BindUdp(port + 2) : -1;
            if (video >= 0) {
                held.push_back(video);
                ports.Sip = PortOf(sip);
                ports.Media = port;
            }
        }
    }
    for (int s : held)
        close(s);
    return ports;
}

inline std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One sipp process running one scenario, on 127.0.0.1 only, in a directory of its own (sipp
// writes its logs in the current directory). The process is killed, and the directory
// removed, when the object goes.
class TSipp {
public:
    explicit TSipp(std::string program) : FProgram(std::move(program))
    {
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-sipp-XXXXXX").string();
        if (mkdtemp(templ.data()))
            FDir = templ;
    }
    ~TSipp()
    {
        FProcess.Kill();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }
    TSipp(const TSipp&) = delete;
    TSipp& operator=(const TSipp&) = delete;

    // Starts Scenario (a file of tests/interop/sipp) listening on 127.0.0.1:Port, with its
    // media on MediaPort; Remote ("127.0.0.1:port") makes it a caller. Extra arguments go to
    // sipp before Remote (for example "-key", "name", "value").
    bool Start(const std::string& scenario, int port, int mediaPort, const std::string& remote = "",
               const std::vector<std::string>& extra = {})
    {
        if (FDir.empty())
            return false;
        FPort = port;
        std::vector<std::string> args{FProgram,
                                      "-sf", std::string(TALVO_INTEROP_DIR) + "/sipp/" + scenario,
                                      "-i", "127.0.0.1",
                                      "-mi", "127.0.0.1",
                                      "-p", std::to_string(port),
                                      "-mp", std::to_string(mediaPort),
                                      "-m", "1",
                                      "-timeout", "20s", "-timeout_error",
                                      "-nostdin",
                                      "-trace_err", "-error_file", "errors.log",
                                      "-trace_msg", "-message_file", "messages.log"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!remote.empty())
            args.push_back(remote);
        return FProcess.Start(args, FDir.string());
    }

    // True once sipp's SIP socket exists, so that what the engine sends (only once) is not lost;
    // false when sipp ended or took too long.
    bool WaitUntilListening()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSippPatienceMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (UdpPortBound(FPort))
                return true;
            if (FProcess.HasEnded())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // sipp's exit code (0: every call of the scenario went as written), or nullopt when it has
    // not ended within the patience, in which case it is killed.
    std::optional<int> Wait() { return FProcess.Wait(kSippPatienceMs); }

    // What sipp reported and exchanged, for the failure message of a test.
    std::string Report() const
    {
        return "\n--- sipp output ---\n" + FProcess.Output() + "\n--- sipp errors ---\n" +
               ReadText(FDir / "errors.log") + "\n--- sipp messages ---\n" + ReadText(FDir / "messages.log");
    }
    std::string Messages() const { return ReadText(FDir / "messages.log"); }

private:
    std::string FProgram;
    std::filesystem::path FDir;
    int FPort = 0;
    TChildProcess FProcess; // last: it is stopped before the directory goes
};

} // namespace talvo::test
