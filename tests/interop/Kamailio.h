#pragma once
// kamailio, a SIP proxy, as the registrar and record-routing proxy between phones in an interop
// test: started on 127.0.0.1 with the project's own minimal configuration
// (tests/interop/kamailio/proxy.cfg), in the foreground, logging to standard error.
#include "tests/interop/ChildProcess.h"
#include "tests/interop/LoopbackPorts.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

namespace talvo::test {

class TKamailio {
public:
    ~TKamailio() { Stop(); }

    // Starts kamailio on 127.0.0.1:Port; true once it listens there.
    bool Start(const std::string& program, int port, int patienceMs = 10000)
    {
        const std::string config = std::string(TALVO_INTEROP_DIR) + "/kamailio/proxy.cfg";
        const std::string dir = std::filesystem::temp_directory_path().string();
        // -DD: stays in front of its children, which a TERM takes down with it; small memory
        // pools; its run-time files in the temporary directory.
        if (!FProcess.Start({program, "-f", config, "-l", "udp:127.0.0.1:" + std::to_string(port), "-DD", "-E",
                             "-m", "32", "-M", "4", "-Y", dir, "-w", dir},
                            dir, true))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
        while (!UdpPortBound(port)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // What it logged: every request it saw ("request BYE sip:... from 127.0.0.1:P").
    std::string Output() const { return FProcess.Output(); }
    std::string Report() const { return "\n--- kamailio output ---\n" + Output(); }

    // Asks it to end (it ends its children too), and kills it when it does not.
    void Stop()
    {
        if (FProcess.Pid() > 0) {
            kill(FProcess.Pid(), SIGTERM);
            if (!FProcess.Wait(3000))
                FProcess.Kill();
        }
    }

private:
    TChildProcess FProcess;
};

} // namespace talvo::test
