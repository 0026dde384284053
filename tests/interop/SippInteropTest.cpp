// The engine against sipp, an independent SIP implementation: sipp plays the registrar and the
// phone at the other end, and its scenarios (tests/interop/sipp/*.xml) check what we send, down
// to the digest response. sipp's exit code says whether every message it expected came, and
// came right.
#include "tests/interop/Sipp.h"
#include "tests/StatePrinters.h"
#include "tests/sip/ScriptedPeer.h"

#include "media/IAudioCodec.h"
#include "sip/ISipEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;
using enum TRegistrationState;

namespace {

// The registrar scenario knows this user and password.
const std::string kUser = "alice";
const std::string kPassword = "secret";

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
    EXPECT_EQ(account->GetState(), rsRegistered);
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
    EXPECT_TRUE(Eventually([&] { return account->GetState() == rsIdle; })) << "state " << int(account->GetState());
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
    EXPECT_EQ(call->GetState(), csEstablished);
    ASSERT_NE(call->GetCodec(), nullptr);
    EXPECT_EQ(call->GetCodec()->GetPayloadType(), 0);
    EXPECT_EQ(call->GetRemoteRtpAddress(), "127.0.0.1");
    EXPECT_EQ(call->GetRemoteRtpPort(), FMediaPort);
    EXPECT_TRUE(call->GetMediaActive());

    FEngine->HangUp(call);
    EXPECT_EQ(FSipp->Wait(), std::optional<int>(0)) << FSipp->Report();
    EXPECT_TRUE(FSink->WaitFor("Bye"));
    EXPECT_EQ(call->GetState(), csIdle);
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
    call->SetState(csRinging); // offered to the user, as the client shows it
    FEngine->AnswerCall(call);
    EXPECT_EQ(call->GetState(), csEstablished);

    EXPECT_EQ(FSipp->Wait(), std::optional<int>(0)) << FSipp->Report();
    EXPECT_TRUE(FSink->WaitFor("Bye")) << FSipp->Report();
    EXPECT_EQ(call->GetState(), csIdle);
    EXPECT_FALSE(call->GetMediaActive());
    EXPECT_EQ(CallEvents(), (std::vector<std::string>{"Invite", "Bye"}));
}

} // namespace
