// Being transferred: the far end of an established call sends a REFER; the engine accepts it,
// calls the address it names, tells the far end how that call goes in NOTIFYs within the
// REFER's dialog, and ends the old call once the new one is answered. Also the host's side of
// a transfer we asked for: the progress the far end reports.
#include "ScriptedPeer.h"
#include "tests/StatePrinters.h"

#include <algorithm>
#include <functional>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

namespace {

const std::string kBobContactUri = "sip:bob@127.0.0.1:5062";

class Transferee : public TEngineFixture {
protected:
    std::string RecordRoute() { return "<sip:127.0.0.1:" + std::to_string(FPeer.Port()) + ";lr>"; }

    // An outgoing call to Bob, answered through the proxy (the peer), which recorded its route.
    void Establish()
    {
        FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
        const std::string invite = FPeer.ReceiveSip();
        Deliver(Answer(invite, "200 OK", "b1",
                       "Record-Route: " + RecordRoute() + "\r\nContact: <" + kBobContactUri + ">\r\n", Sdp(40000)));
        FPeer.ReceiveSip(); // ACK
        ASSERT_EQ(FCall->GetState(), csEstablished);
    }

    // A request from Bob within the call's dialog.
    std::string InDialog(const std::string& method, int cseq, const std::string& extra = "",
                         const std::string& contentType = "", const std::string& body = "")
    {
        return InDialogOf(FCall, method, cseq, extra, contentType, body);
    }

    std::string Refer(int cseq, const std::string& referTo)
    {
        return InDialog("REFER", cseq, "Refer-To: " + referTo + "\r\nReferred-By: <sip:bob@127.0.0.1>\r\n");
    }

    // A NOTIFY of the subscription REFER number ReferCSeq made: within the old call's dialog,
    // along its route, with Fragment as its sipfrag body. Its CSeq number.
    int CheckNotify(const std::string& notify, int referCSeq, const std::string& state, const std::string& fragment)
    {
        EXPECT_EQ(FirstLine(notify), "NOTIFY " + kBobContactUri + " SIP/2.0") << notify;
        EXPECT_EQ(HeaderValue(notify, "Route"), RecordRoute());
        EXPECT_EQ(HeaderValue(notify, "From"), "<sip:alice@127.0.0.1>;tag=" + FCall->GetLocalTag());
        EXPECT_EQ(HeaderValue(notify, "To"), "<sip:bob@127.0.0.1>;tag=b1");
        EXPECT_EQ(HeaderValue(notify, "Call-ID"), FCall->GetCallId());
        EXPECT_TRUE(IsBranchForm(ParameterValue(HeaderValue(notify, "Via"), "branch"))) << HeaderValue(notify, "Via");
        EXPECT_FALSE(HeaderValue(notify, "Contact").empty());
        EXPECT_EQ(HeaderValue(notify, "Event"), "refer;id=" + std::to_string(referCSeq));
        EXPECT_EQ(HeaderValue(notify, "Subscription-State"), state);
        EXPECT_EQ(HeaderValue(notify, "Content-Type"), "message/sipfrag;version=2.0");
        const std::string body = fragment + "\r\n";
        EXPECT_EQ(notify.substr(notify.find("\r\n\r\n") + 4), body);
        EXPECT_EQ(HeaderValue(notify, "Content-Length"), std::to_string(body.size()));
        const std::string cseq = HeaderValue(notify, "CSeq");
        EXPECT_TRUE(cseq.ends_with(" NOTIFY")) << cseq;
        return std::atoi(cseq.c_str());
    }

    // The call the engine placed for the transfer.
    ISipCallPtr NewCall()
    {
        for (const ISipCallPtr& call : FEngine->Calls())
            if (call != FCall)
                return call;
        return nullptr;
    }

    ISipCallPtr FCall;
};

} // namespace

TEST_F(Transferee, AcceptedReferCallsTheTargetReportsItsProgressAndEndsTheOldCallOnceAnswered)
{
    Establish();
    const std::string peer = std::to_string(FPeer.Port());
    Deliver(Refer(10, "<sip:carol@127.0.0.1:" + peer + ";transport=udp>"));
    const std::string accepted = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(accepted), "SIP/2.0 202 Accepted");
    EXPECT_EQ(HeaderValue(accepted, "CSeq"), "10 REFER");
    const int trying = CheckNotify(FPeer.ReceiveSip(), 10, "active;expires=120", "SIP/2.0 100 Trying");

    // Carol is a number of our own domain (given at the port we reach it on): called as any
    // number is, in a call of its own, through the server.
    const std::string invite = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(invite), "INVITE sip:carol@127.0.0.1 SIP/2.0");
    EXPECT_NE(HeaderValue(invite, "Call-ID"), FCall->GetCallId());
    ASSERT_TRUE(FSink->WaitFor("BeingTransferred"));
    const ISipCallPtr carol = NewCall();
    ASSERT_NE(carol, nullptr);
    EXPECT_EQ(carol->GetRemoteNumber(), "carol");
    EXPECT_EQ(carol->GetAccount(), FAccount);

    // One transfer at a time.
    Deliver(Refer(11, "<sip:dave@127.0.0.1>"));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 491 Request Pending");

    Deliver(Answer(invite, "180 Ringing", "c1"));
    const int ringing = CheckNotify(FPeer.ReceiveSip(), 10, "active;expires=120", "SIP/2.0 180 Ringing");
    Deliver(Answer(invite, "183 Session Progress", "c1")); // still ringing: nothing new to tell
    Deliver(Answer(invite, "200 OK", "c1", "Contact: <sip:carol@127.0.0.1:5064>\r\n", Sdp(40002)));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:carol@127.0.0.1:5064 SIP/2.0");
    const int answered = CheckNotify(FPeer.ReceiveSip(), 10, "terminated;reason=noresource", "SIP/2.0 200 OK");

    // The old call ends with a BYE of its own dialog, numbered after the NOTIFYs.
    const std::string bye = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(bye), "BYE " + kBobContactUri + " SIP/2.0");
    EXPECT_EQ(HeaderValue(bye, "Call-ID"), FCall->GetCallId());
    const int byeCSeq = std::atoi(HeaderValue(bye, "CSeq").c_str());
    EXPECT_LT(trying, ringing);
    EXPECT_LT(ringing, answered);
    EXPECT_LT(answered, byeCSeq);
    Deliver(Answer(bye, "200 OK", ""));
    EXPECT_EQ(FCall->GetState(), csIdle);
    EXPECT_EQ(carol->GetState(), csEstablished);
    EXPECT_EQ(FEngine->Calls(), std::vector<ISipCallPtr>{carol});
    EXPECT_TRUE(FPeer.Drain().empty());
}

// However the new call fails (refused, or given up by the host before it was answered), the
// far end hears its final status and the old call goes on.
TEST_F(Transferee, AFailedNewCallIsReportedAndTheOldCallStays)
{
    struct TCase {
        const char* ReferTo;
        const char* RequestLine;
        std::function<void(const std::string& invite, const ISipCallPtr& call)> Fail;
        const char* Fragment;
    };
    const auto refuse = [this](const char* status) {
        return [this, status](const std::string& invite, const ISipCallPtr&) {
            Deliver(Answer(invite, status, "c1"));
            EXPECT_EQ(FirstLine(FPeer.ReceiveSip()).substr(0, 4), "ACK ");
        };
    };
    const TCase cases[] = {
        // Another host: called as written, its port and no parameter kept.
        {"<sip:carol@127.0.0.2:5070;user=phone>", "INVITE sip:carol@127.0.0.2:5070 SIP/2.0", refuse("486 Busy Here"),
         "SIP/2.0 486 Busy Here"},
        {"sip:carol@127.0.0.1", "INVITE sip:carol@127.0.0.1 SIP/2.0", refuse("404 Not Found"), "SIP/2.0 404 Not Found"},
        {"<sip:dave@127.0.0.1>", "INVITE sip:dave@127.0.0.1 SIP/2.0",
         [this](const std::string& invite, const ISipCallPtr& call) {
             Deliver(Answer(invite, "180 Ringing", "c1"));
             FPeer.ReceiveSip(); // NOTIFY 180
             FEngine->HangUp(call);
             const std::string cancel = FPeer.ReceiveSip();
             ASSERT_EQ(FirstLine(cancel).substr(0, 7), "CANCEL ");
             Deliver(Answer(cancel, "200 OK", "c1"));
             Deliver(Answer(invite, "487 Request Terminated", "c1"));
             EXPECT_EQ(FirstLine(FPeer.ReceiveSip()).substr(0, 4), "ACK ");
         },
         "SIP/2.0 487 Request Terminated"},
    };
    Establish();
    int cseq = 20;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.ReferTo);
        Deliver(Refer(++cseq, c.ReferTo));
        EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 202 Accepted");
        CheckNotify(FPeer.ReceiveSip(), cseq, "active;expires=120", "SIP/2.0 100 Trying");
        const std::string invite = FPeer.ReceiveSip();
        EXPECT_EQ(FirstLine(invite), c.RequestLine);
        const ISipCallPtr call = NewCall();
        ASSERT_NE(call, nullptr);
        c.Fail(invite, call);
        CheckNotify(FPeer.ReceiveSip(), cseq, "terminated;reason=noresource", c.Fragment);
        EXPECT_TRUE(FPeer.Drain().empty()); // no BYE
        EXPECT_EQ(FCall->GetState(), csEstablished);
        EXPECT_EQ(call->GetState(), csIdle);
    }
    EXPECT_EQ(FSink->Count("BeingTransferred"), 3);
}

// A REFER that we do not follow is answered with why, and nothing else happens.
TEST_F(Transferee, RefusedRefersChangeNothing)
{
    struct TCase {
        const char* ReferTo;
        bool Accept;
        const char* Status;
    };
    const TCase cases[] = {
        {"<sip:carol@127.0.0.1>", false, "603 Decline"}, // the host does not take transfers
        {"<sip:carol@127.0.0.1?Replaces=abc%40h%3Bto-tag%3D1%3Bfrom-tag%3D2>", true, "603 Decline"},
        {"<tel:+33123456789>", true, "416 Unsupported URI Scheme"},
        {"<sip:127.0.0.1:5070>", true, "400 Bad Request"},
    };
    Establish();
    int cseq = 30;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.ReferTo);
        FEngine->SetAcceptTransfers(c.Accept);
        Deliver(Refer(++cseq, c.ReferTo));
        const std::string answer = FPeer.ReceiveSip();
        EXPECT_EQ(FirstLine(answer), std::string("SIP/2.0 ") + c.Status);
        EXPECT_EQ(HeaderValue(answer, "CSeq"), std::to_string(cseq) + " REFER");
        EXPECT_TRUE(FPeer.Drain().empty()); // no NOTIFY, no INVITE
        EXPECT_EQ(FCall->GetState(), csEstablished);
        EXPECT_EQ(FEngine->Calls().size(), 1u);
    }
    EXPECT_EQ(FSink->Count("BeingTransferred"), 0);
}

// Our own transfer: every status the far end reports of the call it placed reaches the host,
// with its reason phrase.
TEST_F(Transferee, TheProgressOfOurTransferReachesTheHost)
{
    Establish();
    FEngine->TransferCall(FCall, "carol");
    Deliver(Answer(FPeer.ReceiveSip(), "202 Accepted", ""));
    int cseq = 40;
    for (const char* fragment : {"SIP/2.0 100 Trying\r\n", "SIP/2.0 180 Ringing\r\n", "SIP/2.0 486 Busy Here\r\n"}) {
        Deliver(InDialog("NOTIFY", ++cseq, "Event: refer\r\n", "message/sipfrag", fragment));
        EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 200 OK");
    }
    ASSERT_TRUE(FSink->WaitFor("TransferProgress:486:Busy Here"));
    std::vector<std::string> progress;
    for (const std::string& event : FSink->Events())
        if (event.starts_with("TransferProgress:"))
            progress.push_back(event);
    EXPECT_EQ(progress, (std::vector<std::string>{"TransferProgress:100:Trying", "TransferProgress:180:Ringing",
                                                  "TransferProgress:486:Busy Here"}));
    EXPECT_EQ(FCall->GetState(), csEstablished);
}

// ---- A transfer between phones called directly ----

namespace {

// A call placed straight to Bob's phone (the peer), with no server between: a REFER to
// another phone makes us call that phone ourselves, at the address its name stands for.
class DirectTransferee : public TEngineFixture {
protected:
    void SetUp() override
    {
        TEngineFixture::SetUp();
        FAccount->SetDirect(true);
        FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
        const std::string invite = FPeer.ReceiveSip();
        Deliver(Answer(invite, "200 OK", "b1", "Contact: <sip:bob@127.0.0.1:" + std::to_string(FPeer.Port()) + ">\r\n",
                       Sdp(40000)));
        FPeer.ReceiveSip(); // ACK
        ASSERT_EQ(FCall->GetState(), csEstablished);
    }

    bool Logged(const std::string& line)
    {
        return WaitUntil([&] {
            const std::vector<std::string> logs = FSink->Logs();
            return std::find(logs.begin(), logs.end(), line) != logs.end();
        });
    }

    ISipCallPtr FCall;
};

} // namespace

// Carol's phone is named by an address, or by a name that is looked up first (off the
// signalling thread); a name that does not resolve fails the transfer as a refused call does,
// and the old call goes on.
TEST_F(DirectTransferee, TheTargetsNameIsLookedUpAndANameThatDoesNotResolveFailsTheTransfer)
{
    TScriptedPeer carol("127.0.0.2");
    TScriptedPeer carolByName; // 127.0.0.1, which "localhost" stands for
    struct TCase {
        std::string Host;
        TScriptedPeer* Phone; // none: nothing is called
        std::string Final;
    };
    const TCase cases[] = {
        {"127.0.0.2:" + std::to_string(carol.Port()), &carol, "SIP/2.0 486 Busy Here"},
        {"localhost:" + std::to_string(carolByName.Port()), &carolByName, "SIP/2.0 486 Busy Here"},
        {"nonexistent.invalid", nullptr, "SIP/2.0 503 Service Unavailable"},
    };
    int cseq = 50;
    int placed = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Host);
        Deliver(InDialogOf(FCall, "REFER", ++cseq, "Refer-To: <sip:carol@" + c.Host + ">\r\n", "", ""));
        EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 202 Accepted");
        std::string notify = FPeer.ReceiveSip();
        EXPECT_TRUE(notify.ends_with("\r\n\r\nSIP/2.0 100 Trying\r\n")) << notify;
        if (c.Phone) {
            const std::string invite = c.Phone->ReceiveSip();
            EXPECT_EQ(FirstLine(invite), "INVITE sip:carol@" + c.Host + " SIP/2.0");
            ++placed;
            ASSERT_TRUE(FSink->WaitFor("BeingTransferred", placed));
            c.Phone->SendTo(EnginePort(), Answer(invite, "486 Busy Here", "c1"));
            EXPECT_EQ(FirstLine(c.Phone->ReceiveSip()).substr(0, 4), "ACK ");
        } else {
            EXPECT_TRUE(Logged("transfer to carol@" + c.Host + " not placed: cannot resolve " + c.Host));
        }
        notify = FPeer.ReceiveSip();
        EXPECT_EQ(FirstLine(notify), "NOTIFY sip:bob@127.0.0.1:" + std::to_string(FPeer.Port()) + " SIP/2.0");
        EXPECT_EQ(HeaderValue(notify, "Subscription-State"), "terminated;reason=noresource");
        EXPECT_TRUE(notify.ends_with("\r\n\r\n" + c.Final + "\r\n")) << notify;
        EXPECT_EQ(FCall->GetState(), csEstablished);
    }
    EXPECT_TRUE(carol.Drain().empty());
    EXPECT_TRUE(carolByName.Drain().empty());
    EXPECT_EQ(FSink->Count("BeingTransferred"), placed);
    // The call that asked is still there to talk on.
    FEngine->HangUp(FCall);
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "BYE sip:bob@127.0.0.1:" + std::to_string(FPeer.Port()) + " SIP/2.0");
}
