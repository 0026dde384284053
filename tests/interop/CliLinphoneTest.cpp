// talvo-cli called by linphone (its console client linphonec), a phone of another family than
// baresip: it names the called party by a bare URI ("To: sip:alice@127.0.0.1") and offers Speex
// under a dynamic number of its own. The call must be answered with Speex, held and resumed by
// linphone, and hung up by talvo-cli with a BYE linphone accepts.
#include "tests/interop/ChildProcess.h"
#include "tests/interop/CliProcess.h"
#include "tests/interop/LoopbackPorts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

using namespace talvo::test;

namespace {

// True when a socket is bound to Port on every IPv6 address (and so, dual-stack, on IPv4 too):
// linphone listens so.
bool AnyIpv6PortBound(int port)
{
    std::ifstream table("/proc/net/udp6");
    char wanted[48];
    std::snprintf(wanted, sizeof wanted, "00000000000000000000000000000000:%04X", port);
    std::string line;
    while (std::getline(table, line))
        if (line.find(wanted) != std::string::npos)
            return true;
    return false;
}

// True when this network namespace has an IPv4 address outside 127.0.0.0/8. linphonec cannot
// be told to listen on loopback only, so it runs only where loopback is all there is (inside
// scripts/in-netns, as on CI).
bool HasOutsideAddress()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return true;
    bool outside = false;
    for (const ifaddrs* a = list; a; a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET &&
            (ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr) >> 24) != 127)
            outside = true;
    freeifaddrs(list);
    return outside;
}

// linphonec in a loopback-only namespace, with a configuration and a home of its own in a temporary directory,
// driven through its console. Without a sound card it still carries the call's SIP and RTP.
class TLinphone {
public:
    ~TLinphone()
    {
        FProcess.Kill();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }

    bool Start(const std::string& program, int sipPort)
    {
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-linphone-XXXXXX").string();
        if (!mkdtemp(templ.data()))
            return false;
        FDir = templ;
        // Its call history database goes there; without the folder no call can be placed.
        std::filesystem::create_directories(FDir / ".local/share/linphone");
        std::ofstream(FDir / "linphonerc") << "[sip]\nsip_port=" << sipPort
                                           << "\nsip_tcp_port=-1\nsip_tls_port=-1\n"
                                              "[rtp]\naudio_rtp_port=42000-42100\n"
                                              "[sound]\nechocancellation=0\n";
        // HOME points it at the temporary directory.
        const std::string home = "HOME=" + FDir.string();
        if (!FProcess.Start({"/usr/bin/env", home, program, "-c", (FDir / "linphonerc").string(), "-d", "0"},
                            FDir.string(), true))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!UdpPortBound(sipPort) && !AnyIpv6PortBound(sipPort)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    void Type(const std::string& line) { FProcess.Write(line + "\n"); }

    // True once it has printed a whole line holding Piece.
    bool WaitFor(const std::string& piece, int ms = kEventPatienceMs)
    {
        return FProcess.WaitForLine(TChildProcess::Containing(piece), ms);
    }

    // Leaves Speex at 8 kHz its only audio codec.
    bool OnlySpeex()
    {
        // The list is whole once the answer to the command typed after it has come.
        Type("codec list");
        Type("help nosuchcommand");
        if (!WaitFor("No such command."))
            return false;
        std::smatch match;
        const std::string out = FProcess.Output();
        if (!std::regex_search(out, match, std::regex(R"((\d+): speex \(8000\))")))
            return false;
        const std::string speex = match[1];
        const std::regex enabled(R"((\d+): [^\n]* enabled)");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), enabled); it != std::sregex_iterator(); ++it)
            if ((*it)[1] != speex)
                Type("codec disable " + std::string((*it)[1]));
        return true;
    }

    std::string Report() const { return "\n--- linphonec output ---\n" + FProcess.Output(); }

private:
    std::filesystem::path FDir;
    TChildProcess FProcess;
};

} // namespace

TEST(CliLinphone, SpeexCallWithBareUriIsAnsweredHeldResumedAndHungUp)
{
    const std::string linphonec = FindInPath("linphonec");
    if (linphonec.empty())
        GTEST_SKIP() << "linphonec is not installed (scripts/install-deps.sh --test installs it)";
    if (HasOutsideAddress())
        GTEST_SKIP() << "linphonec listens on every address: run it in a loopback-only namespace (scripts/in-netns)";
    const int linphonePort = FreeUdpPort();
    TLinphone linphone;
    ASSERT_TRUE(linphone.Start(linphonec, linphonePort)) << linphone.Report();
    ASSERT_TRUE(linphone.OnlySpeex()) << linphone.Report();

    // No server: linphone calls talvo-cli directly.
    TCliProcess cli;
    ASSERT_TRUE(cli.Start({"--port", "0", "--user", "alice", "--auto-answer", "--log"})) << cli.Transcript();
    const std::string self = "sip:alice@127.0.0.1:" + std::to_string(cli.Port());
    const auto report = [&] { return cli.Transcript() + linphone.Report(); };

    linphone.Type("call " + self);
    ASSERT_TRUE(cli.WaitForLine("answered line=1")) << report();
    EXPECT_TRUE(linphone.WaitFor("connected.")) << report();
    EXPECT_TRUE(linphone.WaitFor("Media streams established")) << report();
    // What made this call worth having: the address form and the payload number.
    EXPECT_TRUE(cli.WaitForLine("log To: sip:alice@127.0.0.1")) << report();
    std::string speexMap;
    ASSERT_TRUE(cli.WaitForPrefix("log a=rtpmap:", &speexMap)) << report();
    EXPECT_TRUE(speexMap.ends_with(" speex/8000")) << speexMap;

    linphone.Type("pause");
    EXPECT_TRUE(cli.WaitForLine("held-by-peer line=1")) << report();
    EXPECT_TRUE(linphone.WaitFor("is now paused")) << report();
    linphone.Type("resume");
    EXPECT_TRUE(cli.WaitForLine("resumed-by-peer line=1")) << report();

    cli.Send("hangup 1");
    EXPECT_TRUE(cli.WaitForPrefix("ended line=1 code= duration=")) << report();
    EXPECT_TRUE(linphone.WaitFor("ended (No error)")) << report();
    EXPECT_EQ(cli.Quit(), std::optional<int>(0)) << report();
    EXPECT_TRUE(cli.Starting("error").empty()) << report();
    linphone.Type("quit");
}
