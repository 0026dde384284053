/*
 * Plays a calling phone against a running engine: SIP requests written by hand go to its port, and
 * its answers, the call's state and the events told to the host are compared with the expected
 * ones. Most tests start with Offer or Answered, which leave the dialog's local tag in FTag, and
 * go on with InDialog, which puts that tag into To. FVia is the phone and FPeer the account's
 * server, so a stray answer shows up on the wrong socket. Deliver returns once the sink has
 * counted a new log, and that is what lets a test read state or find a socket empty without racing
 * the engine's loop.
 */
#include "ScriptedPeer.h"
#include "tests/StatePrinters.h"

#include "media/IAudioCodec.h"
#include "base/SipError.h"

using namespace talvo;
using namespace talvo::test;
using enum TCallState;
using enum TRegistrationState;

namespace {

// Requests from a phone at a second socket, which its Via names: answers go back there, and
// nothing to the account's server.
class IncomingCall : public TEngineFixture {
protected:
    // Sends Text from the phone's socket and waits until the engine has handled it.
    void Deliver(const std::string& text) { DeliverFrom(FVia, text); }
    // Takes the engine's next log as the sign that the request was handled. ASSERT_TRUE leaves
    // just this helper, so after a timeout the calling test still runs on and fails at its own
    // checks.
    void DeliverFrom(TScriptedPeer& sender, const std::string& text)
    {
        // Read before the send: if the engine logged the request before the count was taken, the
        // wait below would be for a log that never comes.
        const int logs = FSink->LogCount();
        sender.SendTo(EnginePort(), text);
        ASSERT_TRUE(FSink->WaitForLogs(logs + 1)) << "not handled: " << FirstLine(text);
    }
    // Builds a request from the caller bob to alice. The branch comes from the CSeq number alone,
    // so a CANCEL numbered 1 shares z9hG4bK1 with the INVITE numbered 1, as it must to cancel it,
    // while a new number makes a new transaction. An empty toTag leaves To without a tag, as in a
    // request outside a dialog.
    std::string Request(const std::string& method, const std::string& callId, int cseq, const std::string& body = "",
                        const std::string& viaHost = "127.0.0.1", const std::string& toTag = "")
    {
        // The request line carries the engine's port and To does not. Any body is labelled
        // application/sdp, the digits of INFO and the text of MESSAGE included, and Content-Length
        // is the body's size, 0 when there is none.
        return method + " sip:alice@127.0.0.1:" + std::to_string(EnginePort()) + " SIP/2.0\r\nVia: SIP/2.0/UDP " +
               viaHost + ":" + std::to_string(FVia.Port()) + ";branch=z9hG4bK" + std::to_string(cseq) +
               "\r\nFrom: \"Bob\" <sip:bob@127.0.0.1>;tag=b1\r\nTo: <sip:alice@127.0.0.1>" +
               (toTag.empty() ? std::string() : ";tag=" + toTag) + "\r\nCall-ID: " + callId +
               "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:bob@127.0.0.1:" +
               std::to_string(FVia.Port()) + ">\r\n" +
               (body.empty() ? std::string() : "Content-Type: application/sdp\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // A request within the dialog of the last call offered: To carries the tag of our answers.
    std::string InDialog(const std::string& method, int cseq, const std::string& body = "")
    {
        // Fixed to Call-ID in-1 and to FTag, so Offer must have run with its default id first.
        // Before that FTag is empty and the request would go out without a To tag.
        return Request(method, "in-1", cseq, body, "127.0.0.1", FTag);
    }
    // The Via line of Request's request numbered CSeq.
    std::string ViaLine(int cseq)
    {
        // Must stay in step with Request's default Via, since the expected answers repeat that
        // line unchanged. For CSeq 2 the branch is z9hG4bK2.
        return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(FVia.Port()) + ";branch=z9hG4bK" +
               std::to_string(cseq) + "\r\n";
    }
    // An answer without a body that repeats the request's Via, To and From lines in that order.
    std::string Echo(const std::string& status, const std::string& callId, int cseq, const std::string& method,
                     const std::string& toTag = "")
    {
        // Without a tag this is the To line just as Request sent it, which is what 100 Trying is
        // expected to repeat. With one it is our side of the dialog.
        const std::string to = toTag.empty() ? std::string(kToAlice) : "To: <sip:alice@127.0.0.1>;tag=" + toTag + "\r\n";
        return "SIP/2.0 " + status + "\r\n" + ViaLine(cseq) + to + kFromBob + "Call-ID: " + callId +
               "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
    }
    // The same with From before To, as the plain 200 to INFO and MESSAGE has it.
    std::string EchoOk(const std::string& callId, int cseq, const std::string& method, const std::string& toTag = "")
    {
        // The answers are compared as whole strings, so the order of From and To counts and Echo
        // cannot stand in for this.
        const std::string to = toTag.empty() ? std::string(kToAlice) : "To: <sip:alice@127.0.0.1>;tag=" + toTag + "\r\n";
        return "SIP/2.0 200 OK\r\n" + ViaLine(cseq) + kFromBob + to + "Call-ID: " + callId + "\r\nCSeq: " +
               std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
    }
    // Our 200 with the SDP answer to the INVITE numbered CSeq: the local tag and the session id
    // are the engine's draw, read from Ok and checked for their form.
    std::string ExpectedOkWithSdp(const std::string& ok, const ISipCallPtr& call, int cseq, int sdpVersion,
                                  int payload, const std::string& direction = "sendrecv")
    {
        // Both values are taken from the answer under test and put back into the expected text, so
        // the comparison cannot fail on them. The form checks below are what catches a missing or
        // malformed one.
        const std::string tag = ParameterValue(HeaderValue(ok, "To"), "tag");
        const std::string session = SdpSessionId(ok);
        EXPECT_TRUE(IsTagForm(tag)) << tag;
        EXPECT_TRUE(IsDecimal(session)) << session;
        const std::string port = std::to_string(EnginePort());
        // With payload 0 the media line ends in "RTP/AVP 0 101": the one chosen type, then
        // telephone events. The answer differs from the offer of an outgoing call, which lists all
        // our types, gives the events as 0-15 and adds a ptime line.
        const std::string body = "v=0\r\n"
                                 "o=- " + session + " " + std::to_string(sdpVersion) + " IN IP4 127.0.0.1\r\n"
                                 "s=Ombra SIP component\r\n"
                                 "c=IN IP4 127.0.0.1\r\n"
                                 "t=0 0\r\n"
                                 "m=audio " + std::to_string(call->GetLocalRtpPort()) + " RTP/AVP " +
                                 std::to_string(payload) + " 101\r\n"
                                 "a=rtpmap:101 telephone-event/8000\r\n"
                                 "a=fmtp:101 0-16\r\n"
                                 "a=" + direction + "\r\n";
        // To comes before From here, as in Echo. The length is computed from the body, because the
        // session id and the RTP port can differ in their number of digits from run to run.
        return "SIP/2.0 200 OK\r\n" + ViaLine(cseq) + "To: <sip:alice@127.0.0.1>;tag=" + tag + "\r\n" + kFromBob +
               "Call-ID: in-1\r\n"
               "CSeq: " + std::to_string(cseq) + " INVITE\r\n"
               "Contact: <sip:alice@127.0.0.1:" + port + ">\r\n" +
               kAllowLine +
               "Content-Type: application/sdp\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n"
               "\r\n" + body;
    }
    // A new call offered with Payloads, answered with 100 and 180 where it came from; the 180
    // names our side of the dialog with the tag all later answers carry.
    ISipCallPtr Offer(const std::string& payloads = "0 8", const std::string& callId = "in-1")
    {
        // Kept as sent, so that a test can deliver the very same bytes again as a repeat.
        FInvite = Request("INVITE", callId, 1, Sdp(41000, "127.0.0.1", payloads));
        Deliver(FInvite);
        // The 100 is expected without a To tag; the tag first appears in the 180 read next.
        // Reading both here leaves the phone's socket empty for the answers the test itself is
        // after.
        EXPECT_EQ(FVia.ReceiveSip(), Echo("100 Trying", callId, 1, "INVITE"));
        const std::string ringing = FVia.ReceiveSip();
        // The tag is the engine's own draw, so it is read from the 180 and checked for its form
        // before the whole answer is compared. InDialog relies on it from here on.
        FTag = ParameterValue(HeaderValue(ringing, "To"), "tag");
        EXPECT_TRUE(IsTagForm(FTag)) << ringing;
        EXPECT_EQ(ringing, Echo("180 Ringing", callId, 1, "INVITE", FTag));
        const ISipCallPtr call = FSink->LastInvite();
        // The engine marks it ringing itself before the host hears of it.
        if (call) {
            EXPECT_EQ(call->GetState(), csRinging);
        }
        // Null if the host heard of no call. The checks above do not stop the test, so a test that
        // can't go on without a call has to assert it.
        return call;
    }
    // Offers a call and answers it, then reads the 200 away so that the next ReceiveSip gives the
    // answer to the test's own request. No ACK is sent: the engine counts the call as established
    // on its own 200.
    ISipCallPtr Answered()
    {
        const ISipCallPtr call = Offer();
        FEngine->AnswerCall(call);
        FVia.ReceiveSip(); // 200 OK
        return call;
    }
    // Answers the REGISTER that reaches the server with a 200. This class's Deliver sends from
    // FVia, so the answer comes from another port than the request went to and is still taken,
    // matched by its content.
    void Registered()
    {
        FEngine->Register(FAccount);
        Deliver(Answer(FPeer.ReceiveSip(), "200 OK", "r"));
        ASSERT_EQ(FAccount->GetState(), rsRegistered);
    }
    // Compares pointers, so it asks for this very call and not for one with the same Call-ID.
    bool Listed(const ISipCallPtr& call)
    {
        const auto calls = FEngine->Calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    // The From and To lines of Request.
    static constexpr const char* kFromBob = "From: \"Bob\" <sip:bob@127.0.0.1>;tag=b1\r\n";
    // Without a tag. Once the dialog has one, the expected To line is built with it instead.
    static constexpr const char* kToAlice = "To: <sip:alice@127.0.0.1>\r\n";

    // The phone's socket. Its port stands in the Via and the Contact of what Request builds, while
    // FPeer plays the server.
    TScriptedPeer FVia;
    // The last INVITE kept by Offer or by a test, byte for byte.
    std::string FInvite;
    std::string FTag; // ours, in the dialog of the last call offered
};

// ---- A new INVITE ----

TEST_F(IncomingCall, OfferedCallUsesOurPreferredCommonTypeAndRingsAtTheViaAddress)
{
    // Of the offered 18 and 8 only 8 is ours. The unknown type stands first, so taking the
    // caller's first type would fail here.
    const ISipCallPtr call = Offer("18 8");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->GetCodec()->GetPayloadType(), 8);
    EXPECT_EQ(call->GetState(), csRinging);
    EXPECT_TRUE(call->GetIncoming());
    EXPECT_EQ(call->GetCallId(), "in-1");
    EXPECT_EQ(call->GetRemoteNumber(), "bob");
    EXPECT_EQ(call->GetRemoteTag(), "b1");
    EXPECT_EQ(call->GetRemoteUri(), "sip:bob@127.0.0.1");
    EXPECT_EQ(call->GetLocalUri(), "sip:alice@127.0.0.1");
    EXPECT_EQ(call->GetCalledHost(), "127.0.0.1");
    // The port of the media line in Offer's SDP, not that of the phone's SIP socket, which is the
    // one the contact below carries.
    EXPECT_EQ(call->GetRemoteRtpPort(), 41000);
    EXPECT_EQ(call->GetRemoteContact(), "sip:bob@127.0.0.1:" + std::to_string(FVia.Port()));
    EXPECT_TRUE(Listed(call));
    EXPECT_EQ(FSink->Events(), std::vector<std::string>{"Invite"});
    EXPECT_TRUE(FPeer.Drain().empty()); // nothing to the server
}

TEST_F(IncomingCall, OfferWithoutACommonTypeIsRefusedWith488)
{
    // Offers 18 alone, which leaves no type in common.
    const std::string invite = Request("INVITE", "in-2", 1, Sdp(41000, "127.0.0.1", "18"));
    Deliver(invite);
    const std::string refusal = FVia.ReceiveSip();
    // A final answer gives the dialog its To tag.
    const std::string tag = ParameterValue(HeaderValue(refusal, "To"), "tag");
    // Read as the first datagram after the INVITE: the refusal comes without a 100 or a 180 before
    // it.
    EXPECT_TRUE(IsTagForm(tag)) << refusal;
    EXPECT_EQ(refusal, "SIP/2.0 488 Not Acceptable Here\r\n" + ViaLine(1) + kFromBob +
                           "To: <sip:alice@127.0.0.1>;tag=" + tag + "\r\n"
                           "Call-ID: in-2\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(FPeer.Drain().empty());
    // A refused offer leaves no trace: no call is listed and the host hears nothing. Compare the
    // call refused for want of a sink further down, which stays on the list.
    EXPECT_TRUE(FEngine->Calls().empty());
    EXPECT_TRUE(FSink->Events().empty());
}

TEST_F(IncomingCall, InviteWithoutSdpTakesOurFirstType)
{
    // Puts 8 before 0. The order the other tests run with prefers 0, so a result of 8 shows that
    // the order set here is used.
    FEngine->SetCodecs({8, 0});
    Deliver(Request("INVITE", "in-3", 1));
    // Also guards the next line, which uses LastInvite without a null check.
    ASSERT_TRUE(FSink->WaitFor("Invite"));
    EXPECT_EQ(FSink->LastInvite()->GetCodec()->GetPayloadType(), 8);
}

TEST_F(IncomingCall, RepeatedInviteGetsTheRingingAgainAndRingsOnce)
{
    const ISipCallPtr call = Offer();
    // The same bytes, so Call-ID, CSeq and branch are all unchanged, as when a phone sends its
    // INVITE again because no answer reached it.
    Deliver(FInvite);
    // Comparing the whole drained list proves that exactly one answer came: the 180 with the tag
    // given before, and no second 100.
    EXPECT_EQ(FVia.Drain(), std::vector<std::string>{Echo("180 Ringing", "in-1", 1, "INVITE", FTag)});
    EXPECT_TRUE(FPeer.Drain().empty());
    EXPECT_EQ(FEngine->Calls().size(), 1u);
    EXPECT_EQ(FSink->Count("Invite"), 1);
}

TEST_F(IncomingCall, CallForTheSecondAccountsUserReachesItAndAnyOtherUserTheFirst)
{
    // Has the same server address as the first account, so nothing but the user name can tell the
    // two apart.
    const ISipAccountPtr second = FEngine->AddAccount("", "127.0.0.1:" + std::to_string(FPeer.Port()), "carol", "pw", "");
    struct TCase {
        const char* User;
        ISipAccountPtr Account;
    };
    // Numbers the Call-IDs acc-1 and acc-2. With the same id and CSeq the second INVITE would be a
    // repeat of the first.
    int n = 0;
    for (const TCase& c : {TCase{"carol", second}, TCase{"dave", FAccount}}) {
        std::string invite = Request("INVITE", "acc-" + std::to_string(++n), 1, Sdp(41000));
        // Replaces the first "alice", the one in the request line; To still names alice. The
        // account is therefore found by the request line. "dave" belongs to no account and falls
        // to the first one.
        invite.replace(invite.find("alice"), 5, c.User);
        Deliver(invite);
        ASSERT_NE(FSink->LastInvite(), nullptr);
        EXPECT_EQ(FSink->LastInvite()->GetAccount(), c.Account) << c.User;
    }
}

TEST_F(IncomingCall, AnswersGoWhereTheRequestCameFromWhateverItsViaNames)
{
    // The real sender, whose port appears nowhere in the request. The engine can learn it from the
    // datagram alone.
    TScriptedPeer third;
    // An unresolvable name, the broadcast, unspecified and a multicast address, an empty host, and
    // last the phone's real address. In that last case an answer sent by the Via would arrive at
    // FVia, so there the check on FVia tells most.
    for (const char* host : {"phone.example.invalid", "255.255.255.255", "0.0.0.0", "224.0.0.1", "", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        // The Via names the phone's socket or no usable address; the INVITE comes from a third.
        const std::string invite = Request("INVITE", std::string("via-") + host, 1, Sdp(41000), host);
        // Each host gives its own Call-ID, so each round is a new call with a 100 and a 180 of its
        // own.
        DeliverFrom(third, invite);
        EXPECT_EQ(FirstLine(third.ReceiveSip()), "SIP/2.0 100 Trying");
        EXPECT_EQ(FirstLine(third.ReceiveSip()), "SIP/2.0 180 Ringing");
        EXPECT_TRUE(FVia.Drain().empty());
        EXPECT_TRUE(FPeer.Drain().empty());
    }
}

TEST_F(IncomingCall, WithoutEventSinkTheCallIsRefusedBusyAndStaysListed)
{
    // The sink also counts the logs, so with it detached Deliver would wait in vain. The test
    // sends directly and lets ReceiveSip do the waiting.
    FEngine->SetEventHandler(nullptr);
    FInvite = Request("INVITE", "in-4", 1, Sdp(41000));
    FVia.SendTo(EnginePort(), FInvite);
    EXPECT_EQ(FirstLine(FVia.ReceiveSip()), "SIP/2.0 100 Trying");
    EXPECT_EQ(FirstLine(FVia.ReceiveSip()), "SIP/2.0 180 Ringing");
    // The call rings first and is refused after that, since there is nobody to offer it to.
    EXPECT_EQ(FirstLine(FVia.ReceiveSip()), "SIP/2.0 486 Busy here");
    ASSERT_EQ(FEngine->Calls().size(), 1u);
    // Refused but not removed: the call stays on the list in csIdle, so being listed does not mean
    // that a call is alive.
    EXPECT_EQ(FEngine->Calls().front()->GetState(), csIdle);
}

TEST_F(IncomingCall, AnErrorInTheHostDoesNotStopTheSocketThread)
{
    // Makes the host's handler throw on the engine's own thread. The call itself is not looked at
    // further.
    FSink->ThrowOnNextInvite();
    FInvite = Request("INVITE", "in-5", 1, Sdp(41000));
    FVia.SendTo(EnginePort(), FInvite);
    EXPECT_EQ(FirstLine(FVia.ReceiveSip()), "SIP/2.0 100 Trying");
    EXPECT_EQ(FirstLine(FVia.ReceiveSip()), "SIP/2.0 180 Ringing");
    // The proof of the test: a 200 to this OPTIONS can only come from a loop that outlived the
    // exception.
    Deliver(Request("OPTIONS", "opt-1", 1));
    EXPECT_EQ(FirstLine(FVia.ReceiveSip()), "SIP/2.0 200 OK");
}

// ---- Answering, refusing, redirecting ----

TEST_F(IncomingCall, AnsweredCallIsEstablishedAndEndsOnTheCallersBye)
{
    const ISipCallPtr call = Offer();
    FEngine->AnswerCall(call);
    const std::string ok = FVia.ReceiveSip();
    // The arguments after the call are CSeq 1, SDP version 0 as this is our first SDP in the
    // dialog, and payload 0, our choice from the offered "0 8".
    EXPECT_EQ(ok, ExpectedOkWithSdp(ok, call, 1, 0, 0));
    // Established by sending the 200; the test sends no ACK at any point.
    EXPECT_EQ(call->GetState(), csEstablished);
    EXPECT_TRUE(call->GetMediaActive());

    const std::string bye = InDialog("BYE", 2);
    Deliver(bye);
    EXPECT_EQ(FVia.ReceiveSip(), Echo("200 OK", "in-1", 2, "BYE", FTag));
    EXPECT_EQ(call->GetState(), csIdle);
    // Empty when the caller hangs up. When we hang up, the code is that of the answer to our BYE,
    // "200" in the outgoing tests.
    EXPECT_EQ(call->GetFailureCode(), "");
    EXPECT_FALSE(call->GetMediaActive());
    EXPECT_FALSE(Listed(call));
    // Bye comes before Detach here. When we hang up the order is the other way round, because our
    // audio then stops before the peer has answered.
    EXPECT_EQ(FSink->Events(), (std::vector<std::string>{"Invite", "Attach", "Bye", "Detach"}));
}

TEST_F(IncomingCall, RejectedCallGetsBusy)
{
    const ISipCallPtr call = Offer();
    FEngine->RejectCall(call);
    const std::string busy = FVia.ReceiveSip();
    // Carries the tag given in the 180, since both answer the same INVITE. The reason phrase is
    // compared letter for letter, small "h" included.
    EXPECT_EQ(busy, "SIP/2.0 486 Busy here\r\n" + ViaLine(1) + "To: <sip:alice@127.0.0.1>;tag=" + FTag + "\r\n" +
                        kFromBob + "Call-ID: in-1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(call->GetState(), csIdle);
}

TEST_F(IncomingCall, TransferOfAnUnansweredCallRedirectsIt)
{
    const ISipCallPtr call = Offer();
    // While the call is still unanswered a transfer is an answer to the INVITE. Once established,
    // the same method sends a REFER instead.
    FEngine->TransferCall(call, "carol");
    const std::string redirect = FVia.ReceiveSip();
    EXPECT_EQ(FirstLine(redirect), "SIP/2.0 302 Moved Temporarily");
    // The account's domain is reached at a port of its own: the caller is sent there too.
    EXPECT_EQ(HeaderValue(redirect, "Contact"), "<sip:carol@127.0.0.1:" + std::to_string(FPeer.Port()) + ">");
    EXPECT_EQ(call->GetState(), csIdle);
    // The host is told Bye although no BYE was exchanged: the event means that the call is over.
    EXPECT_EQ(FSink->Count("Bye"), 1);
}

TEST_F(IncomingCall, CancelEndsARingingCallWith200Then487)
{
    const ISipCallPtr call = Offer();
    // Has the INVITE's number, branch and untagged To, as a CANCEL must to name the request it
    // cancels.
    const std::string cancel = Request("CANCEL", "in-1", 1);
    Deliver(cancel);
    // Two answers to two requests: this 200 belongs to the CANCEL, and the 487 after it is the
    // final answer that the INVITE was still owed.
    EXPECT_EQ(FVia.ReceiveSip(), Echo("200 OK", "in-1", 1, "CANCEL"));
    EXPECT_EQ(FirstLine(FVia.ReceiveSip()), "SIP/2.0 487 Request terminated");
    EXPECT_EQ(call->GetState(), csIdle);
    EXPECT_FALSE(Listed(call));
    EXPECT_EQ(FSink->Count("Bye"), 1);
}

TEST_F(IncomingCall, RequestsForUnknownCallsGet481AtTheViaAddress)
{
    for (const char* method : {"BYE", "CANCEL", "INFO"}) {
        Deliver(Request(method, "nobody", 2));
        // Matched by Call-ID: "nobody" was never offered.
        EXPECT_EQ(FirstLine(FVia.ReceiveSip()), "SIP/2.0 481 Call/Transaction Does Not Exist") << method;
        EXPECT_TRUE(FPeer.Drain().empty()) << method;
    }
}

// ---- The peer's re-INVITE ----

TEST_F(IncomingCall, PeersReInviteIsAnsweredOnlyWhenEstablished)
{
    const ISipCallPtr call = Offer();
    Deliver(InDialog("INVITE", 2, Sdp(41000, "0.0.0.0")));
    // Still ringing, not answered: the caller is asked to try again later.
    EXPECT_EQ(FirstLine(FVia.ReceiveSip()), "SIP/2.0 491 Request Pending");

    FEngine->AnswerCall(call);
    FVia.ReceiveSip();
    // Read before the re-INVITE so that the new version can be checked as one more than the old,
    // whatever that was.
    const int version = call->GetSdpVersion();
    // Changes everything at once: port 41002 for 41000, an unspecified address, and 8 as the only
    // type where the first offer had led to 0.
    Deliver(InDialog("INVITE", 3, Sdp(41002, "0.0.0.0", "8")));
    const std::string ok = FVia.ReceiveSip();
    // An offer to the unspecified address holds the call: we take its audio and send none.
    EXPECT_EQ(ok, ExpectedOkWithSdp(ok, call, 3, version + 1, 8, "recvonly"));
    EXPECT_TRUE(call->GetHeldByPeer());
    EXPECT_EQ(HeaderValue(ok, "CSeq"), "3 INVITE");
    EXPECT_EQ(call->GetSdpVersion(), version + 1);
    EXPECT_EQ(call->GetRemoteRtpAddress(), "0.0.0.0");
    EXPECT_EQ(call->GetRemoteRtpPort(), 41002);
    EXPECT_EQ(call->GetCodec()->GetPayloadType(), 8);
    // A hold by the peer is a flag beside the state. csHeld is used when we hold the call
    // ourselves.
    EXPECT_EQ(call->GetState(), csEstablished);
}

// ---- INFO digits ----

TEST_F(IncomingCall, InfoDigitsAreReportedAndDigitKeysKept)
{
    // Received is the string after all rows so far, so the order of the rows matters.
    struct TCase {
        const char* Signal;
        const char* Event; // empty: none
        const char* Received;
    };
    // Needed: without a registered account INFO is ignored, as the next test shows.
    Registered();
    const ISipCallPtr call = Answered();
    // Raised before use, so the first INFO is numbered 11. Each digit needs its own number, and
    // all are above the INVITE's 1.
    int cseq = 10;
    // Signals 10 and 11 stand for the keys * and #. Signal 12 is reported as A but not kept, so
    // the string stays "5#*", and 16 is not reported at all.
    for (const TCase& c : {TCase{"5", "Dtmf:5", "5"}, TCase{"11", "Dtmf:#", "5#"}, TCase{"10", "Dtmf:*", "5#*"},
                           TCase{"12", "Dtmf:A", "5#*"}, TCase{"16", "", "5#*"}}) {
        SCOPED_TRACE(c.Signal);
        const auto before = FSink->Events().size();
        const std::string body = std::string("Signal= ") + c.Signal + "\r\nDuration= 160\r\n";
        std::string info = InDialog("INFO", ++cseq, body);
        Deliver(info);
        // The 200 comes for each signal, also for 16, which causes no event.
        EXPECT_EQ(FVia.ReceiveSip(), EchoOk("in-1", cseq, "INFO", FTag));
        const auto events = FSink->Events();
        // Tests the first character: an empty string begins with its terminating zero, which means
        // that no event is expected.
        if (*c.Event) {
            ASSERT_EQ(events.size(), before + 1);
            EXPECT_EQ(events.back(), c.Event);
        } else {
            EXPECT_EQ(events.size(), before);
        }
        EXPECT_EQ(call->GetReceivedDtmf(), c.Received);
    }
}

TEST_F(IncomingCall, InfoIsIgnoredWhileTheAccountIsNotRegistered)
{
    // Registered is left out on purpose here: a call can be offered and answered without it.
    const ISipCallPtr call = Answered();
    Deliver(InDialog("INFO", 5, "Signal= 5\r\nDuration= 160\r\n"));
    // Not even a 200. Deliver has waited until the request was handled, so an empty socket means
    // no answer, not a late one.
    EXPECT_TRUE(FVia.Drain().empty());
    EXPECT_EQ(call->GetReceivedDtmf(), "");
}

// ---- Requests outside calls ----

TEST_F(IncomingCall, OptionsMessageAndNotifyAreAnsweredWhereTheyCameFrom)
{
    std::string options = Request("OPTIONS", "o-1", 1);
    // Extra headers such as a proxy's keep-alive brings. The exact comparison below shows that
    // none of them is copied into the answer.
    options.insert(options.find("Content-Length"), "Max-Forwards: 70\r\nUser-Agent: proxy keep-alive\r\n");
    Deliver(options);
    // This answer has an order of its own: CSeq comes before Call-ID, with Accept and Allow
    // between them, so neither Echo nor EchoOk fits.
    EXPECT_EQ(FVia.ReceiveSip(), "SIP/2.0 200 OK\r\n" + ViaLine(1) + kToAlice + kFromBob +
                                      "CSeq: 1 OPTIONS\r\nAccept: application/sdp\r\n" + kAllowLine +
                                      "Call-ID: o-1\r\nContent-Length: 0\r\n\r\n");
    const std::string message = Request("MESSAGE", "m-1", 1, "hello");
    Deliver(message);
    EXPECT_EQ(FVia.ReceiveSip(), EchoOk("m-1", 1, "MESSAGE"));

    const ISipCallPtr call = Answered();
    const std::string notify = InDialog("NOTIFY", 4) ;
    std::string referNotify = notify;
    // Put in before Content-Length and thus inside the headers. The Event line is what marks the
    // NOTIFY as the report on a transfer.
    referNotify.insert(referNotify.find("Content-Length"), "Event: refer\r\n");
    Deliver(referNotify);
    EXPECT_EQ(FVia.ReceiveSip(), Echo("200 OK", "in-1", 4, "NOTIFY", FTag));
    EXPECT_EQ(call->GetState(), csEstablished); // not being transferred: nothing else
    // A NOTIFY of another event is no subscription of ours.
    Deliver(InDialog("NOTIFY", 5));
    // No Event line was added this time, which is refused just like a foreign event.
    EXPECT_EQ(FirstLine(FVia.ReceiveSip()), "SIP/2.0 489 Bad Event");
    EXPECT_TRUE(FVia.Drain().empty());
    EXPECT_TRUE(FPeer.Drain().empty());
}

// Builds its own engine, because the fixture's already has an account.
TEST(IncomingWithoutAccount, RequestsOutsideCallsGetNoAnswer)
{
    TScriptedPeer peer;
    TSipEngine engine(0);
    auto sink = std::make_shared<TRecordingSink>();
    engine.SetEventHandler(sink);
    engine.SetActive(true);
    const std::string via = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) + ";branch=z9hG4bK1\r\n";
    int logs = 0;
    for (const char* method : {"OPTIONS", "INVITE", "MESSAGE", "NOTIFY"}) {
        peer.SendTo(engine.GetLocalPort(), std::string(method) + " sip:alice@127.0.0.1 SIP/2.0\r\n" + via +
                                               "Call-ID: x\r\nCSeq: 1 " + method + "\r\nContent-Length: 0\r\n\r\n");
        // Waits for the sink's total to reach 1, 2, 3 and 4 in turn. Without this proof that each
        // request was read, the empty socket below would prove nothing.
        ASSERT_TRUE(sink->WaitForLogs(++logs));
    }
    EXPECT_TRUE(peer.Drain().empty());
    EXPECT_TRUE(engine.Calls().empty());
    engine.SetActive(false);
}

// ---- Instant messages ----

TEST_F(IncomingCall, MessageIsResentOnceWithCredentialsAfterAChallenge)
{
    FEngine->SendMessage(FAccount, "bob", "hello");
    const std::string first = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(first), "MESSAGE sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_EQ(HeaderValue(first, "CSeq"), std::to_string(FAccount->GetCSeq()) + " MESSAGE");
    // Kept so that the text can be sent again if the server asks for credentials.
    EXPECT_EQ(FAccount->GetPendingMessage(), "hello");

    Deliver(Answer(first, "401 Unauthorized", "m1", "WWW-Authenticate: Digest realm=\"example\", nonce=\"n\"\r\n"));
    const std::string second = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(second), "MESSAGE sip:bob@127.0.0.1 SIP/2.0");
    // A plain substring search, so it also accepts Proxy-Authorization.
    EXPECT_NE(second.find("Authorization: Digest"), std::string::npos);
    EXPECT_TRUE(second.ends_with("\r\n\r\nhello"));
    // Cleared by sending it again. That is what limits the message to one retry: the second 401
    // below finds no text left to send.
    EXPECT_EQ(FAccount->GetPendingMessage(), "");

    Deliver(Answer(second, "401 Unauthorized", "m1", "WWW-Authenticate: Digest realm=\"example\", nonce=\"n\"\r\n"));
    Deliver(Answer(second, "200 OK", "m1"));
    EXPECT_TRUE(FPeer.Drain().empty());
}

TEST_F(IncomingCall, ProvisionalAnswerBeforeTheChallengeDropsThePendingMessage)
{
    FEngine->SendMessage(FAccount, "bob", "hello");
    const std::string first = FPeer.ReceiveSip();
    Deliver(Answer(first, "100 Trying", ""));
    // Any answer that is no challenge ends the wait, even a provisional one, so the 407 that
    // follows has nothing to send again.
    EXPECT_EQ(FAccount->GetPendingMessage(), "");
    Deliver(Answer(first, "407 Proxy Authentication Required", "m1",
                   "Proxy-Authenticate: Digest realm=\"example\", nonce=\"n\"\r\n"));
    EXPECT_TRUE(FPeer.Drain().empty());
}

TEST(IncomingInactive, SendMessageRaisesNotActive)
{
    TSipEngine engine(0);
    const ISipAccountPtr account = engine.AddAccount("", "127.0.0.1:5999", "a", "p", "");
    // Written out instead of EXPECT_THROW because the message text is checked too. ADD_FAILURE
    // marks the case where nothing is thrown.
    try {
        engine.SendMessage(account, "bob", "hi");
        ADD_FAILURE() << "no error";
    } catch (const ESipError& e) {
        EXPECT_STREQ(e.what(), "not active");
    }
}

// ---- Threads: the engine's loop and the host ----

// A host that answers as soon as it hears of a call, from within its handler: the handler runs
// on the engine's loop and calls back into the engine there.
class AnsweringSink : public TRecordingSink {
public:
    void NotifyInvite(const ISipCallPtr& call) override
    {
        // Records first, so LastInvite is already set when the answer goes out.
        TRecordingSink::NotifyInvite(call);
        if (const auto engine = Engine.lock())
            engine->AnswerCall(call);
    }
    // Weak, so that the sink does not keep alive an engine that may hold the sink in turn. If the
    // engine is gone, the call is simply not answered.
    std::weak_ptr<TSipEngine> Engine;
};

TEST_F(IncomingCall, AnswerFromTheInviteHandlerLeavesAtOnce)
{
    const auto sink = std::make_shared<AnsweringSink>();
    sink->Engine = FEngine;
    FEngine->SetEventHandler(sink);
    // Deliver counts the logs of FSink. Left on the old sink, which the engine no longer calls, it
    // would time out.
    FSink = sink;
    Deliver(Request("INVITE", "in-1", 1, Sdp(41000)));
    EXPECT_EQ(FirstLine(FVia.ReceiveSip()), "SIP/2.0 100 Trying");
    EXPECT_EQ(FirstLine(FVia.ReceiveSip()), "SIP/2.0 180 Ringing");
    // The 200 comes third although it is sent from inside the handler: the call was set ringing
    // before the host was told of it.
    const std::string ok = FVia.ReceiveSip();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(HeaderValue(ok, "CSeq"), "1 INVITE");
    ASSERT_NE(sink->LastInvite(), nullptr);
    EXPECT_EQ(sink->LastInvite()->GetState(), csEstablished);
}

TEST_F(IncomingCall, HostHoldingTheCallsLockHoldsUpNeitherTheEngineNorItsOwnCalls)
{
    const ISipCallPtr call = Answered();
    // The call itself is the lock. It stays held to the end of the test, across the peer's BYE and
    // our own call into the engine.
    std::lock_guard<ISipCall> host(*call);
    // The peer ends the call while the host holds it: the engine answers and ends it anyway.
    Deliver(InDialog("BYE", 2));
    // Had the loop to wait for the lock, no answer would come, since the thread that holds it is
    // the one waiting here.
    EXPECT_EQ(FVia.ReceiveSip(), Echo("200 OK", "in-1", 2, "BYE", FTag));
    EXPECT_EQ(call->GetState(), csIdle);
    // And the host may call the engine with the lock still held.
    FEngine->RemoveCall(call);
    // A BYE already takes the call off the list, so RemoveCall here also meets a call that is no
    // longer listed.
    EXPECT_FALSE(Listed(call));
}

} // namespace
