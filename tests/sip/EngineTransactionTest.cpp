// SIP over UDP when datagrams are lost: our requests and final answers repeated on the
// transaction timers, what goes unanswered ended, and repeats from the peer acted on once.
// The engine's clock is the test's: time moves only when a test says so.
#include "ScriptedPeer.h"
#include "tests/StatePrinters.h"

#include "sip/Call.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;
using enum TRegistrationState;

namespace {

const std::string kBobContact = "Contact: <sip:bob@127.0.0.1:5062>\r\n";

// When our requests are sent again, in milliseconds after the first sending.
const std::vector<int> kInviteRepeats = {500, 1500, 3500, 7500, 15500, 31500};
const std::vector<int> kRequestRepeats = {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
// Our final answers to an INVITE: 0.5 s doubling up to 4 s.
const std::vector<int> kAnswerRepeats = {500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};

class Transactions : public TEngineFixture {
public:
    // The tables below drive the fixture from outside.
    using TEngineFixture::Answer;
    using TEngineFixture::Deliver;
    using TEngineFixture::FAccount;
    using TEngineFixture::FEngine;
    using TEngineFixture::FPeer;
    using TEngineFixture::FSink;
    using TEngineFixture::Sdp;
    using TEngineFixture::WaitUntil;

    void SetUp() override
    {
        FOptions.Clock = [this] { return FTestStart + std::chrono::milliseconds(FElapsedMs.load()); };
        TEngineFixture::SetUp();
    }

    // The engine's clock reads Ms after the start of the test.
    void At(int ms) { FElapsedMs = ms; }
    // Nothing reaches Peer (keep-alives aside) while the timers look at the clock a few times.
    static bool Quiet(TScriptedPeer& peer) { return peer.ReceiveSip(80).empty(); }
    // Every repeat of First comes at its time in Times, and not a millisecond before.
    void ExpectRepeatsAt(const std::string& first, const std::vector<int>& times, int until = 1 << 30)
    {
        for (const int t : times) {
            if (t > until)
                break;
            At(t - 1);
            EXPECT_TRUE(Quiet(FPeer)) << "early, before " << t << " ms";
            At(t);
            EXPECT_EQ(FPeer.ReceiveSip(), first) << "at " << t << " ms";
        }
    }
    // The datagrams that arrive as the clock moves on to each of Times in turn.
    std::vector<std::string> Collect(const std::vector<int>& times)
    {
        std::vector<std::string> out;
        for (const int t : times) {
            At(t);
            // The first wait is a long one: the timers may be slow to look on a busy machine.
            if (auto d = FPeer.Receive(200)) {
                if (*d != "\r\n\r\n")
                    out.push_back(*d);
                for (const std::string& more : FPeer.Drain())
                    out.push_back(more);
            }
        }
        return out;
    }

    // An outgoing call answered by 200 with SDP; the ACK read.
    void EstablishOutgoing(int rtpPort = 40000)
    {
        FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
        FInvite = FPeer.ReceiveSip();
        FOk = Answer(FInvite, "200 OK", "b1", kBobContact, Sdp(rtpPort));
        Deliver(FOk);
        FAck = FPeer.ReceiveSip();
        ASSERT_EQ(FCall->GetState(), csEstablished);
    }

    // A request from Bob, Via and server alike the scripted peer.
    std::string PeerRequest(const std::string& method, const std::string& callId, int cseq, const std::string& body = "",
                            const std::string& toTag = "")
    {
        return method + " sip:alice@127.0.0.1:" + std::to_string(EnginePort()) + " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(FPeer.Port()) + ";branch=z9hG4bK" + callId + "x" +
               std::to_string(cseq) + "\r\n"
               "From: <sip:bob@127.0.0.1>;tag=b1\r\n"
               "To: <sip:alice@127.0.0.1>" + (toTag.empty() ? std::string() : ";tag=" + toTag) + "\r\n"
               "Call-ID: " + callId + "\r\n"
               "CSeq: " + std::to_string(cseq) + " " + method + "\r\n"
               "Contact: <sip:bob@127.0.0.1:" + std::to_string(FPeer.Port()) + ">\r\n" +
               (body.empty() ? std::string() : "Content-Type: application/sdp\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // A call from Bob offered to the host (the 100 and 180 read), not answered yet.
    ISipCallPtr Offered(const std::string& callId, int rtpPort = 41000)
    {
        Deliver(PeerRequest("INVITE", callId, 1, Sdp(rtpPort)));
        EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 100 Trying");
        EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 180 Ringing");
        return FSink->LastInvite();
    }
    // The same, answered by the host; our 200 read.
    ISipCallPtr Answered(const std::string& callId, int rtpPort = 41000)
    {
        const ISipCallPtr call = Offered(callId, rtpPort);
        if (!call)
            return nullptr;
        FEngine->AnswerCall(call);
        FOk = FPeer.ReceiveSip();
        EXPECT_EQ(FirstLine(FOk), "SIP/2.0 200 OK");
        return call;
    }
    // The ACK the peer sends for our answer Ok to its INVITE.
    std::string AckFor(const std::string& ok)
    {
        return "ACK sip:alice@127.0.0.1:" + std::to_string(EnginePort()) + " SIP/2.0\r\n" + HeaderLine(ok, "Via") +
               "\r\n" + HeaderLine(ok, "From") + "\r\n" + HeaderLine(ok, "To") + "\r\n" + HeaderLine(ok, "Call-ID") +
               "\r\nCSeq: " + HeaderValue(ok, "CSeq").substr(0, HeaderValue(ok, "CSeq").find(' ')) +
               " ACK\r\nContent-Length: 0\r\n\r\n";
    }
    bool Listed(const ISipCallPtr& call)
    {
        const auto calls = FEngine->Calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    std::atomic<int64_t> FElapsedMs{0};
    ISipCallPtr FCall;
    std::string FInvite;
    std::string FOk;
    std::string FAck;
};

// ---- Our requests: repeated on their timers, and what no answer at all means ----

struct TScheduleCase {
    const char* Name;
    // Sends the request and returns it as it reached the peer.
    std::function<std::string(Transactions&)> Send;
    const std::vector<int>* Repeats;
    // When the lack of an answer ends something (-1: never), and how the test sees it.
    int GivesUpAt;
    std::function<void(Transactions&, const std::vector<std::string>& sentSince)> ExpectGivenUp;
};

class RequestTimers : public Transactions, public ::testing::WithParamInterface<TScheduleCase> {};

TEST_P(RequestTimers, RepeatUntilAnsweredAndFailAfterThirtyTwoSeconds)
{
    const TScheduleCase& c = GetParam();
    const std::string first = c.Send(*this);
    ASSERT_FALSE(first.empty());
    const int givesUpAt = c.GivesUpAt < 0 ? 32000 : c.GivesUpAt;
    ExpectRepeatsAt(first, *c.Repeats, givesUpAt - 1);
    At(givesUpAt - 1);
    for (const std::string& d : FPeer.Drain())
        EXPECT_NE(d, first);
    // The time is up.
    const std::vector<std::string> sent = Collect({givesUpAt});
    if (c.ExpectGivenUp)
        c.ExpectGivenUp(*this, sent);
    // Repeats that go on after the user was told (a BYE's) keep to their times, and none
    // leaves after 32 s.
    std::vector<int> later;
    for (const int t : *c.Repeats)
        if (t > givesUpAt)
            later.push_back(t);
    ExpectRepeatsAt(first, later);
    for (const std::string& d : Collect({32000, 33000, 40000, 60000}))
        EXPECT_NE(d, first);
}

// A hang-up whose request goes unanswered: the call has ended for the user, and is gone.
void ExpectEndedForUsWith408(Transactions& t, const std::vector<std::string>&)
{
    ASSERT_TRUE(t.FSink->WaitFor("Bye"));
    EXPECT_EQ(t.FSink->ByeCodes(), std::vector<std::string>{"408"});
    EXPECT_TRUE(t.WaitUntil([&] { return !t.Listed(t.FCall); }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestTimers,
    ::testing::Values(
        TScheduleCase{"InviteEndsWith408",
                      [](Transactions& t) {
                          t.FCall = t.FEngine->MakeCall(t.FAccount, "bob", -1, -1);
                          return t.FPeer.ReceiveSip();
                      },
                      &kInviteRepeats, 32000,
                      [](Transactions& t, const std::vector<std::string>& sent) {
                          ASSERT_TRUE(t.FSink->WaitFor("Bye"));
                          EXPECT_EQ(t.FSink->ByeCodes(), std::vector<std::string>{"408"});
                          EXPECT_TRUE(t.WaitUntil([&] { return !t.Listed(t.FCall); }));
                          // Nothing was ever answered, so there is nothing to cancel.
                          EXPECT_TRUE(sent.empty());
                      }},
        TScheduleCase{"HoldReInviteEndsTheCallWithBye",
                      [](Transactions& t) {
                          t.EstablishOutgoing();
                          t.FEngine->HoldCall(t.FCall);
                          return t.FPeer.ReceiveSip();
                      },
                      &kInviteRepeats, 32000,
                      [](Transactions& t, const std::vector<std::string>& sent) {
                          ASSERT_TRUE(t.FSink->WaitFor("Bye"));
                          EXPECT_EQ(t.FSink->ByeCodes(), std::vector<std::string>{"408"});
                          ASSERT_EQ(sent.size(), 1u);
                          EXPECT_EQ(FirstLine(sent[0]).substr(0, 4), "BYE ");
                          EXPECT_FALSE(t.FCall->GetMediaActive());
                      }},
        TScheduleCase{"RegisterLosesTheRegistration",
                      [](Transactions& t) {
                          t.FEngine->Register(t.FAccount);
                          return t.FPeer.ReceiveSip();
                      },
                      &kRequestRepeats, 32000,
                      [](Transactions& t, const std::vector<std::string>&) {
                          ASSERT_TRUE(t.FSink->WaitFor("RegistrationBye"));
                          EXPECT_EQ(t.FAccount->GetState(), rsIdle);
                      }},
        // The user's line is free after the BYE wait; the BYE goes on until 32 s.
        TScheduleCase{"ByeEndsTheCallForUs",
                      [](Transactions& t) {
                          t.EstablishOutgoing();
                          t.FEngine->HangUp(t.FCall);
                          return t.FPeer.ReceiveSip();
                      },
                      &kRequestRepeats, 4000,
                      &ExpectEndedForUsWith408},
        // Hanging up a call that rings out: the line is free after the same wait as a BYE's,
        // whether or not the CANCEL is ever answered.
        TScheduleCase{"CancelEndsTheCallForUs",
                      [](Transactions& t) {
                          t.FCall = t.FEngine->MakeCall(t.FAccount, "bob", -1, -1);
                          const std::string invite = t.FPeer.ReceiveSip();
                          t.Deliver(t.Answer(invite, "180 Ringing", "b1", kBobContact));
                          t.FEngine->HangUp(t.FCall);
                          return t.FPeer.ReceiveSip();
                      },
                      &kRequestRepeats, 4000,
                      &ExpectEndedForUsWith408},
        // A transfer nobody answers gives the call back, and the host hears why.
        TScheduleCase{"ReferGivesTheCallBackAndIsReported",
                      [](Transactions& t) {
                          t.EstablishOutgoing();
                          t.FEngine->TransferCall(t.FCall, "carol");
                          return t.FPeer.ReceiveSip();
                      },
                      &kRequestRepeats, 32000,
                      [](Transactions& t, const std::vector<std::string>& sent) {
                          EXPECT_TRUE(sent.empty());
                          ASSERT_TRUE(t.FSink->WaitFor("TransferFailed:408:Request Timeout"));
                          EXPECT_EQ(t.FCall->GetState(), csEstablished);
                          EXPECT_EQ(t.FSink->Count("Bye"), 0);
                      }},
        TScheduleCase{"MessageIsDroppedAndReported",
                      [](Transactions& t) {
                          t.FEngine->SendMessage(t.FAccount, "bob", "hello");
                          return t.FPeer.ReceiveSip();
                      },
                      &kRequestRepeats, -1,
                      [](Transactions& t, const std::vector<std::string>& sent) {
                          EXPECT_TRUE(sent.empty());
                          // The host learns that the text never arrived, once.
                          EXPECT_TRUE(t.FSink->WaitFor("MessageFailed:bob:408:Request Timeout"));
                          EXPECT_EQ(t.FSink->Events(), std::vector<std::string>{"MessageFailed:bob:408:Request Timeout"});
                      }}),
    [](const ::testing::TestParamInfo<TScheduleCase>& info) { return std::string(info.param.Name); });

TEST_F(Transactions, InviteRepeatsStopAtTheFirstProvisionalAnswer)
{
    FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
    const std::string invite = FPeer.ReceiveSip();
    ExpectRepeatsAt(invite, {500});
    Deliver(Answer(invite, "100 Trying", ""));
    for (const std::string& d : Collect({1500, 3500, 7500, 15500, 31500, 40000}))
        EXPECT_NE(d, invite);
    // The call rings on, and the answer that comes at last is taken.
    EXPECT_EQ(FCall->GetState(), csInviteSent);
    Deliver(Answer(invite, "180 Ringing", "b1", kBobContact));
    EXPECT_EQ(FCall->GetState(), csRinging);
    Deliver(Answer(invite, "200 OK", "b1", kBobContact, Sdp(40000)));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()).substr(0, 4), "ACK ");
    EXPECT_EQ(FCall->GetState(), csEstablished);
    EXPECT_EQ(FSink->ByeCodes(), std::vector<std::string>{});
}

TEST_F(Transactions, OtherRequestsSlowDownOnAProvisionalAnswerAndStopAtTheFinalOne)
{
    FEngine->Register(FAccount);
    const std::string request = FPeer.ReceiveSip();
    ExpectRepeatsAt(request, {500});
    Deliver(Answer(request, "100 Trying", ""));
    // From now on every 4 s.
    ExpectRepeatsAt(request, {4500, 8500});
    Deliver(Answer(request, "200 OK", "r1"));
    EXPECT_EQ(FAccount->GetState(), rsRegistered);
    for (const std::string& d : Collect({12500, 20000, 32000, 40000}))
        EXPECT_NE(d, request);
    EXPECT_EQ(FAccount->GetState(), rsRegistered);
    EXPECT_EQ(FSink->Events(), std::vector<std::string>{"RegistrationOk"});
}

TEST_F(Transactions, ANewRegisterReplacesTheOneUnderWay)
{
    FEngine->Register(FAccount);
    const std::string first = FPeer.ReceiveSip();
    At(400);
    FEngine->Register(FAccount);
    const std::string second = FPeer.ReceiveSip();
    ASSERT_NE(first, second);
    EXPECT_EQ(Collect({900, 1900, 3900, 7900}), std::vector<std::string>(4, second));
    // Only the second one's time-out counts.
    Collect({32000}); // the first one's time, and the second one's last repeat
    EXPECT_EQ(FSink->Count("RegistrationBye"), 0);
    EXPECT_EQ(FAccount->GetState(), rsRegisterSent);
    At(32400);
    ASSERT_TRUE(FSink->WaitFor("RegistrationBye"));
    EXPECT_EQ(FAccount->GetState(), rsIdle);
}

// ---- Our final answers to an INVITE: repeated until the ACK ----

struct TAnswerRepeatCase {
    const char* Name;
    const char* Status;
    std::function<void(Transactions&, const ISipCallPtr&)> Answer;
};

class AnswerTimers : public Transactions, public ::testing::WithParamInterface<TAnswerRepeatCase> {};

TEST_P(AnswerTimers, FinalAnswerIsRepeatedUntilTheAck)
{
    const TAnswerRepeatCase& c = GetParam();
    const ISipCallPtr call = Offered("rep-1");
    ASSERT_NE(call, nullptr);
    c.Answer(*this, call);
    const std::string answer = FPeer.ReceiveSip();
    ASSERT_EQ(FirstLine(answer), std::string("SIP/2.0 ") + c.Status);
    // A refused call has ended already (and said so); an answered one goes on.
    const int ends = FSink->Count("Bye");
    ExpectRepeatsAt(answer, {500, 1500, 3500, 7500, 11500});
    Deliver(AckFor(answer));
    for (const std::string& d : Collect({15500, 19500, 32000, 40000}))
        EXPECT_NE(d, answer);
    EXPECT_EQ(FSink->Count("Bye"), ends) << "the ACK came";
}

TEST_P(AnswerTimers, FinalAnswerWithoutAckStopsAfterThirtyTwoSeconds)
{
    const TAnswerRepeatCase& c = GetParam();
    const ISipCallPtr call = Offered("rep-2");
    ASSERT_NE(call, nullptr);
    c.Answer(*this, call);
    const std::string answer = FPeer.ReceiveSip();
    ExpectRepeatsAt(answer, kAnswerRepeats);
    const std::vector<std::string> after = Collect({32000, 33000, 40000});
    for (const std::string& d : after)
        EXPECT_NE(d, answer);
    if (std::string(c.Status).starts_with("200")) {
        // The peer never took the call: it is ended with a BYE, for the host too.
        ASSERT_TRUE(FSink->WaitFor("Bye"));
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(FirstLine(after.front()).substr(0, 4), "BYE ");
        EXPECT_EQ(HeaderValue(after.front(), "Call-ID"), "rep-2");
        EXPECT_FALSE(call->GetMediaActive());
        EXPECT_TRUE(WaitUntil([&] { return !Listed(call); }));
    } else {
        EXPECT_TRUE(after.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerTimers,
    ::testing::Values(TAnswerRepeatCase{"Ok", "200 OK",
                                        [](Transactions& t, const ISipCallPtr& call) { t.FEngine->AnswerCall(call); }},
                      TAnswerRepeatCase{"Busy", "486 Busy here",
                                        [](Transactions& t, const ISipCallPtr& call) {
                                            t.FEngine->RejectCall(call);
                                            t.FEngine->RemoveCall(call);
                                        }}),
    [](const ::testing::TestParamInfo<TAnswerRepeatCase>& info) { return std::string(info.param.Name); });

TEST_F(Transactions, PeersByeStopsTheRepeatsOfOurOk)
{
    const ISipCallPtr call = Answered("bye-no-ack");
    ASSERT_NE(call, nullptr);
    ExpectRepeatsAt(FOk, {500});
    // The ACK was lost, and the caller hangs up.
    Deliver(PeerRequest("BYE", "bye-no-ack", 2, "", call->GetLocalTag()));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 200 OK");
    EXPECT_TRUE(Collect({1500, 3500, 7500, 32000}).empty());
    EXPECT_EQ(FSink->ByeCodes(), std::vector<std::string>{""});
}

// Six calls answered by the host and never acknowledged take every line, and the address
// their offers named gets our audio: within 32 s all of them are over, nothing more is sent
// there, and the next call rings as any other.
TEST_F(Transactions, UnacknowledgedCallsFreeTheirLinesAndStopTheirAudio)
{
    TScriptedPeer rtp;
    std::vector<ISipCallPtr> calls;
    for (int i = 0; i < 6; ++i) {
        calls.push_back(Answered("flood-" + std::to_string(i), rtp.Port()));
        ASSERT_NE(calls.back(), nullptr);
    }
    // Each call's audio reaches the address its offer named (one SSRC a call).
    int16_t frame[160] = {};
    for (int tick = 0; tick < 3; ++tick)
        for (const ISipCallPtr& call : calls)
            call->SendAudioFrame(frame);
    std::set<std::string> sources;
    while (auto packet = rtp.Receive(200))
        if (packet->size() >= 12)
            sources.insert(packet->substr(8, 4));
    ASSERT_EQ(sources.size(), 6u);

    int byes = 0;
    for (const std::string& d : Collect({500, 1500, 3500, 7500, 15500, 23500, 31999}))
        byes += d.starts_with("BYE ");
    EXPECT_EQ(byes, 0);
    EXPECT_EQ(FSink->Count("Bye"), 0);
    for (const std::string& d : Collect({32000}))
        byes += d.starts_with("BYE ");
    ASSERT_TRUE(FSink->WaitFor("Bye", 6));
    for (const std::string& d : FPeer.Drain())
        byes += d.starts_with("BYE ");
    EXPECT_EQ(byes, 6);
    EXPECT_TRUE(WaitUntil([&] { return FEngine->Calls().empty(); }));

    while (rtp.Receive(50)) {
    }
    for (const ISipCallPtr& call : calls) {
        EXPECT_EQ(call->GetState(), csIdle);
        call->SendAudioFrame(frame); // a capture thread that still ticks
    }
    EXPECT_FALSE(rtp.Receive(200).has_value());

    const ISipCallPtr next = Offered("after-flood");
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(Listed(next));
}

// ---- Repeats from the peer ----

struct TRepeatedRequestCase {
    const char* Name;
    // Makes the request (after any set-up it needs) and returns it with the event it raises.
    std::function<std::pair<std::string, std::string>(Transactions&)> Prepare;
    const char* AnswerLine;
};

class RepeatedRequests : public Transactions, public ::testing::WithParamInterface<TRepeatedRequestCase> {};

TEST_P(RepeatedRequests, AreAnsweredAgainAndActedOnOnce)
{
    const TRepeatedRequestCase& c = GetParam();
    const auto [request, event] = c.Prepare(*this);
    const int before = FSink->Count(event);
    Deliver(request);
    const std::string answer = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(answer), c.AnswerLine);
    ASSERT_TRUE(FSink->WaitFor(event, before + 1));
    At(2000);
    Deliver(request);
    EXPECT_EQ(FPeer.ReceiveSip(), answer);
    EXPECT_TRUE(FPeer.Drain().empty());
    EXPECT_EQ(FSink->Count(event), before + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedRequests,
    ::testing::Values(
        TRepeatedRequestCase{"Bye",
                             [](Transactions& t) {
                                 const ISipCallPtr call = t.Answered("dup-bye");
                                 t.Deliver(t.AckFor(t.FOk));
                                 return std::make_pair(t.PeerRequest("BYE", "dup-bye", 2, "", call->GetLocalTag()),
                                                       std::string("Bye"));
                             },
                             "SIP/2.0 200 OK"},
        TRepeatedRequestCase{"Message",
                             [](Transactions& t) {
                                 std::string message = t.PeerRequest("MESSAGE", "dup-msg", 1);
                                 const std::string text = "hello";
                                 message.replace(message.find("Content-Length: 0"), 17,
                                                 "Content-Type: text/plain\r\nContent-Length: 5");
                                 return std::make_pair(message + text, std::string("Message:bob@127.0.0.1:hello"));
                             },
                             "SIP/2.0 200 OK"},
        TRepeatedRequestCase{"Info",
                             [](Transactions& t) {
                                 t.FEngine->Register(t.FAccount);
                                 t.Deliver(t.Answer(t.FPeer.ReceiveSip(), "200 OK", "r1"));
                                 const ISipCallPtr call = t.Answered("dup-info");
                                 t.Deliver(t.AckFor(t.FOk));
                                 std::string info = t.PeerRequest("INFO", "dup-info", 2, "", call->GetLocalTag());
                                 info.replace(info.find("Content-Length: 0"), 17,
                                              "Content-Type: application/dtmf-relay\r\nContent-Length: 24");
                                 return std::make_pair(info + "Signal=5\r\nDuration=160\r\n", std::string("Dtmf:5"));
                             },
                             "SIP/2.0 200 OK"}),
    [](const ::testing::TestParamInfo<TRepeatedRequestCase>& info) { return std::string(info.param.Name); });

TEST_F(Transactions, RepeatedInviteOfAnAnsweredCallGetsTheSameOkAndIsNotAnsweredAgain)
{
    const ISipCallPtr call = Answered("dup-inv");
    ASSERT_NE(call, nullptr);
    At(1000);
    EXPECT_EQ(FPeer.ReceiveSip(), FOk); // our own repeat, at 0.5 s
    Deliver(PeerRequest("INVITE", "dup-inv", 1, Sdp(41000)));
    EXPECT_EQ(FPeer.ReceiveSip(), FOk);
    EXPECT_TRUE(FPeer.Drain().empty());
    EXPECT_EQ(FSink->Count("Attach"), 1);
    EXPECT_EQ(FSink->Count("Invite"), 1);
    EXPECT_EQ(call->GetState(), csEstablished);
}

// ---- Repeats of answers ----

TEST_F(Transactions, RepeatedRingingAndOkActOnceAndTheOkGetsTheSameAckAgain)
{
    FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
    const std::string invite = FPeer.ReceiveSip();
    const std::string ringing = Answer(invite, "180 Ringing", "b1", kBobContact);
    Deliver(ringing);
    Deliver(ringing);
    EXPECT_EQ(FSink->Count("Ringback"), 1);

    const std::string ok = Answer(invite, "200 OK", "b1", kBobContact, Sdp(40000));
    Deliver(ok);
    const std::string ack = FPeer.ReceiveSip();
    ASSERT_EQ(FirstLine(ack).substr(0, 4), "ACK ");
    At(4000);
    Deliver(ok);
    EXPECT_EQ(FPeer.ReceiveSip(), ack);
    Deliver(ok);
    EXPECT_EQ(FPeer.ReceiveSip(), ack);
    EXPECT_TRUE(FPeer.Drain().empty());
    EXPECT_EQ(FSink->Count("InviteOk"), 1);
    EXPECT_EQ(FSink->Count("Attach"), 1);
    EXPECT_EQ(FCall->GetState(), csEstablished);
}

TEST_F(Transactions, RepeatedRefusalGetsTheSameAckAgainAndEndsTheCallOnce)
{
    FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
    const std::string busy = Answer(FPeer.ReceiveSip(), "486 Busy Here", "b1");
    Deliver(busy);
    const std::string ack = FPeer.ReceiveSip();
    ASSERT_EQ(FirstLine(ack).substr(0, 4), "ACK ");
    Deliver(busy);
    EXPECT_EQ(FPeer.ReceiveSip(), ack);
    EXPECT_TRUE(FPeer.Drain().empty());
    EXPECT_EQ(FSink->ByeCodes(), std::vector<std::string>{"486"});
}

} // namespace
