// The transaction table on its own, on a clock the test moves: which owner an answer reaches,
// the ACK an INVITE's transaction sends for a failure, and who hears of a time-out.
#include "sip/CallRequests.h"
#include "sip/Transactions.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

using namespace talvo;

namespace {

// Start passes this route with its requests, and FailureAck expects the ACK to carry the same host
// and port.
const TSipRoute kRoute{TSipTransport::Udp, {"127.0.0.5", 5070}};

// The method goes into both the request line and the CSeq, so the two cannot disagree. Branch,
// Call-ID, number and method are the caller's because an answer is matched on them; the rest stays
// fixed.
std::string Request(const std::string& method, const std::string& branch, const std::string& callId, int cseq)
{
    return method + " sip:bob@127.0.0.5:5070 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 127.0.0.1:5060;rport;branch=" + branch + "\r\n"
                    "From: \"Alice\" <sip:alice@127.0.0.1>;tag=a1\r\n"
                    "To: <sip:bob@127.0.0.5>\r\n"
                    "Call-ID: " + callId + "\r\n"
                    "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
                    "Content-Length: 0\r\n\r\n";
}

// The cases fill this by position in braces, so the order of the fields matters: a new one belongs
// at the end. Branch, CallId and Method have no useful default and must be given for an answer
// that is to match.
struct TAnswer {
    std::string Status = "200 OK";
    std::string Branch;
    std::string CallId;
    int CSeq = 1;
    std::string Method;
    std::string ToTag = "b1";
    // Each line must bring its own CRLF, since AnswerText puts Content-Length directly behind.
    std::string Extra;         // more header lines
    // Goes directly behind "rport", so a leading "=" gives that parameter its value:
    // "=40000;received=..." becomes "rport=40000;received=...".
    std::string ViaParams;     // what the peer added to our Via
    bool WithVia = true;
};

// From is the same as in Request, so an answer differs from its request just where the TAnswer
// says so. An empty ToTag leaves the tag out altogether, and WithVia false drops the Via line and
// the branch with it.
std::string AnswerText(const TAnswer& a)
{
    return "SIP/2.0 " + a.Status + "\r\n" +
           (a.WithVia ? "Via: SIP/2.0/UDP 127.0.0.1:5060;rport" + a.ViaParams + ";branch=" + a.Branch + "\r\n"
                      : std::string()) +
           "From: \"Alice\" <sip:alice@127.0.0.1>;tag=a1\r\n"
           "To: <sip:bob@127.0.0.5>" + (a.ToTag.empty() ? std::string() : ";tag=" + a.ToTag) + "\r\n"
           "Call-ID: " + a.CallId + "\r\n"
           "CSeq: " + std::to_string(a.CSeq) + " " + a.Method + "\r\n" + a.Extra +
           "Content-Length: 0\r\n\r\n";
}

// Stands in for everything around the table: the clock, the network and the owners. The callbacks
// only record, and the tests compare the records.
class TransactionTable : public ::testing::Test {
protected:
    struct TSent {
        std::string Text;
        TSipRoute Route;
    };
    // What one owner has heard.
    struct TLog {
        std::vector<std::string> Answers; // status lines
        int Timeouts = 0;
    };

    // Runs while the fixture is still being constructed, to initialise FTable. The callbacks keep
    // the fixture's address and read its members when called, not now.
    TTransactions::TSettings Settings()
    {
        TTransactions::TSettings settings;
        // Reads FNowMs afresh at each call, so a test moves time by changing that one number.
        settings.Clock = [this] { return FStart + std::chrono::milliseconds(FNowMs); };
        settings.Send = [this](const std::string& text, const TSipRoute& route) { FSent.push_back({text, route}); };
        settings.OnUnacknowledged = [this](const std::string&, int) { ++FUnacknowledged; };
        // Wake-ups asked for are dropped: timers run when a test calls RunTo and at no other
        // moment.
        settings.Schedule = [](TDateTime) {};
        // Shorter than the 32 s after which an INVITE is reported, so the time-out test can tell
        // the two limits apart.
        settings.ByeGiveUp = std::chrono::milliseconds(4000);
        return settings;
    }

    // The name is captured by value because the table keeps the callbacks after this call has
    // returned. An answer is logged as its first line, the text up to the first CRLF.
    TClientOwner Owner(const std::string& name)
    {
        return TClientOwner{[this, name](const TSipMessage& answer) {
                                FLogs[name].Answers.push_back(answer.FText.substr(0, answer.FText.find("\r\n")));
                            },
                            [this, name] { ++FLogs[name].Timeouts; }};
    }
    void Start(const std::string& text, const std::string& owner) { FTable.Start(text, kRoute, Owner(owner)); }
    TTransactions::TVerdict Receive(const std::string& text) { return FTable.Received(TSipMessage(text)); }
    // The clock is moved before the timers run, so that Clock and the time handed to RunTimers
    // agree. A jump is a single RunTimers call, however much time it covers.
    void RunTo(int ms)
    {
        FNowMs = ms;
        FTable.RunTimers(FStart + std::chrono::milliseconds(ms));
    }
    // An owner that has heard nothing gets an empty log from the map's operator[], hence 0.
    int AnswersOf(const std::string& owner) { return static_cast<int>(FLogs[owner].Answers.size()); }

    // A fixed instant (262800 hours), so no result depends on when the test runs.
    const TDateTime FStart = TDateTime(std::chrono::hours(24 * 365 * 30));
    int64_t FNowMs = 0;
    // What the table sends by itself: ACKs and repeats. Neither Start nor Sent adds an entry, as
    // the counts in the tests below rely on.
    std::vector<TSent> FSent;
    std::map<std::string, TLog> FLogs;
    int FUnacknowledged = 0;
    // Must stay the last member: its initialiser and callbacks use the ones above, which are
    // therefore constructed before it and destroyed after it.
    TTransactions FTable{Settings()};
};

// ---- Which owner an answer reaches ----

struct TMatchCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and made of
    // letters and digits.
    const char* Name;
    TAnswer Answer;
    const char* Owner; // nullptr: nobody
};

class AnswerMatching : public TransactionTable, public ::testing::WithParamInterface<TMatchCase> {};

// Each case runs on a fresh table holding the same three requests, and checks all three owners, so
// an answer that reaches the wrong one fails as well as one that gets lost.
TEST_P(AnswerMatching, ReachesOnlyTheOwnerOfTheRequestItAnswers)
{
    // Two requests of one call and one of another: the Call-ID alone tells them apart from
    // nothing.
    Start(Request("INVITE", "z9hG4bKinv", "call-1", 1), "invite");
    Start(Request("BYE", "z9hG4bKbye", "call-1", 2), "bye");
    Start(Request("MESSAGE", "z9hG4bKmsg", "call-2", 3), "message");
    const TMatchCase& c = GetParam();
    const TTransactions::TVerdict verdict = Receive(AnswerText(c.Answer));
    for (const char* owner : {"invite", "bye", "message"}) {
        // The null check comes first, since a std::string must not be built from a null pointer.
        const bool meant = c.Owner && std::string(c.Owner) == owner;
        EXPECT_EQ(AnswersOf(owner), meant ? 1 : 0) << owner;
    }
    EXPECT_EQ(verdict, c.Owner ? TTransactions::TVerdict::Act : TTransactions::TVerdict::Stray);
}

// The first three cases repeat the branch, Call-ID, number and method of a started request. The
// others spoil the match: WrongNumber, for example, has 7 where the INVITE had 1 and agrees in
// everything else.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerMatching,
    ::testing::Values(
        TMatchCase{"Invite", {"180 Ringing", "z9hG4bKinv", "call-1", 1, "INVITE"}, "invite"},
        TMatchCase{"Bye", {"200 OK", "z9hG4bKbye", "call-1", 2, "BYE"}, "bye"},
        TMatchCase{"Message", {"202 Accepted", "z9hG4bKmsg", "call-2", 3, "MESSAGE"}, "message"},
        TMatchCase{"WrongBranch", {"200 OK", "z9hG4bKother", "call-1", 1, "INVITE"}, nullptr},
        // The branch of one request with the method of another (a 200 "to our CANCEL").
        TMatchCase{"WrongMethod", {"200 OK", "z9hG4bKinv", "call-1", 1, "CANCEL"}, nullptr},
        TMatchCase{"AnotherRequestsBranch", {"200 OK", "z9hG4bKbye", "call-1", 2, "INVITE"}, nullptr},
        TMatchCase{"WrongCallId", {"200 OK", "z9hG4bKinv", "call-9", 1, "INVITE"}, nullptr},
        TMatchCase{"WrongNumber", {"200 OK", "z9hG4bKinv", "call-1", 7, "INVITE"}, nullptr},
        TMatchCase{"NoVia", {"200 OK", "z9hG4bKinv", "call-1", 1, "INVITE", "b1", "", "", false}, nullptr}),
    [](const ::testing::TestParamInfo<TMatchCase>& info) { return std::string(info.param.Name); });

// Five answers arrive and the owner hears three: the 180 with tag b1, the 180 with tag c1, and the
// 200. An equal status line does not make a repeat; the To tag counts too.
TEST_F(TransactionTable, RepeatedAnswersReachTheOwnerOnceEachAndAnotherForksAnswerAgain)
{
    Start(Request("INVITE", "z9hG4bKinv", "call-1", 1), "invite");
    const TAnswer ringing{"180 Ringing", "z9hG4bKinv", "call-1", 1, "INVITE"};
    EXPECT_EQ(Receive(AnswerText(ringing)), TTransactions::TVerdict::Act);
    EXPECT_EQ(Receive(AnswerText(ringing)), TTransactions::TVerdict::Repeat);
    TAnswer otherFork = ringing;
    otherFork.ToTag = "c1";
    EXPECT_EQ(Receive(AnswerText(otherFork)), TTransactions::TVerdict::Act);
    const TAnswer ok{"200 OK", "z9hG4bKinv", "call-1", 1, "INVITE"};
    EXPECT_EQ(Receive(AnswerText(ok)), TTransactions::TVerdict::Act);
    // A provisional answer after the final one is stale.
    EXPECT_EQ(Receive(AnswerText(ringing)), TTransactions::TVerdict::Repeat);
    EXPECT_EQ(FLogs["invite"].Answers,
              (std::vector<std::string>{"SIP/2.0 180 Ringing", "SIP/2.0 180 Ringing", "SIP/2.0 200 OK"}));
}

TEST_F(TransactionTable, AnOwnerMayStartRequestsWhileItHearsOfAnAnswer)
{
    // As a challenged INVITE is sent again with credentials from within its owner's handler:
    // enough new transactions that the table has to move while the first owner runs.
    FTable.Start(Request("INVITE", "z9hG4bKfirst", "call-1", 1), kRoute,
                 TClientOwner{[this](const TSipMessage&) {
                                  // The numbers run from 10 to 49, one for each INFO, so info39 is
                                  // answered below with 10 + 39 = 49.
                                  for (int i = 0; i < 40; ++i)
                                      Start(Request("INFO", "z9hG4bKinfo" + std::to_string(i), "call-1", 10 + i),
                                            "info" + std::to_string(i));
                                  Start(Request("INVITE", "z9hG4bKsecond", "call-1", 2), "second");
                                  // Comes after the starts on purpose: it uses the captured
                                  // pointer once the table has grown, which works only if the
                                  // running callback was not moved or destroyed meanwhile.
                                  FLogs["first"].Answers.push_back("challenged");
                              },
                              {}});
    Receive(AnswerText({"407 Proxy Authentication Required", "z9hG4bKfirst", "call-1", 1, "INVITE"}));
    EXPECT_EQ(AnswersOf("first"), 1);
    // Requests started from within the handler must be in the table like any others, the last
    // INVITE and the last INFO alike.
    Receive(AnswerText({"200 OK", "z9hG4bKsecond", "call-1", 2, "INVITE"}));
    EXPECT_EQ(AnswersOf("second"), 1);
    Receive(AnswerText({"200 OK", "z9hG4bKinfo39", "call-1", 49, "INFO"}));
    EXPECT_EQ(AnswersOf("info39"), 1);
}

// ---- The ACK of a failure ----

struct TAckCase {
    const char* Name;
    TAnswer Answer;
};

class FailureAck : public TransactionTable, public ::testing::WithParamInterface<TAckCase> {};

// The expected ACK comes from BuildAckForFailure, fed with the same answer, so the two ways of
// writing it cannot drift apart.
TEST_P(FailureAck, IsSentByTheInvitesTransactionAsTheDialogWouldWriteIt)
{
    Start(Request("INVITE", "z9hG4bKinv", "call-1", 4), "invite");
    const std::string answer = AnswerText(GetParam().Answer);
    Receive(answer);
    // An ASSERT, because the lines below index FSent.
    ASSERT_EQ(FSent.size(), 1u);
    EXPECT_EQ(FSent[0].Text, BuildAckForFailure(TSipMessage(answer)));
    EXPECT_EQ(FSent[0].Route.Peer.Host, kRoute.Peer.Host); // where the INVITE went
    EXPECT_EQ(FSent[0].Route.Peer.Port, kRoute.Peer.Port);
    EXPECT_EQ(AnswersOf("invite"), 1);
    // The peer did not hear it and repeats its answer: the same ACK again, nothing new for
    // the owner.
    EXPECT_EQ(Receive(answer), TTransactions::TVerdict::Repeat);
    ASSERT_EQ(FSent.size(), 2u);
    EXPECT_EQ(FSent[1].Text, FSent[0].Text);
    EXPECT_EQ(AnswersOf("invite"), 1);
}

// Contact and the Via's received parameter name other hosts than kRoute, yet the ACK must still go
// to kRoute. A status that is no number, "4x4", is acknowledged and reported like any other
// failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureAck,
    ::testing::Values(
        TAckCase{"BusyWithContact",
                 {"486 Busy Here", "z9hG4bKinv", "call-1", 4, "INVITE", "b1", "Contact: <sip:bob@127.0.0.7:5080>\r\n"}},
        TAckCase{"NotFoundWithoutContact", {"404 Not Found", "z9hG4bKinv", "call-1", 4, "INVITE", "p9"}},
        TAckCase{"ChallengeWithTheViaTheProxySaw",
                 {"407 Proxy Authentication Required", "z9hG4bKinv", "call-1", 4, "INVITE", "p1",
                  "Proxy-Authenticate: Digest realm=\"x\", nonce=\"n\"\r\n", "=40000;received=10.1.2.3"}},
        TAckCase{"Terminated", {"487 Request Terminated", "z9hG4bKinv", "call-1", 4, "INVITE", "b1"}},
        TAckCase{"StatusThatIsNoNumber", {"4x4 Odd", "z9hG4bKinv", "call-1", 4, "INVITE", "b1"}}),
    [](const ::testing::TestParamInfo<TAckCase>& info) { return std::string(info.param.Name); });

TEST_F(TransactionTable, OnlyAFailureToAnInviteIsAcknowledgedByItsTransaction)
{
    // A 2xx is the dialog's to acknowledge; other requests get no ACK at all.
    Start(Request("INVITE", "z9hG4bKinv", "call-1", 1), "invite");
    Start(Request("BYE", "z9hG4bKbye", "call-2", 2), "bye");
    Start(Request("INVITE", "z9hG4bKother", "call-3", 3), "other");
    Receive(AnswerText({"180 Ringing", "z9hG4bKinv", "call-1", 1, "INVITE"}));
    Receive(AnswerText({"200 OK", "z9hG4bKinv", "call-1", 1, "INVITE"}));
    Receive(AnswerText({"481 Call/Transaction Does Not Exist", "z9hG4bKbye", "call-2", 2, "BYE"}));
    Receive(AnswerText({"202 Accepted", "z9hG4bKother", "call-3", 3, "INVITE"}));
    // Four answers have come in by now: a 180, a 200 and a 202 to INVITEs, and a 481 to a BYE. The
    // 481 is a failure, but not an INVITE's.
    EXPECT_TRUE(FSent.empty());
    // The dialog's ACK of the 2xx is handed over, and goes again with each repeat of the 2xx.
    const std::string ack = "ACK sip:bob@127.0.0.5:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;rport;branch="
                            "z9hG4bKack\r\nCall-ID: call-1\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
    // This ACK has a branch of its own; what it shares with the INVITE is the Call-ID and the
    // number 1. Handing it over sends nothing, so the one entry found below comes from the
    // repeated 200.
    FTable.Sent(ack, kRoute);
    Receive(AnswerText({"200 OK", "z9hG4bKinv", "call-1", 1, "INVITE"}));
    ASSERT_EQ(FSent.size(), 1u);
    EXPECT_EQ(FSent[0].Text, ack);
}

// ---- Time-outs ----

TEST_F(TransactionTable, TimeOutsReachTheirOwnersOnceAndAnAnsweredRequestNever)
{
    Start(Request("INVITE", "z9hG4bKinv", "call-1", 1), "invite");
    Start(Request("BYE", "z9hG4bKbye", "call-2", 2), "bye");
    Start(Request("MESSAGE", "z9hG4bKmsg", "call-3", 3), "answered");
    // The 100 is provisional; the 200 after it is what finishes the MESSAGE.
    Receive(AnswerText({"100 Trying", "z9hG4bKmsg", "call-3", 3, "MESSAGE"}));
    Receive(AnswerText({"200 OK", "z9hG4bKmsg", "call-3", 3, "MESSAGE"}));
    // The BYE is reported once the user has waited long enough, and repeated on all the same.
    RunTo(3999);
    EXPECT_EQ(FLogs["bye"].Timeouts, 0);
    RunTo(4000);
    EXPECT_EQ(FLogs["bye"].Timeouts, 1);
    EXPECT_EQ(FLogs["invite"].Timeouts, 0);
    RunTo(31999);
    EXPECT_EQ(FLogs["invite"].Timeouts, 0);
    // Counted one millisecond before the 32 s limit, so a repeat sent at the limit itself would
    // show as well.
    const size_t repeats = FSent.size();
    EXPECT_GT(repeats, 0u);
    // The later times make sure that a time-out already reported is not reported again.
    for (const int t : {32000, 40000, 64000}) {
        RunTo(t);
        EXPECT_EQ(FLogs["invite"].Timeouts, 1) << t;
        EXPECT_EQ(FLogs["bye"].Timeouts, 1) << t;
        EXPECT_EQ(FLogs["answered"].Timeouts, 0) << t;
    }
    EXPECT_EQ(FSent.size(), repeats); // nothing repeats after 32 s
}

TEST_F(TransactionTable, AReplacedRequestNeitherRepeatsNorReports)
{
    // A new REGISTER of the same registration (same Call-ID) takes over from the one under way.
    Start(Request("REGISTER", "z9hG4bKreg1", "reg-1", 1), "first");
    Start(Request("REGISTER", "z9hG4bKreg2", "reg-1", 2), "second");
    // The gaps of 500, 1000, 2000 and 4000 ms follow SIP's doubling repeat interval; 32000 is
    // where the second request times out.
    for (const int t : {500, 1500, 3500, 7500, 32000}) {
        RunTo(t);
        for (const TSent& sent : FSent)
            EXPECT_EQ(sent.Text.find("z9hG4bKreg1"), std::string::npos) << t;
    }
    EXPECT_EQ(FLogs["first"].Timeouts, 0);
    EXPECT_EQ(FLogs["second"].Timeouts, 1);
}

// ---- Server transactions ----

TEST_F(TransactionTable, OnlyAnAckWithTheInvitesBranchEndsTheRepeatsOfAFailureAnswer)
{
    const std::string invite = "INVITE sip:alice@127.0.0.1 SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 127.0.0.9:5062;branch=z9hG4bKpeer\r\n"
                               "From: <sip:bob@127.0.0.9>;tag=b1\r\nTo: <sip:alice@127.0.0.1>\r\n"
                               "Call-ID: in-1\r\nCSeq: 5 INVITE\r\nContent-Length: 0\r\n\r\n";
    // A request from the peer that the table has not seen before is the caller's to act on.
    EXPECT_EQ(Receive(invite), TTransactions::TVerdict::Act);
    const std::string busy = "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP 127.0.0.9:5062;branch=z9hG4bKpeer\r\n"
                             "From: <sip:bob@127.0.0.9>;tag=b1\r\nTo: <sip:alice@127.0.0.1>;tag=a1\r\n"
                             "Call-ID: in-1\r\nCSeq: 5 INVITE\r\nContent-Length: 0\r\n\r\n";
    // The answer carries the INVITE's branch, Call-ID and number, which tie it to that
    // transaction. From here the table repeats it until the ACK comes.
    FTable.Sent(busy, kRoute);
    // Only the branch varies, so it alone decides between the two ACKs below.
    const auto ack = [](const std::string& branch) {
        return "ACK sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.9:5062;branch=" + branch +
               "\r\nFrom: <sip:bob@127.0.0.9>;tag=b1\r\nTo: <sip:alice@127.0.0.1>;tag=a1\r\n"
               "Call-ID: in-1\r\nCSeq: 5 ACK\r\nContent-Length: 0\r\n\r\n";
    };
    // Someone who knows the Call-ID and number but not the branch cannot stop them.
    Receive(ack("z9hG4bKforged"));
    RunTo(500);
    ASSERT_EQ(FSent.size(), 1u);
    EXPECT_EQ(FSent[0].Text, busy);
    Receive(ack("z9hG4bKpeer"));
    // Without the matching ACK, further repeats would fall due in this span; the count stays at
    // the one sent at 500 ms.
    RunTo(1500);
    RunTo(3500);
    EXPECT_EQ(FSent.size(), 1u);
    EXPECT_EQ(FUnacknowledged, 0);
}

} // namespace
