/*
 * Checks how the SIP engine registers and unregisters an account, with the test itself playing the
 * registrar. A test asks the engine for a registration, takes the REGISTER from the peer, builds
 * an answer out of that very request and feeds it back. It then compares what the engine sent
 * next, the account's state and the events in the sink. Answers must be built from the latest
 * request, since tag, branch and CSeq change once a challenge is answered. The shutdown test alone
 * runs the registrar on a second thread.
 */
#include "ScriptedPeer.h"
#include "tests/StatePrinters.h"

#include "base/SipError.h"

#include <atomic>
#include <thread>

using namespace talvo;
using namespace talvo::test;
using enum TRegistrationState;

namespace {

// Realm and nonce here go into the digest response that
// ChallengeIsAnsweredWithCredentialsNewTagBranchAndCSeq expects letter by letter, so changing
// either one makes that hash wrong. There is no qop, so the expected credentials carry neither nc
// nor cnonce.
const std::string kChallenge = "WWW-Authenticate: Digest realm=\"example\", nonce=\"abc123\"\r\n";
const std::string kProxyChallenge = "Proxy-Authenticate: Digest realm=\"example\", nonce=\"abc123\"\r\n";

class EngineRegistration : public TEngineFixture {
protected:
    // Answers the engine's REGISTERs with Statuses in turn (a challenge carries its header) and
    // returns every REGISTER the engine sent.
    std::vector<std::string> Script(const std::vector<std::string>& statuses, std::string request)
    {
        // The list starts with the request the caller already took from the peer, so its size
        // counts that one too: a 401 followed by a 200 gives 2, the plain REGISTER and the one
        // with credentials.
        std::vector<std::string> sent{request};
        for (const std::string& status : statuses) {
            std::string extra;
            // Only the code at the start of the status is matched, so the reason phrase can be any
            // text. Other statuses are answered with no extra header.
            if (status.starts_with("401"))
                extra = kChallenge;
            else if (status.starts_with("407"))
                extra = kProxyChallenge;
            Deliver(Answer(request, status, "reg1", extra));
            // The last request drained becomes the one the next status answers. If the engine
            // stays silent, the request is kept, so two statuses in a row answer the same
            // REGISTER; DuplicateOkIgnored repeats its 200 OK that way.
            for (const std::string& d : FPeer.Drain()) {
                sent.push_back(d);
                request = d;
            }
        }
        return sent;
    }

    // The lines every REGISTER of the account starts with. Branch and tag are the engine's draw,
    // read from Request and checked for their form; the Call-ID is the account's.
    std::string RegisterHead(const std::string& request)
    {
        const std::string branch = ParameterValue(HeaderValue(request, "Via"), "branch");
        const std::string tag = ParameterValue(HeaderValue(request, "From"), "tag");
        // These checks have to be EXPECT: a fatal ASSERT needs a function returning void, and this
        // one returns the text.
        EXPECT_TRUE(IsBranchForm(branch)) << branch;
        EXPECT_TRUE(IsTagForm(tag)) << tag;
        EXPECT_TRUE(IsCallIdForm(FAccount->GetCallId())) << FAccount->GetCallId();
        return "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(EnginePort()) + ";rport;branch=" + branch + "\r\n"
               "From: <sip:alice@127.0.0.1>;tag=" + tag + "\r\n"
               "To: <sip:alice@127.0.0.1>\r\n"
               "Call-ID: " + FAccount->GetCallId() + "\r\n";
    }
    std::string ContactBinding()
    {
        return "Contact: <sip:alice@127.0.0.1:" + std::to_string(EnginePort()) + ">;expires=3600;q=0.90\r\n";
    }

    // Brings the account to rsRegistered as a starting point. A failing ASSERT leaves only this
    // helper, so the calling test would still run on.
    void RegisterAndAccept()
    {
        FEngine->Register(FAccount);
        Script({"200 OK"}, FPeer.ReceiveSip());
        ASSERT_EQ(FAccount->GetState(), rsRegistered);
    }
};

struct TRegistrationCase {
    const char* Name;
    bool Unregister; // start registered, then unregister
    std::vector<std::string> Statuses;
    // Includes the first REGISTER of the scripted part, or the first removal when Unregister is
    // set, but not the initial registration.
    size_t Requests; // requests sent by the engine in the scripted part
    TRegistrationState FinalState;
    std::vector<std::string> Events; // after the initial registration, when Unregister
};

class EngineRegistrationFlow : public EngineRegistration, public ::testing::WithParamInterface<TRegistrationCase> {};

// Runs one row of the table: an optional registration first, then the operation under test, then
// the scripted answers. Requests, final state and events are compared only after the last answer
// is handled.
TEST_P(EngineRegistrationFlow, FollowsTheResponseTable)
{
    const TRegistrationCase& c = GetParam();
    std::vector<std::string> before;
    if (c.Unregister) {
        RegisterAndAccept();
        // Taken after the registration and before Unregister, so that the events of the
        // preparation can be cut off below.
        before = FSink->Events();
        FEngine->Unregister(FAccount);
    } else {
        FEngine->Register(FAccount);
    }
    const std::vector<std::string> sent = Script(c.Statuses, FPeer.ReceiveSip());
    EXPECT_EQ(sent.size(), c.Requests);
    for (const auto& r : sent)
        EXPECT_EQ(FirstLine(r), "REGISTER sip:127.0.0.1 SIP/2.0");
    EXPECT_EQ(FAccount->GetState(), c.FinalState);
    std::vector<std::string> events = FSink->Events();
    // Drops the events noted beforehand, which relies on the sink only appending. For
    // UnregisterAccepted, RegistrationOk then RegistrationBye shrinks to RegistrationBye; without
    // Unregister the earlier list is empty and nothing is cut.
    events.erase(events.begin(), events.begin() + static_cast<long>(before.size()));
    EXPECT_EQ(events, c.Events);
}

// The row's Name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores. In WrongPassword the second 401 answers the request that already had
// credentials: two requests in all, then rsIdle and no third attempt.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRegistrationFlow,
    ::testing::Values(
        TRegistrationCase{"Accepted", false, {"200 OK"}, 1, rsRegistered, {"RegistrationOk"}},
        TRegistrationCase{"ChallengedThenAccepted", false, {"401 Unauthorized", "200 OK"}, 2, rsRegistered,
                          {"RegistrationOk"}},
        TRegistrationCase{"ProxyChallengedThenAccepted", false, {"407 Proxy Authentication Required", "200 OK"}, 2,
                          rsRegistered, {"RegistrationOk"}},
        TRegistrationCase{"WrongPassword", false, {"401 Unauthorized", "401 Unauthorized"}, 2, rsIdle,
                          {"RegistrationBye"}},
        TRegistrationCase{"Forbidden", false, {"403 Forbidden"}, 1, rsIdle, {"RegistrationBye"}},
        TRegistrationCase{"ServerError", false, {"503 Service Unavailable"}, 1, rsIdle, {"RegistrationBye"}},
        TRegistrationCase{"TryingChangesNothing", false, {"100 Trying"}, 1, rsRegisterSent, {}},
        TRegistrationCase{"DuplicateOkIgnored", false, {"200 OK", "200 OK"}, 1, rsRegistered, {"RegistrationOk"}},
        TRegistrationCase{"UnregisterAccepted", true, {"200 OK"}, 1, rsUnregistering, {"RegistrationBye"}},
        TRegistrationCase{"UnregisterChallengedThenAccepted", true, {"401 Unauthorized", "200 OK"}, 2, rsIdle,
                          {"RegistrationBye"}},
        TRegistrationCase{"UnregisterChallengedThenTrying", true, {"401 Unauthorized", "100 Trying"}, 2,
                          rsUnregisteringAuth, {"RegistrationBye"}},
        TRegistrationCase{"UnregisterChallengedThenRefused", true, {"407 Proxy Authentication Required", "403 No"},
                          2, rsIdle, {"RegistrationBye"}},
        TRegistrationCase{"UnregisterRefused", true, {"404 Not Found"}, 1, rsIdle, {}}),
    [](const ::testing::TestParamInfo<TRegistrationCase>& info) { return std::string(info.param.Name); });

TEST_F(EngineRegistration, SendsTheAccountsRegisterToItsServer)
{
    FEngine->Register(FAccount);
    const std::string request = FPeer.ReceiveSip();
    EXPECT_EQ(FAccount->GetState(), rsRegisterSent);
    EXPECT_EQ(FAccount->GetLocalPort(), EnginePort());
    // The whole message is compared, so the order of the headers counts as well. CSeq and Contact
    // come before User-Agent here, while the REGISTER with credentials is expected to have
    // User-Agent ahead of CSeq.
    EXPECT_EQ(request, RegisterHead(request) + "CSeq: " + std::to_string(FAccount->GetCSeq()) + " REGISTER\r\n" +
                           ContactBinding() +
                           "User-Agent: VorAreraz 2.99\r\n" +
                           kAllowLine +
                           "Max-Forwards: 70\r\n"
                           "Expires: 3600\r\n"
                           "Content-Length: 0\r\n"
                           "\r\n");
    EXPECT_EQ(HeaderValue(request, "CSeq"), std::to_string(FAccount->GetCSeq()) + " REGISTER");
}

TEST_F(EngineRegistration, ChallengeIsAnsweredWithCredentialsNewTagBranchAndCSeq)
{
    FEngine->Register(FAccount);
    const std::string first = FPeer.ReceiveSip();
    // Branch, tag and CSeq are copied before the challenge is delivered, because the account holds
    // new values once it has answered.
    const std::string firstBranch = FAccount->GetBranch();
    const std::string firstTag = FAccount->GetTag();
    const int firstCSeq = FAccount->GetCSeq();
    Deliver(Answer(first, "401 Unauthorized", "reg1", kChallenge));
    const std::string second = FPeer.ReceiveSip();

    EXPECT_EQ(FAccount->GetState(), rsRegisterAuthSent);
    EXPECT_EQ(FAccount->GetRealm(), "example");
    EXPECT_EQ(FAccount->GetNonce(), "abc123");
    EXPECT_NE(FAccount->GetTag(), firstTag);
    EXPECT_NE(FAccount->GetBranch(), firstBranch);
    EXPECT_GT(FAccount->GetCSeq(), firstCSeq);
    // The digest of alice's password for realm "example", nonce "abc123" and REGISTER
    // sip:127.0.0.1, without qop.
    EXPECT_EQ(second, RegisterHead(second) + "User-Agent: VorAreraz 2.99\r\n"
                                             "CSeq: " + std::to_string(FAccount->GetCSeq()) + " REGISTER\r\n" +
                          ContactBinding() +
                          "Authorization: Digest username=\"alice\",realm=\"example\",nonce=\"abc123\","
                          "uri=\"sip:127.0.0.1\",response=\"00351a8a722e03c48930c92dd1fe15dc\",opaque=\"\","
                          "algorithm=MD5\r\n" +
                          kAllowLine +
                          "Max-Forwards: 70\r\n"
                          "Expires: 3600\r\n"
                          "Content-Length: 0\r\n"
                          "\r\n");
    // RegisterHead takes branch and tag from the request itself, so the full comparison cannot
    // notice values that differ from the account's. These two lines tie them together.
    EXPECT_EQ(ParameterValue(HeaderValue(second, "Via"), "branch"), FAccount->GetBranch());
    EXPECT_EQ(ParameterValue(HeaderValue(second, "From"), "tag"), FAccount->GetTag());
    EXPECT_NE(second.find("Authorization: Digest"), std::string::npos);
}

TEST_F(EngineRegistration, ResponseForAnotherCallIdIsIgnored)
{
    FEngine->Register(FAccount);
    std::string request = FPeer.ReceiveSip();
    const std::string callId = HeaderValue(request, "Call-ID");
    // Only the Call-ID differs from a proper answer. With the right one, this 200 OK would move
    // the account to rsRegistered.
    request.replace(request.find(callId), callId.size(), "SOMEONE-ELSES-CALL-ID");
    Deliver(Answer(request, "200 OK", "x"));
    EXPECT_EQ(FAccount->GetState(), rsRegisterSent);
    EXPECT_TRUE(FSink->Events().empty());
}

TEST_F(EngineRegistration, RequestsOnAnInactiveEngineRaiseAndLeaveTheAccountFree)
{
    // An engine of its own that is never activated. Its account still points at the peer's port,
    // so anything sent by mistake would be seen by the last check.
    auto engine = std::make_shared<TSipEngine>(0);
    const ISipAccountPtr account = engine->AddAccount("", "127.0.0.1:" + std::to_string(FPeer.Port()), "bob", "pw", "");
    // A braced list in a range-for needs elements of one type, so a method added here must have
    // the same signature as the other three.
    for (const auto& operation : {&TSipEngine::Register, &TSipEngine::SendRegister, &TSipEngine::Unregister}) {
        try {
            (engine.get()->*operation)(account);
            ADD_FAILURE() << "no error";
        } catch (const ESipError& e) {
            EXPECT_STREQ(e.what(), "not active");
        }
    }
    EXPECT_EQ(account->GetState(), rsIdle);

    // Another thread can take the account's lock.
    auto locked = std::make_shared<std::atomic<bool>>(false);
    // The lock is tried from a second thread because a recursive lock could be taken again by its
    // holder without proving anything. The thread is detached and captures by value: if the lock
    // were stuck, a join would hang the test, and references to its locals would dangle.
    std::thread([account, locked] {
        account->Lock();
        account->Unlock();
        *locked = true;
    }).detach();
    // Polls up to 200 times with 10 ms between, so a stuck lock fails the test after about two
    // seconds.
    for (int i = 0; i < 200 && !*locked; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(*locked);
    EXPECT_FALSE(FPeer.Receive(100).has_value());
}

} // namespace

// Quitting really unregisters: a challenge to the removal is answered before the socket goes.
class EngineShutdown : public TEngineFixture {
protected:
    void SetUp() override
    {
        // Set before the base SetUp runs, so the option is already in place while the fixture is
        // prepared.
        FOptions.UnregisterWaitMs = 2000;
        TEngineFixture::SetUp();
    }
};

TEST_F(EngineShutdown, TheUnregistrationIsAnsweredWhenChallengedBeforeTheSocketCloses)
{
    FEngine->Register(FAccount);
    Deliver(Answer(FPeer.ReceiveSip(), "200 OK", "r"));
    ASSERT_EQ(FAccount->GetState(), rsRegistered);

    std::string removal;
    std::string withCredentials;
    // Read before the shutdown begins, so the registrar thread does not have to ask a closing
    // engine for its port.
    const int port = EnginePort();
    // SetActive(false) occupies the test's thread while the removal is exchanged, so the answers
    // have to come from another one. It writes the two strings above, which may be read only after
    // the join.
    std::thread registrar([&] {
        removal = FPeer.ReceiveSip();
        FPeer.SendTo(port, Answer(removal, "401 Unauthorized", "r",
                                  "WWW-Authenticate: Digest realm=\"example\", nonce=\"n2\"\r\n"));
        withCredentials = FPeer.ReceiveSip();
        FPeer.SendTo(port, Answer(withCredentials, "200 OK", "r"));
    });
    FEngine->SetActive(false);
    registrar.join();
    EXPECT_EQ(HeaderValue(removal, "Expires"), "0");
    EXPECT_NE(withCredentials.find("Authorization: Digest"), std::string::npos) << withCredentials;
    // The repeated request must still ask for zero seconds; any other value would renew the
    // binding instead of removing it.
    EXPECT_EQ(HeaderValue(withCredentials, "Expires"), "0");
    EXPECT_EQ(FAccount->GetState(), rsIdle);
}

// A server name that does not resolve is a registration failure with its reason, not an error
// raised at the host; a call through it says why it cannot be placed.
TEST_F(EngineRegistration, AServerNameThatDoesNotResolveFailsTheRegistrationWithTheReason)
{
    // The top-level name "invalid" is reserved and never resolves, so the failure does not depend
    // on the network the test runs in.
    const ISipAccountPtr lost = FEngine->AddAccount("", "nowhere.invalid", "alice", "secret", "");
    EXPECT_NO_THROW(FEngine->Register(lost));
    EXPECT_EQ(lost->GetState(), rsIdle);
    EXPECT_EQ(lost->GetLastRegisterAnswer(), "cannot resolve nowhere.invalid");
    EXPECT_EQ(FSink->Events(), std::vector<std::string>{"RegistrationBye"});
    try {
        FEngine->MakeCall(lost, "bob", -1, -1);
        ADD_FAILURE() << "no error";
    } catch (const ESipError& e) {
        EXPECT_STREQ(e.what(), "cannot resolve nowhere.invalid");
    }
    // The refused call leaves no entry behind, and neither the registration nor the call sent
    // anything to the peer.
    EXPECT_TRUE(FEngine->Calls().empty());
    EXPECT_TRUE(FPeer.Drain().empty());
}

// We answer MD5 digests only: a registrar that asks for another algorithm alone gets no
// credentials, and the failure says why; one that offers MD5 beside it is answered.
TEST_F(EngineRegistration, ChallengesForAnotherDigestAlgorithmFailWithTheReason)
{
    // The rows cover a quoted value, a lower-case name and a missing algorithm. In "sha-256 then
    // md5" the usable challenge is the second header, so the engine has to look past the first
    // one.
    const struct {
        const char* Name;
        std::string Challenge;
        bool Answered;
    } cases[] = {
        {"sha-256 only", "WWW-Authenticate: Digest realm=\"example\", nonce=\"n1\", algorithm=SHA-256\r\n", false},
        {"quoted sha-512", "WWW-Authenticate: Digest realm=\"example\", nonce=\"n1\", algorithm=\"SHA-512-256\"\r\n", false},
        {"sha-256 then md5",
         "WWW-Authenticate: Digest realm=\"example\", nonce=\"n1\", algorithm=SHA-256\r\n"
         "WWW-Authenticate: Digest realm=\"example\", nonce=\"n2\", algorithm=MD5\r\n",
         true},
        {"md5 in lower case", "WWW-Authenticate: Digest realm=\"example\", nonce=\"n1\", algorithm=md5\r\n", true},
        {"no algorithm named", "WWW-Authenticate: Digest realm=\"example\", nonce=\"n1\"\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The rows share one account and one sink, so events are counted from here. An answered
        // row leaves the account in rsRegisterAuthSent, and the next Register must send a fresh
        // request from that state too.
        const size_t events = FSink->Events().size();
        FEngine->Register(FAccount);
        Deliver(Answer(FPeer.ReceiveSip(), "401 Unauthorized", "r", c.Challenge));
        if (c.Answered) {
            EXPECT_NE(FPeer.ReceiveSip().find("Authorization: Digest"), std::string::npos);
            EXPECT_EQ(FAccount->GetState(), rsRegisterAuthSent);
        } else {
            EXPECT_TRUE(FPeer.Drain().empty());
            EXPECT_EQ(FAccount->GetState(), rsIdle);
            // The prefix stops at "SHA-" so that it fits both SHA-256 and SHA-512-256.
            EXPECT_TRUE(FAccount->GetLastRegisterAnswer().starts_with("401 unsupported digest algorithm SHA-"))
                << FAccount->GetLastRegisterAnswer();
            EXPECT_EQ(FSink->Events().size(), events + 1);
        }
    }
}

// A registrar that lets its nonce expire says so with stale=true: our credentials go again with
// the new nonce, a client nonce of their own and the count started over; the same nonce called
// stale again is a refusal, as is any other second challenge.
TEST_F(EngineRegistration, AStaleNonceIsAnsweredAgainOnce)
{
    // With qop="auth" the credentials carry nc and cnonce, which the checks below read.
    const std::string first = "WWW-Authenticate: Digest realm=\"example\", nonce=\"n1\", qop=\"auth\"\r\n";
    const std::string stale = "WWW-Authenticate: Digest realm=\"example\", nonce=\"n2\", qop=\"auth\", stale=true\r\n";
    const auto param = [](const std::string& request, const std::string& name) {
        const std::string auth = HeaderValue(request, "Authorization");
        // The leading comma keeps "nonce" from matching inside "cnonce". It also means that the
        // first parameter, which follows "Digest" and a space, cannot be found this way.
        const size_t at = auth.find("," + name + "=");
        if (at == std::string::npos)
            return std::string();
        // The 2 skips the comma and the equals sign: for "nc" the value starts 4 characters after
        // the match.
        const size_t start = at + name.size() + 2;
        // For the last parameter find gives npos, and the oversized length makes substr run to the
        // end. A value containing a comma would be cut short.
        std::string value = auth.substr(start, auth.find(',', start) - start);
        if (value.size() > 1 && value.front() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    };

    FEngine->Register(FAccount);
    Deliver(Answer(FPeer.ReceiveSip(), "401 Unauthorized", "r", first));
    const std::string answered = FPeer.ReceiveSip();
    EXPECT_EQ(param(answered, "nc"), "00000001");
    Deliver(Answer(answered, "401 Unauthorized", "r", stale));
    const std::string again = FPeer.ReceiveSip();
    EXPECT_EQ(FAccount->GetState(), rsRegisterAuthSent);
    EXPECT_EQ(param(again, "nonce"), "n2");
    // The count belongs to the nonce, so the first use of n2 starts at 00000001 again rather than
    // going on to 00000002.
    EXPECT_EQ(param(again, "nc"), "00000001");
    EXPECT_EQ(param(again, "cnonce").size(), 32u);
    EXPECT_NE(param(again, "cnonce"), param(answered, "cnonce"));
    EXPECT_NE(HeaderValue(again, "Via"), HeaderValue(answered, "Via"));

    // The nonce n2 has just been used, so stale=true no longer earns another try. Without that
    // limit, a registrar repeating this answer would keep the engine sending forever.
    Deliver(Answer(again, "401 Unauthorized", "r", stale));
    EXPECT_TRUE(FPeer.Drain().empty());
    EXPECT_EQ(FAccount->GetState(), rsIdle);
    EXPECT_EQ(FAccount->GetLastRegisterAnswer(), "401 Unauthorized");
}
