// talvo-cli called by linphone (its console client linphonec), a phone of another family than
// baresip: it names the called party by a bare URI ("To: sip:alice@127.0.0.1") and offers Speex
// under a dynamic number of its own. The call must be answered with Speex, held and resumed by
// linphone, and hung up by talvo-cli with a BYE linphone accepts. With SRTP keys in the SDP
// mandatory on both sides, calls either way are encrypted and carry each side's tone.
#include "tests/interop/ChildProcess.h"
#include "tests/interop/CliProcess.h"
#include "tests/interop/LoopbackPorts.h"
#include "tests/interop/ToneAnalysis.h"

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
#include <vector>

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

    // SipSettings: more lines for its [sip] section.
    bool Start(const std::string& program, int sipPort, const std::string& sipSettings = "")
    {
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-linphone-XXXXXX").string();
        if (!mkdtemp(templ.data()))
            return false;
        FDir = templ;
        // Its call history database goes there; without the folder no call can be placed.
        std::filesystem::create_directories(FDir / ".local/share/linphone");
        std::ofstream(FDir / "linphonerc") << "[sip]\nsip_port=" << sipPort
                                           << "\nsip_tcp_port=-1\nsip_tls_port=-1\n"
                                           << sipSettings
                                           << "[rtp]\naudio_rtp_port=42000-42100\n"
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

    // Its microphone becomes the WAV file Play, and what it hears goes to the WAV file Record.
    bool UseFiles(const std::filesystem::path& play, const std::filesystem::path& record)
    {
        Type("soundcard use files");
        if (!WaitFor("Using wav files instead of soundcard."))
            return false;
        Type("play " + play.string());
        Type("record " + record.string());
        return true;
    }

    // Answers every call at once; true once it has taken the setting.
    bool AutoAnswer()
    {
        Type("autoanswer enable");
        // It reads its commands in order: the answer to the next one comes after.
        Type("help nosuchcommand");
        return WaitFor("No such command.");
    }

    // Quits and waits for its end, after which the file it recorded is whole.
    bool Quit()
    {
        Type("quit");
        return FProcess.Wait(kEventPatienceMs).has_value();
    }

    const std::filesystem::path& Dir() const { return FDir; }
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

// Keys in the SDP (SDES) with SRTP mandatory on both sides, whichever side calls: the call is
// encrypted, and each side hears the other's tone through it.
class CliLinphoneSrtp : public ::testing::TestWithParam<bool> {};

TEST_P(CliLinphoneSrtp, MandatorySdesCallIsEncryptedAndCarriesEachSidesTone)
{
    const bool linphoneCalls = GetParam();
    const std::string linphonec = FindInPath("linphonec");
    const std::string sox = FindInPath("sox");
    if (linphonec.empty() || sox.empty())
        GTEST_SKIP() << "linphonec or sox is not installed (scripts/install-deps.sh --test installs them)";
    if (HasOutsideAddress())
        GTEST_SKIP() << "linphonec listens on every address: run it in a loopback-only namespace (scripts/in-netns)";
    // linphone's tone outlasts the call (it plays it once); talvo-cli loops its own.
    constexpr int kLinphoneTone = 440;
    constexpr int kCliTone = 1000;
    const int linphonePort = FreeUdpPort();
    TLinphone linphone;
    ASSERT_TRUE(linphone.Start(linphonec, linphonePort, "media_encryption=srtp\nmedia_encryption_mandatory=1\n"))
        << linphone.Report();
    const std::filesystem::path linphoneTone = linphone.Dir() / "linphone.wav";
    const std::filesystem::path cliTone = linphone.Dir() / "cli.wav";
    const std::filesystem::path heardByLinphone = linphone.Dir() / "heard-by-linphone.wav";
    const std::filesystem::path heardByCli = linphone.Dir() / "heard-by-cli.wav";
    ASSERT_TRUE(MakeTone(sox, linphoneTone, kLinphoneTone, 30));
    ASSERT_TRUE(MakeTone(sox, cliTone, kCliTone, 2));
    ASSERT_TRUE(linphone.UseFiles(linphoneTone, heardByLinphone)) << linphone.Report();

    TCliProcess cli;
    std::vector<std::string> options{"--port", "0", "--user", "alice", "--srtp", "mandatory",
                                     "--mic", cliTone.string(), "--speaker", heardByCli.string(), "--log"};
    // Calling, its account's server is linphone (a call to a bare address goes out without the
    // account's media settings).
    if (linphoneCalls)
        options.push_back("--auto-answer");
    else
        options.insert(options.end(), {"--server", "127.0.0.1:" + std::to_string(linphonePort)});
    ASSERT_TRUE(cli.Start(options)) << cli.Transcript();
    const auto report = [&] { return cli.Transcript() + linphone.Report(); };

    if (linphoneCalls) {
        linphone.Type("call sip:alice@127.0.0.1:" + std::to_string(cli.Port()));
    } else {
        ASSERT_TRUE(linphone.AutoAnswer()) << report();
        cli.Send("dial linphone");
    }
    ASSERT_TRUE(cli.WaitForLine("answered line=1 srtp=1")) << report();
    EXPECT_TRUE(linphone.WaitFor("Media streams established")) << report();
    // The tones flow until more than the two seconds checked below have reached talvo-cli
    // (a packet carries 20 ms).
    ASSERT_TRUE(cli.WaitForReceived(125)) << report();

    cli.Send("hangup 1");
    EXPECT_TRUE(cli.WaitForPrefix("ended line=1 code= duration=")) << report();
    EXPECT_TRUE(linphone.WaitFor("ended (No error)")) << report();
    EXPECT_EQ(cli.Quit(), std::optional<int>(0)) << report();
    EXPECT_TRUE(cli.Starting("error").empty()) << report();
    ASSERT_TRUE(linphone.Quit()) << report();

    // Each side's recording after its first half second, in which the jitter buffers fill,
    // holds the other's tone, well above its own.
    const auto settled = [](const TWavSound& sound) {
        const size_t skip = size_t(sound.FRate / 2);
        return sound.FSamples.size() > skip ? std::vector<int16_t>(sound.FSamples.begin() + long(skip), sound.FSamples.end())
                                            : std::vector<int16_t>{};
    };
    const TWavSound cliHeard = ReadWav(heardByCli);
    ASSERT_GT(cliHeard.FRate, 0);
    ASSERT_GE(cliHeard.FSamples.size(), size_t(cliHeard.FRate) * 2) << "less than two seconds played";
    const std::vector<int16_t> cliSamples = settled(cliHeard);
    EXPECT_GT(ToneLevel(cliSamples, cliHeard.FRate, kLinphoneTone), 2000.0);
    EXPECT_GT(ToneLevel(cliSamples, cliHeard.FRate, kLinphoneTone), 20 * ToneLevel(cliSamples, cliHeard.FRate, kCliTone));

    const TWavSound linphoneHeard = ReadWav(heardByLinphone);
    ASSERT_GT(linphoneHeard.FRate, 0) << "linphone recorded nothing";
    ASSERT_GE(linphoneHeard.FSamples.size(), size_t(linphoneHeard.FRate) * 2) << "less than two seconds recorded";
    const std::vector<int16_t> linphoneSamples = settled(linphoneHeard);
    EXPECT_GT(ToneLevel(linphoneSamples, linphoneHeard.FRate, kCliTone), 2000.0);
    EXPECT_GT(ToneLevel(linphoneSamples, linphoneHeard.FRate, kCliTone),
              20 * ToneLevel(linphoneSamples, linphoneHeard.FRate, kLinphoneTone));
}

INSTANTIATE_TEST_SUITE_P(EitherSideCalls, CliLinphoneSrtp, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "LinphoneCalls" : "CliCalls");
                         });
