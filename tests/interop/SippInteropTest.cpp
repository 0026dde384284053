// The engine against sipp, an independent SIP implementation: sipp plays the registrar and the
// phone at the other end, and its scenarios (tests/interop/sipp/*.xml) check what we send, down
// to the digest response. sipp's exit code says whether every message it expected came, and
// came right.
#include "tests/sip/ScriptedPeer.h"

#include "media/IAudioCodec.h"
#include "sip/ISipEngine.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace talvo;
using namespace talvo::test;

namespace {

// The registrar scenario knows this user and password.
const std::string kUser = "alice";
const std::string kPassword = "secret";

// How long one sipp run may take before the test gives up on it and kills it; every flow here
// ends well within a second.
constexpr int kSippPatienceMs = 8000;

std::string FindInPath(const std::string& program)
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

// A UDP socket bound to 127.0.0.1 on Port (0: any free one); -1 when the port is taken.
int BindUdp(int port)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return s;
    if (s >= 0)
        close(s);
    return -1;
}

int PortOf(int s)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// Ports of 127.0.0.1 that are free now for sipp: its SIP port, and a media port P whose
// neighbour P + 2 is free too (sipp binds both). The probes stay bound until all are chosen, so
// that the ports differ.
struct TSippPorts {
    int Sip = 0;
    int Media = 0;
};

TSippPorts FreeSippPorts()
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

// True when some socket is bound to 127.0.0.1:Port or to any address on Port.
bool UdpPortBound(int port)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line); // heading
    char wanted[2][16];
    std::snprintf(wanted[0], sizeof wanted[0], "0100007F:%04X", port);
    std::snprintf(wanted[1], sizeof wanted[1], "00000000:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (local == wanted[0] || local == wanted[1])
            return true;
    }
    return false;
}

std::string ReadText(const std::filesystem::path& path)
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
        Kill();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }
    TSipp(const TSipp&) = delete;
    TSipp& operator=(const TSipp&) = delete;

    // Starts Scenario (a file of tests/interop/sipp) listening on 127.0.0.1:Port, with its
    // media on MediaPort; Remote ("127.0.0.1:port") makes it a caller.
    bool Start(const std::string& scenario, int port, int mediaPort, const std::string& remote = "")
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
        if (!remote.empty())
            args.push_back(remote);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, FDir.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "screen.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "stderr.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, FProgram.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            return false;
        FPid = pid;
        return true;
    }

    // True once sipp's SIP socket exists, so that what the engine sends (only once) is not lost;
    // false when sipp ended or took too long.
    bool WaitUntilListening()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSippPatienceMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (UdpPortBound(FPort))
                return true;
            if (Poll())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // sipp's exit code (0: every call of the scenario went as written), or nullopt when it has
    // not ended within the patience, in which case it is killed.
    std::optional<int> Wait()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSippPatienceMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Poll())
                return FExitCode;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Kill();
        return std::nullopt;
    }

    // What sipp reported and exchanged, for the failure message of a test.
    std::string Report() const
    {
        return "\n--- sipp stderr ---\n" + ReadText(FDir / "stderr.log") + "\n--- sipp errors ---\n" +
               ReadText(FDir / "errors.log") + "\n--- sipp messages ---\n" + ReadText(FDir / "messages.log");
    }
    std::string Messages() const { return ReadText(FDir / "messages.log"); }

private:
    // True once the process has ended (and was reaped).
    bool Poll()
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
        }
    }

    std::string FProgram;
    std::filesystem::path FDir;
    pid_t FPid = 0;
    int FPort = 0;
    int FExitCode = -1;
};

class SippInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string program = FindInPath("sipp");
        if (program.empty())
            GTEST_SKIP() << "sipp is not installed (scripts/install-deps.sh --test installs it)";
        FSipp = std::make_unique<TSipp>(program);
        FEngine = CreateSipEngine(0);
        FSink = std::make_shared<TRecordingSink>();
        FEngine->SetEventHandler(FSink);
        FEngine->SetActive(true);
        // Chosen once the engine holds its own port, which can then not be picked.
        const TSippPorts ports = FreeSippPorts();
        FSippPort = ports.Sip;
        FMediaPort = ports.Media;
        ASSERT_NE(FSippPort, 0);
        ASSERT_NE(FMediaPort, 0);
    }
    void TearDown() override
    {
        if (FEngine)
            FEngine->SetActive(false);
        FSipp.reset();
    }

    ISipAccountPtr AddAccount(const std::string& password = kPassword)
    {
        return FEngine->AddAccount("", "127.0.0.1:" + std::to_string(FSippPort), kUser, password, "");
    }

    // Starts a scenario in which sipp waits for the engine.
    void StartListening(const std::string& scenario)
    {
        ASSERT_TRUE(FSipp->Start(scenario, FSippPort, FMediaPort)) << "cannot start sipp";
        ASSERT_TRUE(FSipp->WaitUntilListening()) << "sipp does not listen" << FSipp->Report();
    }

    // The call events of the sink, in order, without the media and log ones.
    std::vector<std::string> CallEvents()
    {
        std::vector<std::string> out;
        for (const std::string& e : FSink->Events())
            if (e == "Invite" || e == "Ringback" || e == "InviteOk" || e == "Bye")
                out.push_back(e);
        return out;
    }

    template <typename Predicate>
    static bool Eventually(Predicate done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::unique_ptr<TSipp> FSipp;
    int FSippPort = 0;
    int FMediaPort = 0;
    ISipEnginePtr FEngine;
    std::shared_ptr<TRecordingSink> FSink;
};

// ---- Registration ----

TEST_F(SippInterop, RegistrationAnswersTheQopChallengeWithCredentialsTheRegistrarAccepts)
{
    ASSERT_NO_FATAL_FAILURE(StartListening("registrar.xml"));
    const ISipAccountPtr account = AddAccount();
    account->SetStateTime(Now());
    FEngine->Register(account);

    EXPECT_EQ(FSipp->Wait(), std::optional<int>(0)) << FSipp->Report();
    EXPECT_TRUE(FSink->WaitFor("RegistrationOk"));
    EXPECT_EQ(account->GetState(), 4);
    EXPECT_EQ(FSink->Count("RegistrationBye"), 0);
}

TEST_F(SippInterop, WrongPasswordIsRefusedByTheRegistrarAndLeavesTheAccountUnregistered)
{
    ASSERT_NO_FATAL_FAILURE(StartListening("registrar.xml"));
    const ISipAccountPtr account = AddAccount("not-the-password");
    account->SetStateTime(Now());
    FEngine->Register(account);

    // sipp counts the refused registration as a failed call: exit code 1.
    EXPECT_EQ(FSipp->Wait(), std::optional<int>(1)) << FSipp->Report();
    // The credentials were well formed and checked: the refusal is the 403, not a broken header.
    EXPECT_NE(FSipp->Messages().find("SIP/2.0 403 Forbidden"), std::string::npos) << FSipp->Report();
    EXPECT_TRUE(Eventually([&] { return account->GetState() == 0; })) << "state " << int(account->GetState());
    EXPECT_EQ(FSink->Count("RegistrationOk"), 0);
}

// ---- Calls ----

TEST_F(SippInterop, OutgoingCallRingsIsAnsweredWithPcmuAndHungUp)
{
    ASSERT_NO_FATAL_FAILURE(StartListening("callee.xml"));
    const ISipAccountPtr account = AddAccount();
    const ISipCallPtr call = FEngine->MakeCall(account, "bob", -1, -1);
    ASSERT_NE(call, nullptr);

    ASSERT_TRUE(FSink->WaitFor("InviteOk")) << FSipp->Report();
    EXPECT_EQ(call->GetState(), 4);
    ASSERT_NE(call->GetCodec(), nullptr);
    EXPECT_EQ(call->GetCodec()->GetPayloadType(), 0);
    EXPECT_EQ(call->GetRemoteRtpAddress(), "127.0.0.1");
    EXPECT_EQ(call->GetRemoteRtpPort(), FMediaPort);
    EXPECT_TRUE(call->GetMediaActive());

    FEngine->HangUp(call);
    EXPECT_EQ(FSipp->Wait(), std::optional<int>(0)) << FSipp->Report();
    EXPECT_TRUE(FSink->WaitFor("Bye"));
    EXPECT_EQ(call->GetState(), 0);
    EXPECT_FALSE(call->GetMediaActive());
    EXPECT_EQ(CallEvents(), (std::vector<std::string>{"Ringback", "InviteOk", "Bye"}));
}

TEST_F(SippInterop, IncomingCallIsAnsweredAndEndsWithTheCallersBye)
{
    AddAccount();
    ASSERT_TRUE(FSipp->Start("caller.xml", FSippPort, FMediaPort,
                             "127.0.0.1:" + std::to_string(FEngine->GetLocalPort())))
        << "cannot start sipp";

    ASSERT_TRUE(FSink->WaitFor("Invite")) << FSipp->Report();
    const ISipCallPtr call = FSink->LastInvite();
    ASSERT_NE(call, nullptr);
    EXPECT_TRUE(call->GetIncoming());
    EXPECT_EQ(call->GetRemoteRtpPort(), FMediaPort);
    ASSERT_NE(call->GetCodec(), nullptr);
    EXPECT_EQ(call->GetCodec()->GetPayloadType(), 0); // our first choice among 0 8 101
    call->SetState(3); // offered to the user, as the client shows it
    FEngine->AnswerCall(call);
    EXPECT_EQ(call->GetState(), 4);

    EXPECT_EQ(FSipp->Wait(), std::optional<int>(0)) << FSipp->Report();
    EXPECT_TRUE(FSink->WaitFor("Bye")) << FSipp->Report();
    EXPECT_EQ(call->GetState(), 0);
    EXPECT_FALSE(call->GetMediaActive());
    EXPECT_EQ(CallEvents(), (std::vector<std::string>{"Invite", "Bye"}));
}

} // namespace
