// A third party at another loopback address that knows a call's Call-ID and nothing else (no
// tags, no branch) tries to end, move, answer or take over the call, or to have our
// credentials sent for it. None of it may work: the call goes on with the real peer, the host
// hears of nothing, and what we send back never goes beyond an answer to the third party
// itself, no larger than what it sent.
#include "ScriptedPeer.h"
#include "tests/StatePrinters.h"

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

namespace {

class Hostile : public TEngineFixture {
public:
    // An outgoing call, answered by the peer (the account's server), media to 127.0.0.1:40000.
    void Establish()
    {
        FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
        FInvite = FPeer.ReceiveSip();
        Deliver(Answer(FInvite, "200 OK", "b1", "Contact: <sip:bob@127.0.0.1:" + std::to_string(FPeer.Port()) + ">\r\n",
                       Sdp(40000)));
        FPeer.ReceiveSip(); // ACK
        ASSERT_EQ(FCall->GetState(), csEstablished);
    }
    // An outgoing call that rings.
    void Ringing()
    {
        FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
        FInvite = FPeer.ReceiveSip();
        Deliver(Answer(FInvite, "180 Ringing", "b1"));
        ASSERT_EQ(FCall->GetState(), csRinging);
    }
    // Sends Text from the third party and waits until the engine has handled it.
    void FromThird(const std::string& text)
    {
        const int logs = FSink->LogCount();
        FThird.SendTo(EnginePort(), text);
        ASSERT_TRUE(FSink->WaitForLogs(logs + 1)) << "not handled: " << FirstLine(text);
    }
    // What the third party can write knowing the Call-ID: its own Via and tags.
    std::string Forged(const std::string& firstLine, const std::string& cseq, const std::string& extra = "",
                       const std::string& body = "")
    {
        return firstLine + "\r\nVia: SIP/2.0/UDP 127.0.0.2:" + std::to_string(FThird.Port()) +
               ";branch=z9hG4bKevil\r\nFrom: <sip:bob@127.0.0.1>;tag=evil\r\nTo: <sip:alice@127.0.0.1>;tag=evil2\r\n"
               "Call-ID: " + FCall->GetCallId() + "\r\nCSeq: " + cseq + "\r\nMax-Forwards: 70\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::string Request(const std::string& method, const std::string& extra = "", const std::string& body = "")
    {
        return Forged(method + " sip:alice@127.0.0.1:" + std::to_string(EnginePort()) + " SIP/2.0", "77 " + method,
                      extra, body);
    }
    std::string InviteCSeq() { return HeaderValue(FInvite, "CSeq"); }

    TScriptedPeer FThird{"127.0.0.2"};
    ISipCallPtr FCall;
    std::string FInvite;
};

TEST_F(Hostile, MessagesWithOnlyTheCallIdLeaveAnEstablishedCallAlone)
{
    struct TCase {
        const char* Name;
        std::function<std::string(Hostile&)> Text;
        const char* Answer; // the third party's answer's status line; empty: none
    };
    const TCase cases[] = {
        {"200 to a CANCEL", [](Hostile& t) { return t.Forged("SIP/2.0 200 OK", t.InviteCSeq().substr(0, t.InviteCSeq().find(' ')) + " CANCEL"); }, ""},
        {"100 to a BYE", [](Hostile& t) { return t.Forged("SIP/2.0 100 Trying", "2 BYE"); }, ""},
        {"200 to a BYE", [](Hostile& t) { return t.Forged("SIP/2.0 200 OK", "2 BYE"); }, ""},
        {"re-INVITE to another address",
         [](Hostile& t) { return t.Request("INVITE", "Content-Type: application/sdp\r\n", Sdp(50000, "127.0.0.2")); },
         "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"BYE with wrong tags", [](Hostile& t) { return t.Request("BYE"); }, "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"CANCEL", [](Hostile& t) { return t.Request("CANCEL"); }, "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"INFO digit",
         [](Hostile& t) { return t.Request("INFO", "Content-Type: application/dtmf-relay\r\n", "Signal= 5\r\nDuration= 160\r\n"); },
         "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"NOTIFY", [](Hostile& t) { return t.Request("NOTIFY", "Event: refer\r\nContent-Type: message/sipfrag\r\n", "SIP/2.0 200 OK\r\n"); },
         "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"REFER", [](Hostile& t) { return t.Request("REFER", "Refer-To: <sip:evil@127.0.0.2>\r\n"); },
         "SIP/2.0 481 Call/Transaction Does Not Exist"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Establish();
        const auto events = FSink->Events();
        const std::string text = c.Text(*this);
        FromThird(text);
        EXPECT_EQ(FCall->GetState(), csEstablished);
        EXPECT_EQ(FCall->GetRemoteRtpAddress(), "127.0.0.1");
        EXPECT_EQ(FCall->GetRemoteRtpPort(), 40000);
        EXPECT_EQ(FCall->GetReceivedDtmf(), "");
        EXPECT_EQ(FSink->Events(), events);
        const std::vector<std::string> toThird = FThird.Drain();
        if (*c.Answer) {
            ASSERT_EQ(toThird.size(), 1u);
            EXPECT_EQ(FirstLine(toThird[0]), c.Answer);
            EXPECT_LE(toThird[0].size(), text.size());
        } else {
            EXPECT_TRUE(toThird.empty());
        }
        EXPECT_TRUE(FPeer.Drain().empty()); // the real peer is not disturbed either
        FEngine->HangUp(FCall);
        Deliver(Answer(FPeer.ReceiveSip(), "200 OK", "b1"));
        ASSERT_TRUE(WaitUntil([&] { return FEngine->Calls().empty(); }));
    }
}

TEST_F(Hostile, AnswersWithAWrongBranchDoNotAnswerOrEndARingingCall)
{
    Ringing();
    for (const char* status : {"200 OK", "401 Unauthorized", "486 Busy Here"}) {
        SCOPED_TRACE(status);
        std::string forged = Answer(FInvite, status, "evil", "WWW-Authenticate: Digest realm=\"x\", nonce=\"n\"\r\n",
                                    std::string(status) == "200 OK" ? Sdp(50000, "127.0.0.2") : "");
        const size_t branch = forged.find("branch=") + 7;
        forged.replace(branch, forged.find_first_of(";\r", branch) - branch, "z9hG4bKguess");
        FromThird(forged);
        EXPECT_EQ(FCall->GetState(), csRinging);
        EXPECT_NE(FCall->GetRemoteRtpAddress(), "127.0.0.2");
        EXPECT_TRUE(FPeer.Drain().empty()); // no ACK, no INVITE with credentials
        EXPECT_TRUE(FThird.Drain().empty());
    }
    // The real answer still sets the call up.
    Deliver(Answer(FInvite, "200 OK", "b1", "", Sdp(40000)));
    EXPECT_EQ(FCall->GetState(), csEstablished);
}

TEST_F(Hostile, AChallengeToNoMessageOfOursSendsNoCredentials)
{
    FEngine->SendMessage(FAccount, "bob", "hello");
    const std::string message = FPeer.ReceiveSip();
    // Another Call-ID, the attacker's Via and route, and a recipient of its choosing.
    std::string forged = Answer(message, "401 Unauthorized", "x",
                                "WWW-Authenticate: Digest realm=\"example\", nonce=\"n\"\r\n"
                                "Record-Route: <sip:127.0.0.2:" + std::to_string(FThird.Port()) + ";lr>\r\n");
    const std::string callId = HeaderValue(message, "Call-ID");
    forged.replace(forged.find(callId), callId.size(), "other-call");
    FromThird(forged);
    EXPECT_TRUE(FPeer.Drain().empty());
    EXPECT_TRUE(FThird.Drain().empty());
    // The server's own challenge is answered, once, with a new branch.
    Deliver(Answer(message, "401 Unauthorized", "x", "WWW-Authenticate: Digest realm=\"example\", nonce=\"n\"\r\n"));
    const std::string resent = FPeer.ReceiveSip();
    EXPECT_NE(resent.find("Authorization: Digest"), std::string::npos);
    EXPECT_NE(ParameterValue(HeaderLine(resent, "Via"), "branch"), ParameterValue(HeaderLine(message, "Via"), "branch"));
    EXPECT_EQ(resent.find("Record-Route"), std::string::npos);
}

TEST_F(Hostile, UnknownDialogsGetA481WithoutRoutesNoLargerThanTheRequest)
{
    // A BYE padded with routes, whose Via names the peer: the answer goes to the sender only.
    std::string routes;
    for (int i = 0; i < 40; ++i)
        routes += "Record-Route: <sip:proxy" + std::to_string(i) + ".example.com;lr;padding=aaaaaaaaaaaaaaaa>\r\n";
    const std::string bye = "BYE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                            std::to_string(FPeer.Port()) + ";rport;branch=z9hG4bKbig\r\n"
                            "From: <sip:x@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>;tag=2\r\n"
                            "Call-ID: nobody\r\nCSeq: 5 BYE\r\nMax-Forwards: 70\r\n" + routes + "Content-Length: 0\r\n\r\n";
    const int logs = FSink->LogCount();
    FThird.SendTo(EnginePort(), bye);
    ASSERT_TRUE(FSink->WaitForLogs(logs + 1));
    const std::string answer = FThird.ReceiveSip();
    EXPECT_EQ(FirstLine(answer), "SIP/2.0 481 Call/Transaction Does Not Exist");
    EXPECT_EQ(answer.find("Record-Route"), std::string::npos);
    EXPECT_LE(answer.size(), bye.size());
    // The sender asked to be answered at its port: the Via says where it was seen.
    EXPECT_EQ(HeaderValue(answer, "Via"), "SIP/2.0/UDP 127.0.0.1:" + std::to_string(FPeer.Port()) + ";rport=" +
                                              std::to_string(FThird.Port()) + ";received=127.0.0.2;branch=z9hG4bKbig");
    EXPECT_TRUE(FPeer.Drain().empty());
}

TEST_F(Hostile, ServerOnlyAccountsRefuseStrangersWith403)
{
    FAccount->SetServerOnly(true);
    const std::string invite = "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:" +
                               std::to_string(FThird.Port()) + ";branch=z9hG4bKs1\r\n"
                               "From: <sip:x@127.0.0.2>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: stranger\r\n"
                               "CSeq: 1 INVITE\r\nMax-Forwards: 70\r\nContact: <sip:x@127.0.0.2>\r\n"
                               "Content-Type: application/sdp\r\nContent-Length: " +
                               std::to_string(Sdp(41000).size()) + "\r\n\r\n" + Sdp(41000);
    const int logs = FSink->LogCount();
    FThird.SendTo(EnginePort(), invite);
    ASSERT_TRUE(FSink->WaitForLogs(logs + 1));
    EXPECT_EQ(FirstLine(FThird.ReceiveSip()), "SIP/2.0 403 Forbidden");
    EXPECT_TRUE(FEngine->Calls().empty());
    EXPECT_TRUE(FSink->Events().empty());
    // The same INVITE from the server rings.
    std::string fromServer = invite;
    fromServer.replace(fromServer.find("Call-ID: stranger"), 17, "Call-ID: friend");
    Deliver(fromServer);
    EXPECT_TRUE(FSink->WaitFor("Invite"));
}

// What a peer asks that we do not do still gets a final answer, so that it stops asking.
TEST_F(Hostile, UnsupportedMethodsAndExtensionsAreAnswered)
{
    struct TCase {
        const char* Method;
        const char* Extra;
        const char* Status;
    };
    int n = 0;
    for (const TCase& c : {TCase{"SUBSCRIBE", "", "SIP/2.0 405 Method Not Allowed"},
                           TCase{"PRACK", "", "SIP/2.0 405 Method Not Allowed"},
                           TCase{"FROBNICATE", "", "SIP/2.0 501 Not Implemented"},
                           TCase{"OPTIONS", "Require: 100rel\r\n", "SIP/2.0 420 Bad Extension"},
                           TCase{"UPDATE", "", "SIP/2.0 481 Call/Transaction Does Not Exist"}}) {
        SCOPED_TRACE(c.Method);
        const std::string request = std::string(c.Method) + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                    std::to_string(FPeer.Port()) + ";branch=z9hG4bKu" + std::to_string(++n) +
                                    "\r\nFrom: <sip:bob@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: u" +
                                    std::to_string(n) + "\r\nCSeq: 1 " + c.Method + "\r\nMax-Forwards: 70\r\n"
                                    "Contact: <sip:bob@127.0.0.1>\r\nUser-Agent: a phone of some kind\r\n" + c.Extra +
                                    "Content-Length: 0\r\n\r\n";
        Deliver(request);
        const std::string answer = FPeer.ReceiveSip();
        EXPECT_EQ(FirstLine(answer), c.Status);
        if (std::string(c.Status).find("40") != std::string::npos && std::string(c.Status).find("405") != std::string::npos)
            EXPECT_EQ(HeaderLine(answer, "Allow") + "\r\n", kAllowLine);
        if (std::string(c.Status).find("420") != std::string::npos)
            EXPECT_EQ(HeaderValue(answer, "Unsupported"), "100rel");
    }
}

} // namespace
