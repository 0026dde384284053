/*
 * Places calls through the engine while the test plays the far end on FPeer: it reads each
 * request, answers it and checks what the engine sends next, the call's state and the host's
 * events. Dial and Establish bring a call to its starting point and keep the INVITE, from which
 * the answers are built. Requests come out of the socket in the order sent, so a test has to read
 * away each ACK before it can see the request after it. Two tables run one or more answers against
 * a call in a given state. The engine draws tags, branches and ids itself, so these are read from
 * the INVITE and compared by form.
 */
#include "ScriptedPeer.h"
#include "tests/StatePrinters.h"

#include "media/IAudioCodec.h"
#include "base/SipError.h"

#include <thread>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

namespace {

// Port 5062 is not the one FPeer listens on. Requests within the dialog name it in their request
// line and still arrive at FPeer, so the tests can tell the address written in a request from the
// one it is sent to.
const std::string kBobContact = "Contact: <sip:bob@127.0.0.1:5062>\r\n";
// A challenge that can be answered: the engine needs the realm and nonce for its digest.
const std::string kProxyChallenge = "Proxy-Authenticate: Digest realm=\"example\", nonce=\"n1\"\r\n";

// Leaves the call under test in FCall and its first INVITE in FInvite. The helpers below read our
// tag and branch from that INVITE, so they are of use only after Dial.
class OutgoingCall : public TEngineFixture {
protected:
    // Places a call and reads its INVITE from the socket, so that the next datagram is the
    // reaction to the test's first answer. A second Dial replaces FCall and FInvite but does not
    // end the earlier call.
    ISipCallPtr Dial(const std::string& number = "bob")
    {
        FCall = FEngine->MakeCall(FAccount, number, -1, -1);
        FInvite = FPeer.ReceiveSip();
        return FCall;
    }
    // The call answered with SDP, and the ACK read.
    void Establish()
    {
        // The ACK is read too, so the next request on the socket is the one the test causes. The
        // ASSERT below leaves this helper only, not the test that called it.
        Dial();
        Deliver(Answer(FInvite, "200 OK", "b1", kBobContact, Sdp(40000)));
        FAck = FPeer.ReceiveSip();
        ASSERT_EQ(FCall->GetState(), csEstablished);
    }
    // Looks at the first entry alone, which is enough where a test has a single call. The check
    // for an empty list must come first, as front() on an empty list is undefined.
    bool Listed() { return !FEngine->Calls().empty() && FEngine->Calls().front() == FCall; }
    // Our local tag and the branch of the INVITE, read from the INVITE that arrived.
    std::string InviteTag() { return ParameterValue(HeaderValue(FInvite, "From"), "tag"); }
    // The ACK to a 200 is expected with this branch, while a BYE must have a new one.
    std::string InviteBranch() { return ParameterValue(HeaderValue(FInvite, "Via"), "branch"); }
    std::string Port() { return std::to_string(EnginePort()); }
    // Events since Mark.
    std::vector<std::string> EventsSince(size_t mark)
    {
        auto e = FSink->Events();
        return std::vector<std::string>(e.begin() + static_cast<long>(std::min(mark, e.size())), e.end());
    }

    ISipCallPtr FCall;
    std::string FInvite;
    std::string FAck;
};

// ---- Placing the call ----

TEST_F(OutgoingCall, InviteCarriesTheOfferAndTheRemoteUriFollowsTheNumber)
{
    struct TCase {
        const char* Number;
        const char* RemoteUri;
    };
    // An order of our own, which the media line must repeat: "8 0 3", followed by 101 for the
    // telephone events.
    FEngine->SetCodecs({8, 0, 3});
    // A bare number is completed with the account's domain. One that brings its own host and port
    // keeps them.
    for (const TCase& c : {TCase{"bob", "sip:bob@127.0.0.1"}, TCase{"bob@127.0.0.1:5070", "sip:bob@127.0.0.1:5070"}}) {
        SCOPED_TRACE(c.Number);
        Dial(c.Number);
        EXPECT_EQ(FCall->GetRemoteUri(), c.RemoteUri);
        EXPECT_EQ(FCall->GetLocalUri(), "sip:alice@127.0.0.1");
        EXPECT_EQ(FCall->GetState(), csInviteSent);
        EXPECT_FALSE(FCall->GetIncoming());
        EXPECT_EQ(FirstLine(FInvite), std::string("INVITE ") + c.RemoteUri + " SIP/2.0");

        const std::string tag = InviteTag();
        const std::string branch = InviteBranch();
        const std::string callId = HeaderValue(FInvite, "Call-ID");
        // Tag, branch, Call-ID and session id differ from run to run. They are read here, checked
        // for their form and put into the expected text.
        const std::string session = SdpSessionId(FInvite);
        EXPECT_TRUE(IsTagForm(tag)) << tag;
        EXPECT_TRUE(IsBranchForm(branch)) << branch;
        EXPECT_TRUE(IsCallIdForm(callId)) << callId;
        EXPECT_TRUE(IsDecimal(session)) << session;
        EXPECT_EQ(callId, FCall->GetCallId());
        // Version 0, as this is the first SDP of the session. All our types are listed, where the
        // answer to an incoming call names only the chosen one.
        const std::string body = "v=0\r\n"
                                 "o=- " + session + " 0 IN IP4 127.0.0.1\r\n"
                                 "s=Ombra SIP component\r\n"
                                 "c=IN IP4 127.0.0.1\r\n"
                                 "t=0 0\r\n"
                                 "m=audio " + std::to_string(FCall->GetLocalRtpPort()) + " RTP/AVP 8 0 3 101\r\n"
                                 "a=rtpmap:101 telephone-event/8000\r\n"
                                 "a=fmtp:101 0-15\r\n"
                                 "a=ptime:20\r\n"
                                 "a=sendrecv\r\n";
        // Compares the whole request, so the order of the headers counts as well. To has no tag
        // yet, because the far end gives it in its answer.
        EXPECT_EQ(FInvite, std::string("INVITE ") + c.RemoteUri + " SIP/2.0\r\n"
                           "From: <sip:alice@127.0.0.1>;tag=" + tag + "\r\n"
                           "To: <" + c.RemoteUri + ">\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:" + Port() + ";rport;branch=" + branch + "\r\n"
                           "CSeq: " + std::to_string(FCall->GetLocalCSeq()) + " INVITE\r\n"
                           "Call-ID: " + callId + "\r\n" +
                           kAllowLine +
                           "Contact: <sip:alice@127.0.0.1:" + Port() + ">\r\n"
                           "Max-Forwards: 70\r\n"
                           "Content-Type: application/sdp\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n"
                           "\r\n" + body);
    }
    // One call for each number: neither was ended, and a second call does not replace the first.
    EXPECT_EQ(FEngine->Calls().size(), 2u);
}

TEST_F(OutgoingCall, NumbersThatWouldWriteHeadersAreRefused)
{
    // A line break would end the header and begin another, and the angle brackets would open or
    // close the address early, so the number could no longer stand inside To and the request line.
    for (const char* number : {"bob\r\nX-Evil: 1", "bob>;x", "<bob"})
        EXPECT_THROW(FEngine->MakeCall(FAccount, number, -1, -1), ESipError);
    // The number is refused before anything is created: no call is listed and no request leaves.
    EXPECT_TRUE(FEngine->Calls().empty());
    EXPECT_TRUE(FPeer.Drain().empty());
}

TEST_F(OutgoingCall, RingingThenAnswered)
{
    Dial();
    // A 100 only says that the request arrived, so the call goes on as sent. The 180 below is the
    // first answer to change its state and to bring the far end's tag.
    Deliver(Answer(FInvite, "100 Trying", ""));
    EXPECT_EQ(FCall->GetState(), csInviteSent);
    Deliver(Answer(FInvite, "180 Ringing", "b1", kBobContact));
    EXPECT_EQ(FCall->GetState(), csRinging);
    EXPECT_FALSE(FCall->GetMediaActive()); // no SDP, no early media
    EXPECT_EQ(FCall->GetRemoteTag(), "b1");

    // Lists 8 before 0, the reverse of our preference, so that the choice of 0 below shows whose
    // order counts.
    const std::string ok = Answer(FInvite, "200 OK", "b1", kBobContact, Sdp(40000, "127.0.0.1", "8 0"));
    Deliver(ok);
    EXPECT_EQ(FCall->GetState(), csEstablished);
    EXPECT_TRUE(FCall->GetMediaActive());
    EXPECT_EQ(FCall->GetRemoteRtpPort(), 40000);
    EXPECT_EQ(FCall->GetRemoteRtpAddress(), "127.0.0.1");
    ASSERT_NE(FCall->GetCodec(), nullptr);
    EXPECT_EQ(FCall->GetCodec()->GetPayloadType(), 0); // our order decides
    // The ACK carries credentials even unchallenged: a digest over an empty realm and nonce.
    EXPECT_EQ(FPeer.ReceiveSip(),
              "ACK sip:bob@127.0.0.1:5062 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 127.0.0.1:" + Port() + ";rport;branch=" + InviteBranch() + "\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:alice@127.0.0.1>;tag=" + InviteTag() + "\r\n"
              "To: <sip:bob@127.0.0.1>;tag=b1\r\n"
              "Call-ID: " + FCall->GetCallId() + "\r\n"
              "Contact: <sip:alice@127.0.0.1:" + Port() + ">\r\n"
              "CSeq: " + std::to_string(FCall->GetLocalCSeq()) + " ACK\r\n"
              "Proxy-Authorization: Digest username=\"alice\",realm=\"\",nonce=\"\",uri=\"sip:bob@127.0.0.1\","
              "response=\"3ba0e72c28defe54fa8f9ffaa95653cc\",algorithm=MD5\r\n"
              "Content-Length: 0\r\n"
              "\r\n");
    // Ringback is reported because the 180 brought no SDP. With early media there is an Attach
    // instead, as the next test shows.
    EXPECT_EQ(FSink->Events(), (std::vector<std::string>{"Ringback", "Attach", "InviteOk"}));
}

TEST_F(OutgoingCall, EarlyMediaStartsOnSessionProgressAndIsNotRestartedByTheAnswer)
{
    Dial();
    // SDP in a provisional answer starts the audio while the call is still ringing.
    Deliver(Answer(FInvite, "183 Session Progress", "b1", kBobContact, Sdp(40000)));
    EXPECT_EQ(FCall->GetState(), csRinging);
    EXPECT_TRUE(FCall->GetMediaActive());
    Deliver(Answer(FInvite, "200 OK", "b1", kBobContact, Sdp(40000)));
    // A single Attach, made by the 183: the 200 finds the audio running. There is no Ringback,
    // since the caller hears the far end's own sound.
    EXPECT_EQ(FSink->Events(), (std::vector<std::string>{"Attach", "InviteOk"}));
}

TEST_F(OutgoingCall, AnswerFromAnotherPortAfterEarlyMediaKeepsOurPortAndRetargetsOurAudio)
{
    // A gateway plays its announcement from one port, the phone that answers talks from another.
    TScriptedPeer announcement;
    // Both are plain sockets standing in for RTP ports, so the test can see where the audio really
    // goes.
    TScriptedPeer phone;
    Dial();
    // The port named in our INVITE. The far end goes on sending there, so the second SDP must not
    // lead to a new one.
    const int offered = FCall->GetLocalRtpPort();
    Deliver(Answer(FInvite, "183 Session Progress", "b1", kBobContact, Sdp(announcement.Port())));
    ASSERT_TRUE(FCall->GetMediaActive());
    Deliver(Answer(FInvite, "200 OK", "b1", kBobContact, Sdp(phone.Port())));
    EXPECT_EQ(FCall->GetLocalRtpPort(), offered); // the far end keeps sending where we offered
    EXPECT_EQ(FCall->GetRemoteRtpPort(), phone.Port());
    EXPECT_EQ(FSink->Events(), (std::vector<std::string>{"Attach", "InviteOk"})); // never restarted

    // 160 samples are the 20 ms that our offer gives as ptime, at 8000 samples a second.
    int16_t frame[160] = {};
    for (int tick = 0; tick < 3; ++tick)
        FCall->SendAudioFrame(frame);
    // At least one frame has to reach the new port, and none the old one. Only the target changes;
    // the stream is not started anew.
    EXPECT_TRUE(phone.Receive().has_value());
    EXPECT_FALSE(announcement.Receive(100).has_value());
}

TEST_F(OutgoingCall, ChallengeIsAnsweredOnceWithCredentials)
{
    Dial();
    // Kept from the first INVITE to show below that the second is a new transaction and not a
    // repeat.
    const std::string firstCSeq = HeaderValue(FInvite, "CSeq");
    const std::string firstVia = HeaderValue(FInvite, "Via");
    Deliver(Answer(FInvite, "407 Proxy Authentication Required", "p1", kProxyChallenge));
    // The ACK to a failure goes to the address of the INVITE itself. The ACK to a 200 goes to the
    // contact the answer gave, hence the port 5062 further down.
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1 SIP/2.0");
    const std::string second = FPeer.ReceiveSip();
    EXPECT_EQ(FCall->GetState(), csInviteAuthSent);
    EXPECT_EQ(FirstLine(second), "INVITE sip:bob@127.0.0.1 SIP/2.0");
    // Number and Via must both change: with the old ones the server would take the INVITE for a
    // repeat and send the same 407 again.
    EXPECT_NE(HeaderValue(second, "CSeq"), firstCSeq);
    EXPECT_NE(HeaderValue(second, "Via"), firstVia);
    // Also matches Proxy-Authorization, as it searches for a part of the name.
    EXPECT_NE(second.find("Authorization: Digest"), std::string::npos);

    Deliver(Answer(second, "200 OK", "b1", kBobContact, Sdp(40000)));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1:5062 SIP/2.0");
    EXPECT_EQ(FCall->GetState(), csEstablished);
    EXPECT_EQ(FSink->Count("InviteOk"), 1);
    EXPECT_TRUE(FPeer.Drain().empty());
}

TEST_F(OutgoingCall, RepeatedOkIsAcknowledgedAgainAndReportedOnce)
{
    Establish();
    // The far end repeats its 200 when our ACK was lost, so it must get another one. The host must
    // not hear of the call twice, and the audio must not start again.
    Deliver(Answer(FInvite, "200 OK", "b1", kBobContact, Sdp(40000)));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1:5062 SIP/2.0");
    EXPECT_EQ(FSink->Count("InviteOk"), 1);
    EXPECT_EQ(FSink->Count("Attach"), 1);
}

// One run of failing answers and how the call ends. The last one decides the failure code.
struct TFailureCase {
    const char* Name;
    std::vector<std::string> Statuses; // answered in turn to the latest INVITE
    // One for each final answer: every failure to an INVITE is acknowledged, also the challenge
    // that leads to a new INVITE.
    int Acks;
    const char* FailureCode;
};

class OutgoingCallFailure : public OutgoingCall, public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(OutgoingCallFailure, EndsTheCall)
{
    const TFailureCase& c = GetParam();
    Dial();
    // Follows the engine: once it sends the INVITE again, the next status answers that one.
    // FInvite keeps the first.
    std::string invite = FInvite;
    int acks = 0;
    for (const std::string& status : c.Statuses) {
        // Only a 407 brings a challenge; without realm and nonce there would be nothing to compute
        // credentials from.
        const std::string extra = status.starts_with("407") ? kProxyChallenge : std::string();
        Deliver(Answer(invite, status, "b1", extra));
        // Sorts whatever came, so the order of ACK and new INVITE does not matter here. For
        // SecondChallenge the first 407 gives an ACK and an INVITE and the second just an ACK,
        // which makes two.
        for (const std::string& d : FPeer.Drain()) {
            if (d.starts_with("ACK "))
                ++acks;
            else if (d.starts_with("INVITE "))
                invite = d;
        }
    }
    EXPECT_EQ(acks, c.Acks);
    EXPECT_EQ(FCall->GetState(), csIdle);
    EXPECT_EQ(FCall->GetFailureCode(), c.FailureCode);
    EXPECT_EQ(FSink->ByeCodes(), std::vector<std::string>{c.FailureCode}); // in place when the host hears
    EXPECT_FALSE(Listed());
    EXPECT_EQ(FSink->Count("Bye"), 1);
}

// The last argument names each case after its Name field, so these must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, OutgoingCallFailure,
                         ::testing::Values(TFailureCase{"Busy", {"486 Busy Here"}, 1, "486"},
                                           TFailureCase{"Redirected", {"302 Moved Temporarily"}, 1, "302"},
                                           TFailureCase{"Declined", {"603 Decline"}, 1, "603"},
                                           TFailureCase{"Forbidden", {"403 Forbidden"}, 1, "403"},
                                           TFailureCase{"SecondChallenge",
                                                        {"407 Proxy Authentication Required",
                                                         "407 Proxy Authentication Required"},
                                                        2, "407"}),
                         [](const ::testing::TestParamInfo<TFailureCase>& info) { return std::string(info.param.Name); });

// One answer to our latest INVITE (or, when Stale, to the first one) in each state the call can
// be in, and where it leaves the call.
struct TAnswerCase {
    const char* Name;
    // Reach has to know a way to this state; csIdle and csReferAuthSent have none.
    TCallState From;
    const char* Status;
    // Only makes a difference where a second INVITE was sent: after credentials and after a hold.
    // Elsewhere the first and the latest are the same.
    bool Stale;
    TCallState To;
    int Acks;
    int Invites; // sent again with credentials
    // False in just the rows that end in csIdle: a call ended by a failure leaves the list.
    bool Listed;
    // Shows whether the answer was taken at all: where it is ignored, the 200 of the earlier
    // answer stays.
    int LastStatus;
};

class OutgoingCallAnswer : public OutgoingCall, public ::testing::WithParamInterface<TAnswerCase> {
protected:
    // Brings the call to State; FInvite is then the latest INVITE, FFirstInvite the first.
    void Reach(TCallState state)
    {
        // Each way reads all the requests it causes, so that the test afterwards counts only those
        // sent in reaction to the answer under test.
        switch (state) {
        case csInviteSent:
            Dial();
            break;
        case csInviteAuthSent:
            Dial();
            Deliver(Answer(FInvite, "407 Proxy Authentication Required", "p1", kProxyChallenge));
            // The ACK to the 407 comes before the new INVITE and has to be read first.
            FPeer.ReceiveSip(); // ACK
            FFirstInvite = FInvite;
            FInvite = FPeer.ReceiveSip();
            break;
        case csRinging:
            Dial();
            Deliver(Answer(FInvite, "180 Ringing", "b1", kBobContact));
            break;
        case csEstablished:
            Establish();
            break;
        case csHeld:
            Establish();
            // Saved before the hold, because FInvite then becomes the re-INVITE. A stale answer
            // goes to this one.
            FFirstInvite = FInvite;
            FEngine->HoldCall(FCall);
            FInvite = FPeer.ReceiveSip();
            break;
        case csReferSent:
            Establish();
            FEngine->TransferCall(FCall, "carol");
            // FInvite is left alone: the rows that start in csReferSent answer the old INVITE, not
            // the REFER.
            FPeer.ReceiveSip(); // REFER
            break;
        case csIdle:
        case csReferAuthSent:
            // FAIL returns from Reach alone. The test notices it through ASSERT_NO_FATAL_FAILURE.
            FAIL() << "no case starts there";
        }
        // In the states reached with a single INVITE the first one is also the latest.
        if (FFirstInvite.empty())
            FFirstInvite = FInvite;
        ASSERT_EQ(FCall->GetState(), state);
    }

    std::string FFirstInvite;
};

TEST_P(OutgoingCallAnswer, MovesTheCallAsTheTableSays)
{
    const TAnswerCase& c = GetParam();
    // A failed ASSERT inside Reach would otherwise let the test go on with a call in the wrong
    // state.
    ASSERT_NO_FATAL_FAILURE(Reach(c.From));
    const std::string& request = c.Stale ? FFirstInvite : FInvite;
    const std::string status = c.Status;
    // A challenge needs its realm and nonce, and a 200 needs the contact for the ACK and later
    // requests. Other answers go without.
    std::string extra;
    if (status.starts_with("401") || status.starts_with("407"))
        extra = kProxyChallenge;
    else if (status.starts_with("200"))
        extra = kBobContact;
    const std::string body = status.starts_with("200") ? Sdp(40000) : std::string();
    // A re-INVITE already names the far end's tag.
    const std::string tag = ParameterValue(HeaderValue(request, "To"), "tag").empty() ? "b1" : "";
    // Exactly one answer is sent, so all that is counted below is the reaction to it.
    Deliver(Answer(request, status, tag, extra, body));

    int acks = 0;
    int invites = 0;
    for (const std::string& d : FPeer.Drain()) {
        // Each comparison adds 1 or 0. An INVITE counts only if it carries credentials, so a plain
        // repeat would leave the count at 0.
        acks += d.starts_with("ACK ");
        invites += d.starts_with("INVITE ") && d.find("Authorization: Digest") != std::string::npos;
    }
    EXPECT_EQ(FCall->GetState(), c.To);
    EXPECT_EQ(acks, c.Acks);
    EXPECT_EQ(invites, c.Invites);
    EXPECT_EQ(Listed(), c.Listed);
    EXPECT_EQ(FCall->GetLastStatus(), c.LastStatus);
}

// The state decides what an answer means. A 407 to the latest INVITE of a held call brings an ACK
// and a new INVITE, but the same 407 to the stale one only an ACK. A 403 or 488 to a hold puts the
// call back to csEstablished, while 408 there and 481 in an established call end it. A success
// other than 200 is acknowledged and changes no state.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutgoingCallAnswer,
    ::testing::Values(
        TAnswerCase{"TryingWhileCalling", csInviteSent, "100 Trying", false, csInviteSent, 0, 0, true, 100},
        TAnswerCase{"SessionProgressRings", csInviteSent, "183 Session Progress", false, csRinging, 0, 0, true, 183},
        TAnswerCase{"OtherProvisionalChangesNothing", csInviteSent, "181 Call Is Being Forwarded", false,
                    csInviteSent, 0, 0, true, 181},
        TAnswerCase{"OtherSuccessIsOnlyAcknowledged", csInviteSent, "202 Accepted", false, csInviteSent, 1, 0, true,
                    202},
        TAnswerCase{"TerminatedWhileCalling", csInviteSent, "487 Request Terminated", false, csIdle, 1, 0, false, 487},
        TAnswerCase{"RingingAfterCredentials", csInviteAuthSent, "180 Ringing", false, csRinging, 0, 0, true, 180},
        TAnswerCase{"StaleChallengeAfterCredentials", csInviteAuthSent, "407 Proxy Authentication Required", true,
                    csInviteAuthSent, 1, 0, true, 407},
        TAnswerCase{"TryingWhileRingingChangesNothing", csRinging, "100 Trying", false, csRinging, 0, 0, true, 100},
        TAnswerCase{"ChallengeWhileRingingEnds", csRinging, "407 Proxy Authentication Required", false, csIdle, 1, 0,
                    false, 407},
        // A provisional answer after the final one is stale: not even its status is taken.
        TAnswerCase{"RingingWhileEstablishedChangesNothing", csEstablished, "180 Ringing", false, csEstablished, 0, 0,
                    true, 200},
        TAnswerCase{"ChallengeWhileEstablishedKeepsTheCall", csEstablished, "407 Proxy Authentication Required",
                    false, csEstablished, 1, 0, true, 407},
        TAnswerCase{"ForbiddenWhileEstablishedKeepsTheCall", csEstablished, "403 Forbidden", false, csEstablished, 1,
                    0, true, 403},
        TAnswerCase{"NoDialogWhileEstablishedEnds", csEstablished, "481 Call/Transaction Does Not Exist", false,
                    csIdle, 1, 0, false, 481},
        TAnswerCase{"OtherSuccessWhileEstablished", csEstablished, "202 Accepted", false, csEstablished, 1, 0, true,
                    202},
        TAnswerCase{"HoldAnsweredStaysHeld", csHeld, "200 OK", false, csHeld, 1, 0, true, 200},
        TAnswerCase{"HoldChallengedIsSentWithCredentials", csHeld, "407 Proxy Authentication Required", false,
                    csInviteAuthSent, 1, 1, true, 407},
        TAnswerCase{"StaleChallengeWhileHeld", csHeld, "407 Proxy Authentication Required", true, csHeld, 1, 0, true,
                    407},
        TAnswerCase{"HoldForbiddenKeepsTalking", csHeld, "403 Forbidden", false, csEstablished, 1, 0, true, 403},
        TAnswerCase{"HoldRefusedKeepsTalking", csHeld, "488 Not Acceptable Here", false, csEstablished, 1, 0, true,
                    488},
        TAnswerCase{"HoldTimedOutEnds", csHeld, "408 Request Timeout", false, csIdle, 1, 0, false, 408},
        TAnswerCase{"RingingWhileHeldChangesNothing", csHeld, "180 Ringing", false, csHeld, 0, 0, true, 180},
        TAnswerCase{"TerminatedDuringTransferIsAcknowledged", csReferSent, "487 Request Terminated", false,
                    csReferSent, 1, 0, true, 200},
        // Acknowledged (the peer would repeat it for half a minute otherwise), and nothing more.
        TAnswerCase{"FailureDuringTransferIsOnlyAcknowledged", csReferSent, "486 Busy Here", false, csReferSent, 1, 0,
                    true, 200}),
    [](const ::testing::TestParamInfo<TAnswerCase>& info) { return std::string(info.param.Name); });

TEST_F(OutgoingCall, FailureToAReInviteOfAnEstablishedCallIsOnlyAcknowledged)
{
    Establish();
    // Answers the INVITE that already had its 200; no re-INVITE is sent in this test. The failure
    // gets its ACK, but a call once established is not ended by it.
    Deliver(Answer(FInvite, "488 Not Acceptable Here", "b1"));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_EQ(FCall->GetState(), csEstablished);
    EXPECT_TRUE(Listed());
}

// ---- Hanging up ----

TEST_F(OutgoingCall, HangingUpARingingCallCancelsItAndTheCallStaysListed)
{
    Dial();
    // With SDP, so that there is audio to stop when we hang up.
    Deliver(Answer(FInvite, "183 Session Progress", "b1", kBobContact, Sdp(40000)));
    // A call not yet answered is given up with CANCEL. BYE is for established ones.
    FEngine->HangUp(FCall);
    const std::string cancel = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(cancel), "CANCEL sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_EQ(HeaderValue(cancel, "Call-ID"), FCall->GetCallId());
    // The audio ends at once, but the state waits for the far end's answer to the CANCEL.
    EXPECT_FALSE(FCall->GetMediaActive());
    EXPECT_EQ(FCall->GetState(), csRinging);

    Deliver(Answer(cancel, "200 OK", "b1"));
    EXPECT_EQ(FCall->GetState(), csIdle);
    // Still listed although idle, since the INVITE has not had its final answer. The 487 that
    // follows must still be acknowledged.
    EXPECT_TRUE(Listed());
    Deliver(Answer(FInvite, "487 Request Terminated", "b1"));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_TRUE(FPeer.Drain().empty());
    // The 487 adds nothing: the host was told Bye once, on the answer to the CANCEL.
    EXPECT_EQ(FSink->Events(), (std::vector<std::string>{"Attach", "Detach", "Bye"}));
}

TEST_F(OutgoingCall, HangingUpAnEstablishedCallSendsByeAndEndsOnItsAnswer)
{
    Establish();
    FEngine->HangUp(FCall);
    const std::string bye = FPeer.ReceiveSip();
    // Drawn anew for each transaction, so it is read from the BYE and must differ from the
    // INVITE's.
    const std::string branch = ParameterValue(HeaderValue(bye, "Via"), "branch");
    EXPECT_TRUE(IsBranchForm(branch)) << branch;
    EXPECT_NE(branch, InviteBranch()); // a new transaction
    // Goes to the contact from the 200, with the far end's tag in To: the two things that place it
    // inside the dialog. The CSeq is read after HangUp, which has raised it.
    EXPECT_EQ(bye, "BYE sip:bob@127.0.0.1:5062 SIP/2.0\r\n"
                   "Via: SIP/2.0/UDP 127.0.0.1:" + Port() + ";rport;branch=" + branch + "\r\n"
                   "To: <sip:bob@127.0.0.1>;tag=b1\r\n"
                   "From: <sip:alice@127.0.0.1>;tag=" + InviteTag() + "\r\n"
                   "Call-ID: " + HeaderValue(FInvite, "Call-ID") + "\r\n"
                   "Max-Forwards: 70\r\n"
                   "CSeq: " + std::to_string(FCall->GetLocalCSeq()) + " BYE\r\n"
                   "Content-Length: 0\r\n"
                   "\r\n");
    EXPECT_EQ(FirstLine(bye), "BYE sip:bob@127.0.0.1:5062 SIP/2.0");
    EXPECT_EQ(FCall->GetState(), csEstablished); // until the answer
    EXPECT_FALSE(FCall->GetMediaActive());      // but our audio ended with the hang-up
    EXPECT_TRUE(Listed());

    Deliver(Answer(bye, "200 OK", "b1"));
    EXPECT_EQ(FCall->GetState(), csIdle);
    // The status of the answer to our BYE. Here it is no failure, despite the name.
    EXPECT_EQ(FCall->GetFailureCode(), "200");
    EXPECT_EQ(FSink->ByeCodes(), std::vector<std::string>{"200"}); // in place when the host hears
    EXPECT_FALSE(Listed());
    EXPECT_EQ(FSink->Events(), (std::vector<std::string>{"Attach", "InviteOk", "Detach", "Bye"}));
}

class OutgoingCallShortByeWait : public OutgoingCall {
protected:
    void SetUp() override
    {
        // Set before the fixture's own SetUp, so that the options are in place when it runs. 200
        // ms keeps the test short yet leaves time for the steps before the end.
        FOptions.ByeTimeoutMs = 200;
        FOptions.Clock = &Now; // the wait is a real one here
        OutgoingCall::SetUp();
    }
};

TEST_F(OutgoingCallShortByeWait, ByeNeverAnsweredStillEndsTheCallAndItsAudioAtOnce)
{
    // Receives the audio, so that the end of the stream can be seen from outside.
    TScriptedPeer rtp;
    Dial();
    Deliver(Answer(FInvite, "200 OK", "b1", kBobContact, Sdp(rtp.Port())));
    FPeer.ReceiveSip(); // ACK
    int16_t frame[160] = {};
    FCall->SendAudioFrame(frame);
    FCall->SendAudioFrame(frame);
    // First shows that frames do arrive. Without this, the silence after the hang-up could have
    // any other cause.
    ASSERT_TRUE(rtp.Receive().has_value());

    FEngine->HangUp(FCall);
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()).substr(0, 4), "BYE ");
    // A capture thread still ticking finds no socket to send on.
    for (int tick = 0; tick < 5; ++tick)
        FCall->SendAudioFrame(frame);
    // The audio stops with HangUp, not with the end of the wait for the answer.
    EXPECT_FALSE(rtp.Receive(100).has_value());

    ASSERT_TRUE(FSink->WaitFor("Bye")); // the peer never answers
    EXPECT_EQ(FCall->GetState(), csIdle);
    // Given by the engine itself when the wait runs out; no such answer was ever received.
    EXPECT_EQ(FSink->ByeCodes(), std::vector<std::string>{"408"});
    // Polled, because the call may leave the list a little after the host has heard Bye.
    EXPECT_TRUE(WaitUntil([&] { return !Listed(); }));
    // An answer that comes after all changes nothing.
    Deliver("SIP/2.0 200 OK\r\nCall-ID: " + FCall->GetCallId() + "\r\nCSeq: " +
            std::to_string(FCall->GetLocalCSeq()) + " BYE\r\nContent-Length: 0\r\n\r\n");
    // Neither a second Bye nor a second Detach: the call had ended before the late 200.
    EXPECT_EQ(FSink->Events(), (std::vector<std::string>{"Attach", "InviteOk", "Detach", "Bye"}));
}

TEST_F(OutgoingCallShortByeWait, AnsweredByeIsNotEndedAgainByTheWait)
{
    Establish();
    FEngine->HangUp(FCall);
    Deliver(Answer(FPeer.ReceiveSip(), "200 OK", "b1"));
    // Twice the 200 ms of the wait, so an end by timeout would have shown as a second code by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(FSink->ByeCodes(), std::vector<std::string>{"200"});
}

// ---- Hold and resume ----

TEST_F(OutgoingCall, HoldAndResumeSendReInvitesOneSdpVersionApart)
{
    Establish();
    FEngine->HoldCall(FCall);
    const std::string hold = FPeer.ReceiveSip();
    // The state changes when the re-INVITE is sent, before the far end has agreed. A refusal takes
    // it back, as the table above shows.
    EXPECT_EQ(FCall->GetState(), csHeld);
    EXPECT_TRUE(FCall->GetOnHold());
    Deliver(Answer(hold, "200 OK", "b1", kBobContact, Sdp(40000)));
    // Read away so that the next request on the socket is the re-INVITE of the resume.
    FPeer.ReceiveSip(); // ACK
    EXPECT_EQ(FCall->GetState(), csHeld);

    FEngine->ResumeCall(FCall);
    const std::string resume = FPeer.ReceiveSip();
    // As with the hold, the state changes at once. This re-INVITE is not answered in the test.
    EXPECT_EQ(FCall->GetState(), csEstablished);
    EXPECT_FALSE(FCall->GetOnHold());

    // Inside the dialog: to the far end's contact.
    for (const std::string* invite : {&hold, &resume}) {
        EXPECT_EQ(FirstLine(*invite), "INVITE sip:bob@127.0.0.1:5062 SIP/2.0");
        EXPECT_NE(invite->find("To: <sip:bob@127.0.0.1>;tag=b1"), std::string::npos);
    }
    // The hold is told in two ways, by the direction and by the unspecified address, so a far end
    // that knows just one of them understands it.
    EXPECT_NE(hold.find("a=sendonly"), std::string::npos);
    EXPECT_NE(hold.find("c=IN IP4 0.0.0.0"), std::string::npos);
    EXPECT_NE(resume.find("a=sendrecv"), std::string::npos);
    // Cuts the version out of the o= line. For "o=- 123 4 IN" the search starts at index 4, the
    // first digit of the id, and finds the space at 7; stoi reads from 8 and stops after the 4.
    // Without such a line substr throws.
    const auto version = [](const std::string& text) {
        const std::string o = text.substr(text.find("o=- "));
        return std::stoi(o.substr(o.find(' ', 4) + 1));
    };
    // The version must rise with each SDP we send, since the far end may ignore a body whose
    // version it already has.
    EXPECT_EQ(version(resume), version(hold) + 1);
    EXPECT_NE(HeaderValue(hold, "CSeq"), HeaderValue(resume, "CSeq"));
}

// ---- Transfer ----

TEST_F(OutgoingCall, TransferByReferCompletesOnNotify)
{
    Establish();
    FEngine->TransferCall(FCall, "carol");
    // Sent inside the dialog to the far end's contact, while Refer-To names the account's domain
    // with the server's port.
    const std::string refer = FPeer.ReceiveSip();
    const std::string branch = ParameterValue(HeaderValue(refer, "Via"), "branch");
    EXPECT_TRUE(IsBranchForm(branch)) << branch;
    EXPECT_EQ(refer, "REFER sip:bob@127.0.0.1:5062 SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP 127.0.0.1:" + Port() + ";branch=" + branch + ";rport\r\n"
                     "From: <sip:alice@127.0.0.1>;tag=" + InviteTag() + "\r\n"
                     "To: <sip:bob@127.0.0.1>;tag=b1\r\n"
                     "Call-ID: " + HeaderValue(FInvite, "Call-ID") + "\r\n"
                     "Refer-To: <sip:carol@127.0.0.1:" + std::to_string(FPeer.Port()) + ">\r\n"
                     "Referred-By: <sip:alice@127.0.0.1>\r\n"
                     "Contact: <sip:alice@127.0.0.1:" + Port() + ">\r\n"
                     "CSeq: " + std::to_string(FCall->GetLocalCSeq()) + " REFER\r\n"
                     "Content-Length: 0\r\n"
                     "\r\n");
    // The domain's port is kept, or the transferee would call the default one.
    EXPECT_EQ(HeaderValue(refer, "Refer-To"), "<sip:carol@127.0.0.1:" + std::to_string(FPeer.Port()) + ">");
    EXPECT_EQ(FCall->GetState(), csReferSent);

    Deliver(Answer(refer, "202 Accepted", "b1"));
    // The 202 only says that the request was accepted. The call waits for the NOTIFY and nothing
    // is sent until then.
    EXPECT_EQ(FCall->GetState(), csReferSent);
    EXPECT_TRUE(FPeer.Drain().empty());

    // Written from the far end's side: its tag b1 is now in From and ours in To. The 7 belongs to
    // its own count and has no relation to our CSeq.
    const std::string notify = "NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                               std::to_string(FPeer.Port()) + ";branch=z9hG4bKn1\r\nFrom: <sip:bob@127.0.0.1>;tag=b1\r\n"
                               "To: <sip:alice@127.0.0.1>;tag=" + FCall->GetLocalTag() + "\r\nCall-ID: " +
                               FCall->GetCallId() + "\r\nCSeq: 7 NOTIFY\r\nEvent: refer\r\nContent-Length: 0\r\n\r\n";
    Deliver(notify);
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 200 OK");
    // The transfer is done, so we leave the call. Other than after HangUp it is idle and off the
    // list at once, without waiting for the answer to this BYE.
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "BYE sip:bob@127.0.0.1:5062 SIP/2.0");
    EXPECT_EQ(FCall->GetState(), csIdle);
    EXPECT_FALSE(Listed());
    // The host hears of the end exactly once, and the check below makes sure that it isn't told of
    // a failed transfer as well.
    EXPECT_EQ(FSink->Count("Bye"), 1);
    for (const std::string& event : FSink->Events())
        EXPECT_FALSE(event.starts_with("TransferFailed")) << event;
}

TEST_F(OutgoingCall, RefusedReferIsReportedOnceAndTheCallGoesOn)
{
    Establish();
    FEngine->TransferCall(FCall, "carol");
    const std::string refer = FPeer.ReceiveSip();
    Deliver(Answer(refer, "603 Decline", "b1"));
    // The event carries the status and its reason phrase as the far end wrote them.
    ASSERT_TRUE(FSink->WaitFor("TransferFailed:603:Decline"));
    // A refused transfer costs nothing but the transfer: the call returns from csReferSent to
    // csEstablished.
    EXPECT_EQ(FCall->GetState(), csEstablished);
    EXPECT_TRUE(Listed());
    // The same answer again (a repeat) is no second failure.
    Deliver(Answer(refer, "603 Decline", "b1"));
    Deliver(Answer(refer, "603 Decline", "b1"));
    // The first answer ended the transfer, so the repeats find no REFER waiting and are not
    // reported.
    EXPECT_EQ(FSink->Count("TransferFailed:603:Decline"), 1);
}

TEST_F(OutgoingCall, ReferChallengeIsRetriedOnceThenTheTransferIsAbandoned)
{
    Establish();
    FEngine->TransferCall(FCall, "carol");
    const std::string refer = FPeer.ReceiveSip();
    Deliver(Answer(refer, "407 Proxy Authentication Required", "b1", kProxyChallenge));
    // An ACK arrives ahead of the retry and has to be read first.
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1 SIP/2.0");
    const std::string retry = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(retry), "REFER sip:bob@127.0.0.1:5062 SIP/2.0");
    EXPECT_NE(retry.find("Authorization: Digest"), std::string::npos);
    // A state of its own, by which a second challenge can be told from the first and the retry is
    // limited to one.
    EXPECT_EQ(FCall->GetState(), csReferAuthSent);

    EXPECT_EQ(FSink->Count("TransferFailed:407:Proxy Authentication Required"), 0); // retried, not failed yet

    Deliver(Answer(retry, "407 Proxy Authentication Required", "b1", kProxyChallenge));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_TRUE(FPeer.Drain().empty());
    // Credentials were refused too, so the transfer is given up and the call goes on. Only now
    // does the host hear of the failure.
    EXPECT_EQ(FCall->GetState(), csEstablished);
    EXPECT_TRUE(Listed());
    EXPECT_TRUE(FSink->WaitFor("TransferFailed:407:Proxy Authentication Required"));
}

TEST_F(OutgoingCall, DtmfAsInfoCarriesTheDigitWithAFreshCSeq)
{
    Establish();
    // Read before the INFO, since each new request in the dialog has to raise the number.
    const int before = FCall->GetLocalCSeq();
    FEngine->SendInfoDtmf(FCall, "5");
    const std::string info = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(info), "INFO sip:bob@127.0.0.1:5062 SIP/2.0");
    EXPECT_GT(FCall->GetLocalCSeq(), before);
    EXPECT_EQ(HeaderValue(info, "CSeq"), std::to_string(FCall->GetLocalCSeq()) + " INFO");
    // The same form that the incoming tests send, with a space after each equals sign.
    EXPECT_NE(info.find("Signal= 5\r\nDuration= 160\r\n"), std::string::npos);
}

// ---- Inactive engine ----

TEST(OutgoingCallInactive, SendsNothingAndRaisesWhereARequestIsNeeded)
{
    // The account's server. It is there to show at the end that nothing was sent.
    TScriptedPeer peer;
    TSipEngine engine(0);
    const ISipAccountPtr account = engine.AddAccount("", "127.0.0.1:" + std::to_string(peer.Port()), "a", "p", "");
    // Placing a call works without an open socket: the call is created and stands in csInviteSent
    // though no INVITE has left.
    const ISipCallPtr call = engine.MakeCall(account, "bob", -1, -1);
    EXPECT_EQ(call->GetState(), csInviteSent);
    engine.HangUp(call); // sends nothing, raises nothing
    // Caught by hand because the text of the error is checked, which EXPECT_THROW does not do.
    try {
        engine.HoldCall(call);
        ADD_FAILURE() << "no error";
    } catch (const ESipError& e) {
        EXPECT_STREQ(e.what(), "not active");
    }
    EXPECT_EQ(call->GetState(), csHeld); // changed before the re-INVITE failed
    // Resuming and transferring need a request just as holding does, and raise the same kind of
    // error.
    EXPECT_THROW(engine.ResumeCall(call), ESipError);
    EXPECT_THROW(engine.TransferCall(call, "carol"), ESipError);
    EXPECT_FALSE(peer.Receive(100).has_value());
}

} // namespace
