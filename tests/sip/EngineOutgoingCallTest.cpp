#include "ScriptedPeer.h"

#include "media/IAudioCodec.h"
#include "sip/CallRequests.h"
#include "base/SipError.h"

using namespace talvo;
using namespace talvo::test;

namespace {

const std::string kBobContact = "Contact: <sip:bob@127.0.0.1:5062>\r\n";
const std::string kProxyChallenge = "Proxy-Authenticate: Digest realm=\"example\", nonce=\"n1\"\r\n";

class OutgoingCall : public TEngineFixture {
protected:
    ISipCallPtr Dial(const std::string& number = "bob")
    {
        FCall = FEngine->MakeCall(FAccount, number, -1, -1);
        FInvite = FPeer.ReceiveSip();
        return FCall;
    }
    // The call answered with SDP, and the ACK read.
    void Establish()
    {
        Dial();
        Deliver(Answer(FInvite, "200 OK", "b1", kBobContact, Sdp(40000)));
        FAck = FPeer.ReceiveSip();
        ASSERT_EQ(FCall->GetState(), 4);
    }
    bool Listed() { return !FEngine->Calls().empty() && FEngine->Calls().front() == FCall; }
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

TEST_F(OutgoingCall, InviteIsTheBuiltOfferAndTheRemoteUriFollowsTheNumber)
{
    struct TCase {
        const char* Number;
        const char* RemoteUri;
    };
    for (const TCase& c : {TCase{"bob", "sip:bob@127.0.0.1"}, TCase{"bob@127.0.0.1:5070", "sip:bob@127.0.0.1:5070"}}) {
        Dial(c.Number);
        EXPECT_EQ(FCall->GetRemoteUri(), c.RemoteUri);
        EXPECT_EQ(FCall->GetLocalUri(), "sip:alice@127.0.0.1");
        EXPECT_EQ(FCall->GetState(), 1);
        EXPECT_FALSE(FCall->GetIncoming());
        EXPECT_EQ(FirstLine(FInvite), std::string("INVITE ") + c.RemoteUri + " SIP/2.0");
        EXPECT_EQ(FInvite, BuildInvite(*FCall, FEngine->GetCodecList()));
    }
    EXPECT_EQ(FEngine->Calls().size(), 2u);
}

TEST_F(OutgoingCall, NumbersThatWouldWriteHeadersAreRefused)
{
    for (const char* number : {"bob\r\nX-Evil: 1", "bob>;x", "<bob"})
        EXPECT_THROW(FEngine->MakeCall(FAccount, number, -1, -1), ESipError);
    EXPECT_TRUE(FEngine->Calls().empty());
    EXPECT_TRUE(FPeer.Drain().empty());
}

TEST_F(OutgoingCall, RingingThenAnswered)
{
    Dial();
    Deliver(Answer(FInvite, "100 Trying", ""));
    EXPECT_EQ(FCall->GetState(), 1);
    Deliver(Answer(FInvite, "180 Ringing", "b1", kBobContact));
    EXPECT_EQ(FCall->GetState(), 3);
    EXPECT_FALSE(FCall->GetMediaActive()); // no SDP, no early media
    EXPECT_EQ(FCall->GetRemoteTag(), "b1");

    const std::string ok = Answer(FInvite, "200 OK", "b1", kBobContact, Sdp(40000, "127.0.0.1", "8 0"));
    Deliver(ok);
    EXPECT_EQ(FCall->GetState(), 4);
    EXPECT_TRUE(FCall->GetMediaActive());
    EXPECT_EQ(FCall->GetRemoteRtpPort(), 40000);
    EXPECT_EQ(FCall->GetRemoteRtpAddress(), "127.0.0.1");
    ASSERT_NE(FCall->GetCodec(), nullptr);
    EXPECT_EQ(FCall->GetCodec()->GetPayloadType(), 0); // our order decides
    EXPECT_EQ(FPeer.ReceiveSip(), BuildAck(*FCall, TSipMessage(ok)));
    EXPECT_EQ(FSink->Events(), (std::vector<std::string>{"Ringback", "Attach", "InviteOk"}));
}

TEST_F(OutgoingCall, EarlyMediaStartsOnSessionProgressAndIsNotRestartedByTheAnswer)
{
    Dial();
    Deliver(Answer(FInvite, "183 Session Progress", "b1", kBobContact, Sdp(40000)));
    EXPECT_EQ(FCall->GetState(), 3);
    EXPECT_TRUE(FCall->GetMediaActive());
    Deliver(Answer(FInvite, "200 OK", "b1", kBobContact, Sdp(40000)));
    EXPECT_EQ(FSink->Events(), (std::vector<std::string>{"Attach", "InviteOk"}));
}

TEST_F(OutgoingCall, ChallengeIsAnsweredOnceWithCredentials)
{
    Dial();
    const std::string firstCSeq = HeaderValue(FInvite, "CSeq");
    const std::string firstVia = HeaderValue(FInvite, "Via");
    Deliver(Answer(FInvite, "407 Proxy Authentication Required", "p1", kProxyChallenge));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1 SIP/2.0");
    const std::string second = FPeer.ReceiveSip();
    EXPECT_EQ(FCall->GetState(), 2);
    EXPECT_EQ(FirstLine(second), "INVITE sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_NE(HeaderValue(second, "CSeq"), firstCSeq);
    EXPECT_NE(HeaderValue(second, "Via"), firstVia);
    EXPECT_NE(second.find("Authorization: Digest"), std::string::npos);

    Deliver(Answer(second, "200 OK", "b1", kBobContact, Sdp(40000)));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1:5062 SIP/2.0");
    EXPECT_EQ(FCall->GetState(), 4);
    EXPECT_EQ(FSink->Count("InviteOk"), 1);
    EXPECT_TRUE(FPeer.Drain().empty());
}

TEST_F(OutgoingCall, RepeatedOkIsAcknowledgedAndReportedEachTime)
{
    Establish();
    Deliver(Answer(FInvite, "200 OK", "b1", kBobContact, Sdp(40000)));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1:5062 SIP/2.0");
    EXPECT_EQ(FSink->Count("InviteOk"), 2);
    EXPECT_EQ(FSink->Count("Attach"), 1);
}

struct TFailureCase {
    const char* Name;
    std::vector<std::string> Statuses; // answered in turn to the latest INVITE
    int Acks;
    const char* FailureCode;
};

class OutgoingCallFailure : public OutgoingCall, public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(OutgoingCallFailure, EndsTheCall)
{
    const TFailureCase& c = GetParam();
    Dial();
    std::string invite = FInvite;
    int acks = 0;
    for (const std::string& status : c.Statuses) {
        const std::string extra = status.starts_with("407") ? kProxyChallenge : std::string();
        Deliver(Answer(invite, status, "b1", extra));
        for (const std::string& d : FPeer.Drain()) {
            if (d.starts_with("ACK "))
                ++acks;
            else if (d.starts_with("INVITE "))
                invite = d;
        }
    }
    EXPECT_EQ(acks, c.Acks);
    EXPECT_EQ(FCall->GetState(), 0);
    EXPECT_EQ(FCall->GetFailureCode(), c.FailureCode);
    EXPECT_FALSE(Listed());
    EXPECT_EQ(FSink->Count("Bye"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutgoingCallFailure,
                         ::testing::Values(TFailureCase{"Busy", {"486 Busy Here"}, 1, "486"},
                                           TFailureCase{"Redirected", {"302 Moved Temporarily"}, 1, "302"},
                                           TFailureCase{"Declined", {"603 Decline"}, 1, "603"},
                                           TFailureCase{"Forbidden", {"403 Forbidden"}, 2, "403"},
                                           TFailureCase{"SecondChallenge",
                                                        {"407 Proxy Authentication Required",
                                                         "407 Proxy Authentication Required"},
                                                        3, "407"}),
                         [](const ::testing::TestParamInfo<TFailureCase>& info) { return std::string(info.param.Name); });

TEST_F(OutgoingCall, FailureToAReInviteOfAnEstablishedCallIsOnlyAcknowledged)
{
    Establish();
    Deliver(Answer(FInvite, "488 Not Acceptable Here", "b1"));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_EQ(FCall->GetState(), 4);
    EXPECT_TRUE(Listed());
}

// ---- Hanging up ----

TEST_F(OutgoingCall, HangingUpARingingCallCancelsItAndTheCallStaysListed)
{
    Dial();
    Deliver(Answer(FInvite, "183 Session Progress", "b1", kBobContact, Sdp(40000)));
    FEngine->HangUp(FCall);
    const std::string cancel = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(cancel), "CANCEL sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_EQ(HeaderValue(cancel, "Call-ID"), FCall->GetCallId());
    EXPECT_FALSE(FCall->GetMediaActive());
    EXPECT_EQ(FCall->GetState(), 3);

    Deliver(Answer(cancel, "200 OK", "b1"));
    EXPECT_EQ(FCall->GetState(), 0);
    EXPECT_TRUE(Listed());
    Deliver(Answer(FInvite, "487 Request Terminated", "b1"));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_TRUE(FPeer.Drain().empty());
    EXPECT_EQ(FSink->Events(), (std::vector<std::string>{"Attach", "Detach", "Bye"}));
}

TEST_F(OutgoingCall, HangingUpAnEstablishedCallSendsByeAndEndsOnItsAnswer)
{
    Establish();
    FEngine->HangUp(FCall);
    const std::string bye = FPeer.ReceiveSip();
    EXPECT_EQ(bye, BuildBye(*FCall));
    EXPECT_EQ(FirstLine(bye), "BYE sip:bob@127.0.0.1:5062 SIP/2.0");
    EXPECT_EQ(FCall->GetState(), 4); // until the answer
    EXPECT_TRUE(Listed());

    Deliver(Answer(bye, "200 OK", "b1"));
    EXPECT_EQ(FCall->GetState(), 0);
    EXPECT_EQ(FCall->GetFailureCode(), "200");
    EXPECT_FALSE(Listed());
    EXPECT_FALSE(FCall->GetMediaActive());
    EXPECT_EQ(FSink->Events(), (std::vector<std::string>{"Attach", "InviteOk", "Bye", "Detach"}));
}

// ---- Hold and resume ----

TEST_F(OutgoingCall, HoldAndResumeSendReInvitesOneSdpVersionApart)
{
    Establish();
    FEngine->HoldCall(FCall);
    const std::string hold = FPeer.ReceiveSip();
    EXPECT_EQ(FCall->GetState(), 7);
    EXPECT_TRUE(FCall->GetOnHold());
    Deliver(Answer(hold, "200 OK", "b1", kBobContact, Sdp(40000)));
    FPeer.ReceiveSip(); // ACK
    EXPECT_EQ(FCall->GetState(), 7);

    FEngine->ResumeCall(FCall);
    const std::string resume = FPeer.ReceiveSip();
    EXPECT_EQ(FCall->GetState(), 4);
    EXPECT_FALSE(FCall->GetOnHold());

    for (const std::string* invite : {&hold, &resume}) {
        EXPECT_EQ(FirstLine(*invite), "INVITE sip:bob@127.0.0.1 SIP/2.0");
        EXPECT_NE(invite->find("To: <sip:bob@127.0.0.1>;tag=b1"), std::string::npos);
    }
    EXPECT_NE(hold.find("a=sendonly"), std::string::npos);
    EXPECT_NE(hold.find("c=IN IP4 0.0.0.0"), std::string::npos);
    EXPECT_NE(resume.find("a=sendrecv"), std::string::npos);
    const auto version = [](const std::string& text) {
        const std::string o = text.substr(text.find("o=- "));
        return std::stoi(o.substr(o.find(' ', 4) + 1));
    };
    EXPECT_EQ(version(resume), version(hold) + 1);
    EXPECT_NE(HeaderValue(hold, "CSeq"), HeaderValue(resume, "CSeq"));
}

// ---- Transfer ----

TEST_F(OutgoingCall, TransferByReferCompletesOnNotify)
{
    Establish();
    FEngine->TransferCall(FCall, "carol");
    const std::string refer = FPeer.ReceiveSip();
    EXPECT_EQ(refer, BuildRefer(*FCall, "carol"));
    EXPECT_EQ(HeaderValue(refer, "Refer-To"), "<sip:carol@127.0.0.1>");
    EXPECT_EQ(FCall->GetState(), 8);

    Deliver(Answer(refer, "202 Accepted", "b1"));
    EXPECT_EQ(FCall->GetState(), 8);
    EXPECT_TRUE(FPeer.Drain().empty());

    const std::string notify = "NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                               std::to_string(FPeer.Port()) + ";branch=z9hG4bKn1\r\nFrom: <sip:bob@127.0.0.1>;tag=b1\r\n"
                               "To: <sip:alice@127.0.0.1>;tag=" + FCall->GetLocalTag() + "\r\nCall-ID: " +
                               FCall->GetCallId() + "\r\nCSeq: 7 NOTIFY\r\nEvent: refer\r\nContent-Length: 0\r\n\r\n";
    Deliver(notify);
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 200 OK");
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "BYE sip:bob@127.0.0.1:5062 SIP/2.0");
    EXPECT_EQ(FCall->GetState(), 0);
    EXPECT_FALSE(Listed());
    EXPECT_EQ(FSink->Count("Bye"), 1);
}

TEST_F(OutgoingCall, ReferChallengeIsRetriedOnceThenTheTransferIsAbandoned)
{
    Establish();
    FEngine->TransferCall(FCall, "carol");
    const std::string refer = FPeer.ReceiveSip();
    Deliver(Answer(refer, "407 Proxy Authentication Required", "b1", kProxyChallenge));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1 SIP/2.0");
    const std::string retry = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(retry), "REFER sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_NE(retry.find("Authorization: Digest"), std::string::npos);
    EXPECT_EQ(FCall->GetState(), 9);

    Deliver(Answer(retry, "407 Proxy Authentication Required", "b1", kProxyChallenge));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_TRUE(FPeer.Drain().empty());
    EXPECT_EQ(FCall->GetState(), 4);
    EXPECT_TRUE(Listed());
}

TEST_F(OutgoingCall, DtmfAsInfoCarriesTheDigitWithAFreshCSeq)
{
    Establish();
    const int before = FCall->GetLocalCSeq();
    FEngine->SendInfoDtmf(FCall, "5");
    const std::string info = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(info), "INFO sip:bob@127.0.0.1:5062 SIP/2.0");
    EXPECT_GT(FCall->GetLocalCSeq(), before);
    EXPECT_EQ(HeaderValue(info, "CSeq"), std::to_string(FCall->GetLocalCSeq()) + " INFO");
    EXPECT_NE(info.find("Signal= 5\r\nDuration= 160\r\n"), std::string::npos);
}

// ---- Inactive engine ----

TEST(OutgoingCallInactive, SendsNothingAndRaisesWhereARequestIsNeeded)
{
    TScriptedPeer peer;
    TSipEngine engine(0);
    const ISipAccountPtr account = engine.AddAccount("", "127.0.0.1:" + std::to_string(peer.Port()), "a", "p", "");
    const ISipCallPtr call = engine.MakeCall(account, "bob", -1, -1);
    EXPECT_EQ(call->GetState(), 1);
    engine.HangUp(call); // sends nothing, raises nothing
    try {
        engine.HoldCall(call);
        ADD_FAILURE() << "no error";
    } catch (const ESipError& e) {
        EXPECT_STREQ(e.what(), "not active");
    }
    EXPECT_EQ(call->GetState(), 7); // changed before the re-INVITE failed
    EXPECT_THROW(engine.ResumeCall(call), ESipError);
    EXPECT_THROW(engine.TransferCall(call, "carol"), ESipError);
    EXPECT_FALSE(peer.Receive(100).has_value());
}

} // namespace
