#pragma once
// kamailio, a SIP proxy, as the registrar and record-routing proxy between phones in an interop
// test: started on 127.0.0.1 with the project's own minimal configuration
// (tests/interop/kamailio/proxy.cfg), in the foreground, logging to standard error. Over UDP
// alone, or with TCP beside it and TLS on a port of its own.
#include "tests/interop/ChildProcess.h"
#include "tests/interop/LoopbackPorts.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace talvo::test {

class TKamailio {
public:
    ~TKamailio() { Stop(); }

    // Starts kamailio on 127.0.0.1:Port; true once it listens there.
    bool Start(const std::string& program, int port, int patienceMs = 10000)
    {
        return Launch(program, {"-l", "udp:127.0.0.1:" + std::to_string(port)}, {},
                      [port] { return UdpPortBound(port); }, patienceMs);
    }

    // Starts kamailio on UDP and TCP 127.0.0.1:Port and TLS 127.0.0.1:TlsPort, presenting
    // Certificate (a PEM file, with its Key); true once it listens on all three. Port must be
    // free for both UDP and TCP (FreeUdpAndTcpPort).
    bool StartWithTls(const std::string& program, int port, int tlsPort, const std::string& certificate,
                      const std::string& key, int patienceMs = 10000)
    {
        const std::string sip = "127.0.0.1:" + std::to_string(port);
        return Launch(program, {"-l", "udp:" + sip, "-l", "tcp:" + sip, "-l", "tls:127.0.0.1:" + std::to_string(tlsPort)},
                      {"-A", "WITH_TLS", "-A", "TLS_CERTIFICATE=\"" + certificate + "\"", "-A", "TLS_KEY=\"" + key + "\""},
                      [=] { return UdpPortBound(port) && TcpPortListening(port) && TcpPortListening(tlsPort); },
                      patienceMs);
    }

    // What it logged: every request it saw ("request BYE sip:... from 127.0.0.1:P").
    std::string Output() const { return FProcess.Output(); }

    // True once it has logged a line holding Piece. It logs a request as it forwards it, so a
    // phone may have acted on the request before the line is written: wait for it, never read
    // the output at once.
    bool WaitFor(const std::string& piece, int ms = 5000) { return FProcess.WaitForLine(TChildProcess::Containing(piece), ms); }
    std::string Report() const { return "\n--- kamailio output ---\n" + Output(); }

    // Asks it and its children to end, then kills whatever of the group is left.
    void Stop()
    {
        if (FGroup <= 0)
            return;
        kill(-FGroup, SIGTERM);
        FProcess.Wait(3000);
        kill(-FGroup, SIGKILL);
        FProcess.Kill();
        FGroup = 0;
    }

private:
    bool Launch(const std::string& program, const std::vector<std::string>& listeners,
                const std::vector<std::string>& defines, const std::function<bool()>& listening, int patienceMs)
    {
        const std::string config = std::string(TALVO_INTEROP_DIR) + "/kamailio/proxy.cfg";
        const std::string dir = std::filesystem::temp_directory_path().string();
        // -DD: stays in front of its children; small memory pools; its run-time files in the
        // temporary directory. In a session of its own (setsid execs it in place, keeping the
        // process id) it leads a process group that holds its children too, so Stop can end
        // them all: a child left behind would keep the output pipe open for ever.
        std::vector<std::string> args{program, "-f", config};
        args.insert(args.end(), defines.begin(), defines.end());
        args.insert(args.end(), listeners.begin(), listeners.end());
        args.insert(args.end(), {"-DD", "-E", "-m", "32", "-M", "4", "-Y", dir, "-w", dir});
        const std::string setsid = FindInPath("setsid");
        if (!setsid.empty())
            args.insert(args.begin(), setsid);
        if (!FProcess.Start(args, dir, true))
            return false;
        FGroup = FProcess.Pid();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceMs);
        while (!listening()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    TChildProcess FProcess;
    pid_t FGroup = 0; // its process group, which its children share
};

} // namespace talvo::test
