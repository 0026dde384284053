// A dialog as a value: which messages belong to it (Call-ID and both tags, each side's tag in
// its place), which ones may move the peer's target, and how it is born on each side. Then the
// same on the wire: only a target-refresh request of the call's own dialog that carries a
// Contact changes where our requests go.
#include "ScriptedPeer.h"
#include "tests/StatePrinters.h"

#include "sip/Dialog.h"
#include "sip/SipMessage.h"

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

namespace {

// A message of Call-ID "c1": Start is its first line, FromTag and ToTag its tags (none when
// empty), Method its CSeq method, Extra more header lines.
std::string Message(const std::string& start, const std::string& method, const std::string& fromTag,
                    const std::string& toTag, const std::string& extra = "", const std::string& callId = "c1")
{
    return start + "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK1\r\n"
           "From: <sip:bob@127.0.0.1>" + (fromTag.empty() ? "" : ";tag=" + fromTag) + "\r\n"
           "To: <sip:alice@127.0.0.1>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\n"
           "Call-ID: " + callId + "\r\n"
           "CSeq: 7 " + method + "\r\n" + extra +
           "Content-Length: 0\r\n\r\n";
}

std::string Request(const std::string& method, const std::string& fromTag, const std::string& toTag,
                    const std::string& extra = "", const std::string& callId = "c1")
{
    return Message(method + " sip:alice@127.0.0.1 SIP/2.0", method, fromTag, toTag, extra, callId);
}

// An answer to a request of ours: our tag in its From, the peer's in its To.
std::string Answer(const std::string& status, const std::string& method, const std::string& ourTag,
                   const std::string& theirTag, const std::string& extra = "", const std::string& callId = "c1")
{
    return Message("SIP/2.0 " + status, method, ourTag, theirTag, extra, callId);
}

TDialog Established(const std::string& remoteTag = "theirs")
{
    TDialog dialog;
    dialog.CallId = "c1";
    dialog.LocalTag = "ours";
    dialog.RemoteTag = remoteTag;
    dialog.RemoteTarget = "sip:bob@127.0.0.1:5062";
    return dialog;
}

} // namespace

TEST(Dialog, MatchesByCallIdAndBothTagsEachInItsPlace)
{
    struct TCase {
        const char* What;
        TDialog Dialog;
        std::string Text;
        bool Matches;
    };
    const TCase cases[] = {
        {"the peer's request", Established(), Request("BYE", "theirs", "ours"), true},
        {"tags swapped", Established(), Request("BYE", "ours", "theirs"), false},
        {"no To tag", Established(), Request("BYE", "theirs", ""), false},
        {"another From tag", Established(), Request("BYE", "other", "ours"), false},
        {"no From tag", Established(), Request("BYE", "", "ours"), false},
        {"another Call-ID", Established(), Request("BYE", "theirs", "ours", "", "c2"), false},
        {"an answer to our request", Established(), Answer("200 OK", "INFO", "ours", "theirs"), true},
        {"an answer with the tags swapped", Established(), Answer("200 OK", "INFO", "theirs", "ours"), false},
        {"an answer of another Call-ID", Established(), Answer("200 OK", "INFO", "ours", "theirs", "", "c2"), false},
        // Our INVITE not yet answered with a tag: the peer's side is unknown, and a request that
        // names a tag for it is no request of this dialog.
        {"early: a request with a tag of its own", Established(""), Request("BYE", "theirs", "ours"), false},
        {"early: an answer with a To tag", Established(""), Answer("180 Ringing", "INVITE", "ours", "theirs"), false},
        // A peer that never gives tags (as the oldest phones do) names none.
        {"tagless peer: its request", Established(""), Request("BYE", "", "ours"), true},
        {"tagless peer: still our tag needed", Established(""), Request("BYE", "", ""), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(c.Dialog.Matches(TSipMessage(c.Text)), c.Matches);
    }
}

TEST(Dialog, OnlyATargetRefreshOfTheDialogWithAContactMovesTheTarget)
{
    const std::string contact = "Contact: <sip:bob@127.0.0.1:5070>\r\n";
    const std::string old = "sip:bob@127.0.0.1:5062";
    const std::string moved = "sip:bob@127.0.0.1:5070";
    struct TCase {
        const char* What;
        std::string Text;
        std::string Target;
    };
    const TCase cases[] = {
        {"re-INVITE", Request("INVITE", "theirs", "ours", contact), moved},
        {"re-INVITE over TCP", Request("INVITE", "theirs", "ours", "Contact: <sip:bob@127.0.0.1:5070;transport=TCP>\r\n"),
         moved + ";transport=tcp"},
        {"UPDATE", Request("UPDATE", "theirs", "ours", contact), moved},
        {"2xx to our re-INVITE", Answer("200 OK", "INVITE", "ours", "theirs", contact), moved},
        {"2xx to our UPDATE", Answer("200 OK", "UPDATE", "ours", "theirs", contact), moved},
        {"re-INVITE without Contact", Request("INVITE", "theirs", "ours"), old},
        {"INFO", Request("INFO", "theirs", "ours", contact), old},
        {"NOTIFY", Request("NOTIFY", "theirs", "ours", contact), old},
        {"BYE", Request("BYE", "theirs", "ours", contact), old},
        {"2xx to our BYE", Answer("200 OK", "BYE", "ours", "theirs", contact), old},
        {"provisional answer to our re-INVITE", Answer("183 Session Progress", "INVITE", "ours", "theirs", contact), old},
        {"refusal of our re-INVITE", Answer("488 Not Acceptable Here", "INVITE", "ours", "theirs", contact), old},
        {"re-INVITE from other tags", Request("INVITE", "other", "ours", contact), old},
        {"re-INVITE of another Call-ID", Request("INVITE", "theirs", "ours", contact, "c2"), old},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        TDialog dialog = Established();
        EXPECT_EQ(dialog.RefreshTarget(TSipMessage(c.Text)), c.Target != old);
        EXPECT_EQ(dialog.RemoteTarget, c.Target);
        // Nothing else of the dialog moves with it.
        dialog.RemoteTarget = old;
        EXPECT_EQ(dialog, Established());
    }
}

TEST(Dialog, EachSideIsBornWithItsOwnTagAndTheRouteInItsOrder)
{
    const std::string routes = "Record-Route: <sip:p1.test;lr>\r\nRecord-Route: <sip:p2.test;lr>\r\n"
                               "Contact: <sip:bob@127.0.0.1:5062>\r\n";
    // Called: the peer's INVITE, our tag for the answers.
    const TDialog called = TDialog::FromInvite(TSipMessage(Request("INVITE", "theirs", "", routes)), "ours");
    EXPECT_EQ(called.CallId, "c1");
    EXPECT_EQ(called.LocalTag, "ours");
    EXPECT_EQ(called.RemoteTag, "theirs");
    EXPECT_EQ(called.LocalUri, "sip:alice@127.0.0.1");
    EXPECT_EQ(called.RemoteUri, "sip:bob@127.0.0.1");
    EXPECT_EQ(called.FromHeader, "From: <sip:bob@127.0.0.1>;tag=theirs");
    EXPECT_EQ(called.ToHeader, "To: <sip:alice@127.0.0.1>");
    EXPECT_EQ(called.RemoteTarget, "sip:bob@127.0.0.1:5062");
    EXPECT_EQ(called.RemoteCSeq, 7);
    EXPECT_EQ(called.RouteSet, (std::vector<std::string>{"<sip:p2.test;lr>", "<sip:p1.test;lr>"}));
    EXPECT_TRUE(called.Matches(TSipMessage(Request("BYE", "theirs", "ours"))));

    // Calling: our INVITE, then the peer's answer with its tag.
    const TDialog calling = TDialog::ForInvite("c1", "ours", "sip:alice@127.0.0.1", "sip:bob@example.test", 3);
    EXPECT_FALSE(calling.Matches(TSipMessage(Request("BYE", "theirs", "ours"))));
    const TDialog answered = calling.Answered(TSipMessage(Answer("180 Ringing", "INVITE", "ours", "theirs", routes)));
    EXPECT_EQ(answered.LocalTag, "ours");
    EXPECT_EQ(answered.RemoteTag, "theirs");
    EXPECT_EQ(answered.LocalUri, "sip:alice@127.0.0.1");
    EXPECT_EQ(answered.RemoteUri, "sip:alice@127.0.0.1"); // the answer's To, as the peer wrote it
    EXPECT_EQ(answered.RemoteTarget, "sip:bob@127.0.0.1:5062");
    EXPECT_EQ(answered.LocalCSeq, 7);
    EXPECT_EQ(answered.RouteSet, called.RouteSet);
    EXPECT_TRUE(answered.Matches(TSipMessage(Request("BYE", "theirs", "ours"))));
    EXPECT_TRUE(answered.Matches(TSipMessage(Answer("200 OK", "INVITE", "ours", "theirs"))));
}

// ---- On the wire ----

namespace {

class DialogOnTheWire : public TEngineFixture {
protected:
    // An outgoing call to Bob, answered with Contact.
    void Establish()
    {
        FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
        FInvite = FPeer.ReceiveSip();
        Deliver(TEngineFixture::Answer(FInvite, "200 OK", "b1", "Contact: <sip:bob@127.0.0.1:5062>\r\n", Sdp(40000)));
        FPeer.ReceiveSip(); // ACK
        ASSERT_EQ(FCall->GetState(), csEstablished);
    }

    ISipCallPtr FCall;
    std::string FInvite;
};

} // namespace

TEST_F(DialogOnTheWire, OurRequestsGoWhereTheLastTargetRefreshOfTheDialogSaid)
{
    Establish();
    const auto contact = [](int port) { return "Contact: <sip:bob@127.0.0.1:" + std::to_string(port) + ">\r\n"; };
    struct TStep {
        const char* What;
        std::string Text;
        const char* Status; // of our answer, empty for none
        std::string Target; // the call's remote target afterwards
    };
    const std::string callId = FCall->GetCallId();
    const std::string bob = "From: <sip:bob@127.0.0.1>;tag=b1\r\n";
    std::string wrongTags = InDialogOf(FCall, "UPDATE", 12, contact(5072), "", "");
    wrongTags.replace(wrongTags.find(bob), bob.size(), "From: <sip:bob@127.0.0.1>;tag=x9\r\n");
    const TStep steps[] = {
        {"NOTIFY with a Contact", InDialogOf(FCall, "NOTIFY", 10, "Event: dialog\r\n" + contact(5070), "", ""),
         "489 Bad Event", "sip:bob@127.0.0.1:5062"},
        {"OPTIONS with a Contact", InDialogOf(FCall, "OPTIONS", 11, contact(5071), "", ""), "200 OK",
         "sip:bob@127.0.0.1:5062"},
        {"UPDATE from other tags", wrongTags, "481 Call/Transaction Does Not Exist", "sip:bob@127.0.0.1:5062"},
        {"UPDATE", InDialogOf(FCall, "UPDATE", 13, contact(5073), "", ""), "200 OK", "sip:bob@127.0.0.1:5073"},
        {"re-INVITE without Contact", InDialogOf(FCall, "INVITE", 14, "", "application/sdp", Sdp(40000)), "200 OK",
         "sip:bob@127.0.0.1:5073"},
        {"re-INVITE", InDialogOf(FCall, "INVITE", 15, contact(5075), "application/sdp", Sdp(40000)), "200 OK",
         "sip:bob@127.0.0.1:5075"},
    };
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.What);
        Deliver(step.Text);
        EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), std::string("SIP/2.0 ") + step.Status);
        EXPECT_EQ(FCall->GetRemoteContact(), step.Target);
        EXPECT_EQ(FCall->GetDialog().RemoteTarget, step.Target);
    }
    FEngine->HangUp(FCall);
    const std::string bye = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(bye), "BYE sip:bob@127.0.0.1:5075 SIP/2.0");
    EXPECT_EQ(HeaderValue(bye, "Call-ID"), callId);
}

// A proxy forked our INVITE: one phone rang, another answered. The call is the answering
// phone's: its tag, its contact.
TEST_F(DialogOnTheWire, TheAnswerOfAnotherForkThanTheRingingOneMakesTheDialog)
{
    FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
    FInvite = FPeer.ReceiveSip();
    Deliver(TEngineFixture::Answer(FInvite, "180 Ringing", "r1", "Contact: <sip:bob@127.0.0.1:5062>\r\n"));
    ASSERT_EQ(FCall->GetState(), csRinging);
    Deliver(TEngineFixture::Answer(FInvite, "200 OK", "a2", "Contact: <sip:bob@127.0.0.1:5064>\r\n", Sdp(40000)));
    const std::string ack = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(ack), "ACK sip:bob@127.0.0.1:5064 SIP/2.0");
    EXPECT_EQ(ParameterValue(HeaderValue(ack, "To"), "tag"), "a2");
    EXPECT_EQ(FCall->GetState(), csEstablished);
    EXPECT_EQ(FCall->GetRemoteTag(), "a2");

    FEngine->HangUp(FCall);
    const std::string bye = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(bye), "BYE sip:bob@127.0.0.1:5064 SIP/2.0");
    EXPECT_EQ(ParameterValue(HeaderValue(bye, "To"), "tag"), "a2");
}
