// What standard phones and proxies send and expect, played by a scripted peer: addresses
// without angle brackets, transfer progress as "message/sipfrag", requests inside a dialog
// through a record-routing proxy, dynamic payload numbers, hold by the far end, the answers
// every final response and every unknown dialog needs, and bursts of requests.
#include "ScriptedPeer.h"
#include "tests/StatePrinters.h"
#include "tests/media/RtpTestSupport.h"

#include "media/CodecRegistry.h"
#include "media/IAudioCodec.h"
#include "media/PayloadType.h"
#include "sip/Call.h"

#include <atomic>
#include <chrono>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;
using enum TRegistrationState;

namespace {

// The proxy of these tests is the scripted peer itself: it records its route, and the far
// phone's contact is another address behind it.
const std::string kBobContactUri = "sip:bob@127.0.0.1:5062";

// Each test plays both sides of the engine: it calls FEngine as the host would, then reads the
// resulting messages from FPeer one at a time, in the order they were sent. A message left unread
// is what the next ReceiveSip returns, so the helpers read or drain what they cause before they
// hand back control. Requests inside a dialog are built from FCall, which therefore has to be set
// first.
class PeerInterop : public TEngineFixture {
protected:
    void SetUp() override
    {
        // The host's clock, which a test may move on.
        FOptions.Clock = [this] { return FTestStart + FOffset.load(); };
        // Comes after the clock is stored, so the base set-up finds it in FOptions. The clock
        // reads FOffset through this fixture, which is how a test jumps minutes ahead without
        // sleeping.
        TEngineFixture::SetUp();
    }

    std::string Port() { return std::to_string(EnginePort()); }
    // The lr parameter marks a loose router: a request in the dialog keeps the far contact as its
    // request URI and carries this value in a Route header. Tests compare Route with exactly this
    // text.
    std::string RecordRoute() { return "<sip:127.0.0.1:" + std::to_string(FPeer.Port()) + ";lr>"; }

    // An outgoing call answered through the proxy, which recorded its route.
    void EstablishOutgoing(const std::string& sdp = "")
    {
        // The INVITE is kept in FInvite because some tests answer it again or compare later
        // requests with it.
        FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
        FInvite = FPeer.ReceiveSip();
        // The contact has port 5062 while the dialled address has none, so a test can tell from
        // the request line whether the engine used the contact or the address of the call. The
        // remote tag of the dialog becomes b1.
        Deliver(Answer(FInvite, "200 OK", "b1",
                       "Record-Route: " + RecordRoute() + "\r\nContact: <" + kBobContactUri + ">\r\n",
                       sdp.empty() ? Sdp(40000) : sdp));
        FPeer.ReceiveSip(); // ACK
        ASSERT_EQ(FCall->GetState(), csEstablished);
    }

    // A request from Bob inside the call's dialog (the tags as the dialog has them).
    std::string InDialog(const std::string& method, int cseq, const std::string& extra = "",
                         const std::string& contentType = "", const std::string& body = "")
    {
        // Uses FCall even after the engine has dropped the call, since the fixture still holds it.
        // The caller picks cseq, and SIP wants it to rise from one request of the peer to the
        // next.
        return InDialogOf(FCall, method, cseq, extra, contentType, body);
    }

    // A new call from Bob with the given address lines and SDP.
    std::string Invite(const std::string& callId, const std::string& from, const std::string& to,
                       const std::string& contact, const std::string& sdp)
    {
        // The address arguments are whole header lines without their line end, so a test can vary
        // the header name, the spacing and the brackets. The branch is the same in each INVITE
        // made here, so calls are told apart by their Call-ID. Content-Length is taken from the
        // SDP, whatever its size.
        return "INVITE sip:alice@127.0.0.1:" + Port() + " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(FPeer.Port()) + ";branch=z9hG4bKi1\r\n" +
               from + "\r\n" + to + "\r\n" + contact + "\r\n"
               "Call-ID: " + callId + "\r\n"
               "CSeq: 1 INVITE\r\n"
               "Content-Type: application/sdp\r\n"
               "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }

    // An incoming call answered; the 100, 180 and 200 read.
    ISipCallPtr AnswerIncoming(const std::string& invite)
    {
        // The peer's part and the host's part in one step: the INVITE goes in, the host's sink
        // yields the call, and the host answers it.
        Deliver(invite);
        const ISipCallPtr call = FSink->LastInvite();
        // The ASSERT macros need a function that returns void, so a missing call is handed back as
        // null and the test asserts on it.
        if (!call)
            return nullptr;
        FEngine->AnswerCall(call);
        // Takes the provisional answers and the 200 off the queue, so the next message a test
        // reads is one it caused itself.
        FPeer.Drain();
        return call;
    }

    // The payload list goes into the m= line as given, and its order is the peer's order of
    // preference. Each attribute line passed in must bring its own line end. No direction line is
    // added, which in SDP means sendrecv.
    static std::string SdpWith(const std::string& payloads, const std::string& lines)
    {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 41000 RTP/AVP " +
               payloads + "\r\n" + lines;
    }

    // The call that InDialog speaks for, set by EstablishOutgoing or by the test itself.
    ISipCallPtr FCall;
    // The first INVITE of that call as the peer received it; answering it a second time plays
    // another branch of a forked call.
    std::string FInvite;
    // Moved by the test, read by the engine's timer thread too.
    std::atomic<std::chrono::seconds> FOffset{std::chrono::seconds(0)};
};

// ---- Addresses ----

// Every form a valid peer may write its addresses in; whatever the form, the call can be
// hung up from our side with a BYE the peer accepts.
TEST_F(PeerInterop, AddressesWithOrWithoutAngleBracketsMakeAWellFormedBye)
{
    // Whole header lines, since the header name and the space after the colon are part of what
    // varies.
    struct TCase {
        const char* From;
        const char* To;
        const char* Contact;
    };
    // Without brackets, what follows a semicolon belongs to the header and not to the URI, so
    // ;tag=b1 and ;expires=60 must not end up in the address. The rows also cover a display name,
    // the compact names f, t and m, a trailing space after the To address, and no space or several
    // after the colon.
    const TCase cases[] = {
        {"From: \"Bob\" <sip:bob@127.0.0.1>;tag=b1", "To: <sip:alice@127.0.0.1>", "Contact: <sip:bob@127.0.0.1:5062>"},
        {"From: sip:bob@127.0.0.1;tag=b1", "To: sip:alice@127.0.0.1", "Contact: sip:bob@127.0.0.1:5062"},
        {"f: sip:bob@127.0.0.1;tag=b1", "t: sip:alice@127.0.0.1", "m: sip:bob@127.0.0.1:5062;expires=60"},
        {"From: <sip:bob@127.0.0.1>;tag=b1", "To: sip:alice@127.0.0.1 ", "Contact: <sip:bob@127.0.0.1:5062>;q=1"},
        {"From:sip:bob@127.0.0.1;tag=b1", "To:   <sip:alice@127.0.0.1>", "Contact:sip:bob@127.0.0.1:5062"},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.To);
        // A new Call-ID for each row, so that no INVITE is taken for part of the call before it.
        const std::string callId = "forms-" + std::to_string(++n);
        const ISipCallPtr call = AnswerIncoming(Invite(callId, c.From, c.To, c.Contact, Sdp(41000)));
        ASSERT_NE(call, nullptr);
        // All rows must come down to the same bare URIs, without display name, brackets or
        // parameters. The checks on the BYE below depend on these values.
        EXPECT_EQ(call->GetLocalUri(), "sip:alice@127.0.0.1");
        EXPECT_EQ(call->GetRemoteUri(), "sip:bob@127.0.0.1");
        EXPECT_EQ(call->GetRemoteTag(), "b1");
        EXPECT_EQ(call->GetRemoteNumber(), "bob");

        FEngine->HangUp(call);
        const std::string bye = FPeer.ReceiveSip();
        // The request line takes the contact, with its port, and not the From address. In the
        // third row a leftover ;expires=60 would show here.
        EXPECT_EQ(FirstLine(bye), "BYE sip:bob@127.0.0.1:5062 SIP/2.0");
        // The caller's INVITE named us in To; in our own request we are the sender, so the two
        // addresses change places and each keeps its tag. Brackets are written even where the peer
        // used none.
        EXPECT_EQ(HeaderLine(bye, "From"), "From: <sip:alice@127.0.0.1>;tag=" + call->GetLocalTag());
        EXPECT_EQ(HeaderLine(bye, "To"), "To: <sip:bob@127.0.0.1>;tag=b1");
        Deliver(Answer(bye, "200 OK", ""));
        EXPECT_EQ(call->GetState(), csIdle);
    }
}

// A host that does not take transfers declines them, whatever the form of the target.
TEST_F(PeerInterop, ReferFromThePeerIsAnsweredWhateverTheFormOfItsTarget)
{
    EstablishOutgoing();
    // With transfers refused, a well-formed REFER has to be declined, so a 603 shows that the
    // target was read in both forms.
    FEngine->SetAcceptTransfers(false);
    struct TCase {
        const char* ReferTo;
        const char* Status;
    };
    // Raised before each use, so the three requests carry 11, 12 and 13.
    int cseq = 10;
    // The last row has no Refer-To at all. It gets 400 and not 603, so a malformed request is told
    // apart from one the host does not want.
    for (const TCase& c : {TCase{"Refer-To: <sip:carol@127.0.0.1>\r\n", "603 Decline"},
                           TCase{"Refer-To: sip:carol@127.0.0.1\r\n", "603 Decline"},
                           TCase{"", "400 Bad Request"}}) {
        SCOPED_TRACE(c.ReferTo);
        Deliver(InDialog("REFER", ++cseq, c.ReferTo));
        const std::string answer = FPeer.ReceiveSip();
        EXPECT_EQ(FirstLine(answer), std::string("SIP/2.0 ") + c.Status);
        // The peer matches the answer to its request by number and method, so both have to come
        // back unchanged.
        EXPECT_EQ(HeaderValue(answer, "CSeq"), std::to_string(cseq) + " REFER");
    }
    // Neither a declined nor a malformed REFER may disturb the call it arrived in.
    EXPECT_EQ(FCall->GetState(), csEstablished);
}

// ---- Transfer ----

TEST_F(PeerInterop, TransferCompletesWhenTheSipfragReportsTheTargetAnswered)
{
    EstablishOutgoing();
    FEngine->TransferCall(FCall, "carol");
    const std::string refer = FPeer.ReceiveSip();
    // Inside the dialog: to Bob's contact, along the recorded route.
    EXPECT_EQ(FirstLine(refer), "REFER " + kBobContactUri + " SIP/2.0");
    EXPECT_EQ(HeaderValue(refer, "Route"), RecordRoute());
    // The host gave just a name; the engine completed it to a full URI with the address and port
    // of the peer, which acts as the server here.
    EXPECT_EQ(HeaderValue(refer, "Refer-To"), "<sip:carol@127.0.0.1:" + std::to_string(FPeer.Port()) + ">");
    // 202 says that the transfer was taken on, not that it worked. The outcome comes in the NOTIFY
    // requests that follow.
    Deliver(Answer(refer, "202 Accepted", ""));

    // The progress is a request, however much its body looks like a response.
    Deliver(InDialog("NOTIFY", 20, "Event: refer\r\n", "message/sipfrag", "SIP/2.0 100 Trying\r\n"));
    // The NOTIFY needs its own answer. If the status line in its body were taken for a response,
    // no 200 with CSeq 20 NOTIFY would come.
    std::string ok = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(HeaderValue(ok, "CSeq"), "20 NOTIFY");
    EXPECT_TRUE(FPeer.Drain().empty()); // no BYE while the target is being reached
    EXPECT_EQ(FCall->GetState(), csReferSent);

    // A final 2xx in the body means the target has answered, so our leg of the call is no longer
    // needed.
    Deliver(InDialog("NOTIFY", 21, "Event: refer\r\n", "message/sipfrag", "SIP/2.0 200 OK\r\n"));
    ok = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(HeaderValue(ok, "CSeq"), "21 NOTIFY");
    // The order counts: the NOTIFY is answered first, then the BYE goes out.
    const std::string bye = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(bye), "BYE " + kBobContactUri + " SIP/2.0");
    // The call is idle and gone from the list before the peer has answered the BYE, so the engine
    // does not wait for that answer.
    EXPECT_EQ(FCall->GetState(), csIdle);
    EXPECT_TRUE(FEngine->Calls().empty());
    // The host is told of the end once, although two NOTIFY requests came in.
    EXPECT_EQ(FSink->Count("Bye"), 1);
}

TEST_F(PeerInterop, RefusedTransferGivesTheCallBackAndHangingUpMeanwhileSendsBye)
{
    EstablishOutgoing();
    FEngine->TransferCall(FCall, "carol");
    Deliver(Answer(FPeer.ReceiveSip(), "202 Accepted", ""));
    // A final status of 300 or above in the body means the target was not reached; the state goes
    // from csReferSent back to csEstablished.
    Deliver(InDialog("NOTIFY", 20, "Event: refer\r\n", "message/sipfrag", "SIP/2.0 486 Busy Here\r\n"));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 200 OK");
    EXPECT_EQ(FCall->GetState(), csEstablished);
    // The host hears of it once, with the new call's status; a later report changes nothing.
    EXPECT_TRUE(FSink->WaitFor("TransferFailed:486:Busy Here"));
    // The second report is still answered with 200, as any NOTIFY in the dialog must be, but it no
    // longer belongs to a pending transfer and so raises no event.
    Deliver(InDialog("NOTIFY", 21, "Event: refer\r\n", "message/sipfrag", "SIP/2.0 603 Decline\r\n"));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "SIP/2.0 200 OK");
    EXPECT_EQ(FSink->Count("TransferFailed:486:Busy Here"), 1);
    EXPECT_EQ(FSink->Count("TransferFailed:603:Decline"), 0);

    // Hanging up while a transfer is pending ends the answered call with BYE, not CANCEL.
    FEngine->TransferCall(FCall, "dave");
    // The REFER is left unanswered on purpose, so the hang-up comes while the transfer is still
    // open.
    FPeer.ReceiveSip(); // REFER
    ASSERT_EQ(FCall->GetState(), csReferSent);
    FEngine->HangUp(FCall);
    const std::string bye = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(bye), "BYE " + kBobContactUri + " SIP/2.0");
    Deliver(Answer(bye, "200 OK", ""));
    EXPECT_EQ(FCall->GetState(), csIdle);
}

// ---- Re-INVITEs through a proxy ----

TEST_F(PeerInterop, HoldAndResumeFollowTheRouteSetAndARefusalKeepsTheCall)
{
    EstablishOutgoing();
    FEngine->HoldCall(FCall);
    std::string reInvite = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(reInvite), "INVITE " + kBobContactUri + " SIP/2.0");
    EXPECT_EQ(HeaderValue(reInvite, "Route"), RecordRoute());
    EXPECT_EQ(HeaderValue(reInvite, "To"), "<sip:bob@127.0.0.1>;tag=b1");

    // A proxy that does not find the way answers 404: the call goes on, unheld.
    Deliver(Answer(reInvite, "404 Not here", "b1"));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_TRUE(FPeer.Drain().empty()); // no BYE
    EXPECT_EQ(FCall->GetState(), csEstablished);
    // The hold takes effect when the peer accepts it. After a refusal both the flag and the media
    // direction must be as they were before the re-INVITE.
    EXPECT_FALSE(FCall->GetOnHold());
    EXPECT_EQ(FCall->GetMediaDirection(), "sendrecv");
    EXPECT_EQ(FSink->Count("Bye"), 0);

    // Held, then a refused resume: acknowledged, and the call is not ended.
    FEngine->HoldCall(FCall);
    reInvite = FPeer.ReceiveSip();
    // This time the hold is accepted, which puts the call into csHeld as the starting point for
    // the refused resume.
    Deliver(Answer(reInvite, "200 OK", "b1", "Contact: <" + kBobContactUri + ">\r\n", Sdp(40000)));
    FPeer.ReceiveSip(); // ACK
    ASSERT_EQ(FCall->GetState(), csHeld);
    FEngine->ResumeCall(FCall);
    reInvite = FPeer.ReceiveSip();
    // The direction is the last line of our SDP, so checking the end of the message shows what was
    // offered.
    EXPECT_TRUE(reInvite.ends_with("a=sendrecv\r\n")) << reInvite;
    Deliver(Answer(reInvite, "491 Request Pending", "b1"));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_TRUE(FPeer.Drain().empty());
    EXPECT_EQ(FCall->GetState(), csEstablished);
    EXPECT_TRUE(FEngine->Calls().size() == 1);
    EXPECT_EQ(FSink->Count("Bye"), 0);
}

// These two statuses differ from the other refusals: 481 says the far end has no such dialog and
// 408 that nothing came back, so keeping the call would leave it without a partner.
TEST_F(PeerInterop, ReInviteAnsweredWithNoDialogOrTimeoutEndsTheCallWithBye)
{
    for (const char* status : {"481 Call/Transaction Does Not Exist", "408 Request Timeout"}) {
        SCOPED_TRACE(status);
        // Each round sets up a new call, since the one before has ended and left the engine's
        // list.
        EstablishOutgoing();
        FEngine->HoldCall(FCall);
        Deliver(Answer(FPeer.ReceiveSip(), status, "b1"));
        EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "ACK sip:bob@127.0.0.1 SIP/2.0");
        const std::string bye = FPeer.ReceiveSip();
        EXPECT_EQ(FirstLine(bye), "BYE " + kBobContactUri + " SIP/2.0");
        // The BYE still follows the recorded route, because the route set belongs to the dialog
        // and a failed re-INVITE does not clear it.
        EXPECT_EQ(HeaderValue(bye, "Route"), RecordRoute());
        EXPECT_EQ(FCall->GetState(), csIdle);
        // The code is the first three characters of the status, such as 481 out of "481
        // Call/Transaction Does Not Exist".
        EXPECT_EQ(FCall->GetFailureCode(), std::string(status).substr(0, 3));
        EXPECT_TRUE(FEngine->Calls().empty());
    }
}

// ---- Payload numbers ----

TEST_F(PeerInterop, OfferNamesSpeexAndEventsByRtpmap)
{
    // Speex is registered when its library is present; without it the offer would lack 110 and the
    // text below could not match.
    if (!IsCodecRegistered(kPayloadSpeex))
        GTEST_SKIP() << "the Speex library is not installed";
    FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
    const std::string invite = FPeer.ReceiveSip();
    // The numbers 0, 8 and 3 have a fixed meaning in RTP/AVP and need no rtpmap. Numbers from 96
    // up mean nothing by themselves, so 110 and 101 are each given a name. The text is matched as
    // one piece, which fixes the order of the lines too.
    EXPECT_NE(invite.find("m=audio " + std::to_string(FCall->GetLocalRtpPort()) + " RTP/AVP 0 8 3 110 101\r\n"
                          "a=rtpmap:110 speex/8000\r\n"
                          "a=rtpmap:101 telephone-event/8000\r\n"),
              std::string::npos)
        << invite;
}

TEST_F(PeerInterop, SpeexAndEventsUnderThePeersDynamicNumbersAreAcceptedAndAnsweredSo)
{
    if (!IsCodecRegistered(kPayloadSpeex))
        GTEST_SKIP() << "the Speex library is not installed";
    // Speex is put first, so it is chosen wherever the offer really contains it, and PCMU is what
    // remains otherwise.
    FEngine->SetCodecs({kPayloadSpeex, kPayloadPCMU});
    // One offer together with what the engine has to make of it, both in its call object and in
    // its answer.
    struct TCase {
        const char* Name;
        std::string Sdp;
        // The engine's own constant for the codec, which can differ from the number used on the
        // wire.
        int Codec;            // our payload type chosen
        std::string MediaLine; // of our answer
        std::string Maps;      // the rtpmap lines of our answer
        // The number that stands for Speex in this call. It is filled in even when another codec
        // was chosen.
        int SpeexWire;
        // The number that stands for telephone events in this call, taken from the peer's offer.
        int EventWire;
    };
    // In the first row the peer's 96 means Speex, so our answer and packets use 96 although our
    // own number is 110; the name is matched without regard to case. In the second, 110 is mapped
    // to opus and must not be taken for Speex, so PCMU is chosen and the Speex number stays at
    // 110. In the third there is no rtpmap, and 110 and 101 are understood by number alone.
    const TCase cases[] = {
        {"Speex at 96, events at 100",
         SdpWith("96 0 100", "a=rtpmap:96 SPEEX/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:100 telephone-event/8000\r\n"),
         kPayloadSpeex, "RTP/AVP 96 100", "a=rtpmap:96 speex/8000\r\na=rtpmap:100 telephone-event/8000\r\n", 96, 100},
        {"110 is another codec here",
         SdpWith("110 0 101", "a=rtpmap:110 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n"), kPayloadPCMU,
         "RTP/AVP 0 101", "a=rtpmap:101 telephone-event/8000\r\n", 110, 101},
        {"Speex at 110 without rtpmap", SdpWith("110 0 101", ""), kPayloadSpeex, "RTP/AVP 110 101",
         "a=rtpmap:110 speex/8000\r\na=rtpmap:101 telephone-event/8000\r\n", 110, 101},
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string callId = "dyn-" + std::to_string(++n);
        const std::string invite = Invite(callId, "From: <sip:bob@127.0.0.1>;tag=b1", "To: <sip:alice@127.0.0.1>",
                                          "Contact: <sip:bob@127.0.0.1:5062>", c.Sdp);
        Deliver(invite);
        const ISipCallPtr call = FSink->LastInvite();
        ASSERT_NE(call, nullptr);
        ASSERT_NE(call->GetCodec(), nullptr);
        EXPECT_EQ(call->GetCodec()->GetPayloadType(), c.Codec);
        EXPECT_EQ(call->GetSpeexPayloadType(), c.SpeexWire);
        EXPECT_EQ(call->GetEventPayloadType(), c.EventWire);
        // Clears the provisional answers, so the next message read is the 200 with our SDP.
        FPeer.Drain();
        FEngine->AnswerCall(call);
        const std::string ok = FPeer.ReceiveSip();
        // The rtpmap lines must follow the m= line directly. In the PCMU row there is one for
        // events and none for 0, whose meaning is fixed.
        EXPECT_NE(ok.find("m=audio " + std::to_string(call->GetLocalRtpPort()) + " " + c.MediaLine + "\r\n" + c.Maps),
                  std::string::npos)
            << ok;

        // The packets we send carry the peer's number.
        auto* media = dynamic_cast<TCall*>(call.get());
        ASSERT_NE(media, nullptr);
        // 160 samples are 20 ms of sound at 8000 Hz, one packet's worth; silence will do, as the
        // test looks at the header alone.
        int16_t frame[160] = {};
        media->Media().SendAudioFrame(frame);
        int length = 0;
        const uint8_t* packet = media->Media().PendingRtpPacket(length);
        ASSERT_NE(packet, nullptr);
        // The second byte of an RTP header holds the marker in its top bit and the payload type in
        // the other seven. With the marker set, payload 96 reads as 224, and the mask brings it
        // back to 96.
        EXPECT_EQ(packet[1] & 0x7F, c.Codec == kPayloadSpeex ? c.SpeexWire : c.Codec);
        // Takes the call out and clears whatever was sent for it, so the next row starts with an
        // empty queue.
        FEngine->RemoveCall(call);
        FPeer.Drain();
    }
    // The only offer we cannot take is one without any codec of ours.
    Deliver(Invite("dyn-none", "From: <sip:bob@127.0.0.1>;tag=b1", "To: <sip:alice@127.0.0.1>",
                   "Contact: <sip:bob@127.0.0.1:5062>", SdpWith("96 101", "a=rtpmap:96 opus/48000/2\r\n")));
    // The refusal is the first message to arrive, so no 100 or 180 goes out for an offer that
    // cannot be taken. The 101 in that offer does not help: events are not a codec that could
    // carry the call.
    const std::string refusal = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(refusal), "SIP/2.0 488 Not Acceptable Here");
    // Every final answer gives the dialog a To tag.
    EXPECT_TRUE(IsTagForm(ParameterValue(HeaderValue(refusal, "To"), "tag"))) << refusal;
}

// An offer with a=rtcp-mux is answered with it, and the call's reports then go to the peer's
// RTP port; an offer without it is answered without it.
TEST_F(PeerInterop, RtcpMuxOfferedIsAnsweredAndReportsComeOnTheRtpPort)
{
    for (const bool mux : {true, false}) {
        SCOPED_TRACE(mux ? "a=rtcp-mux" : "no a=rtcp-mux");
        // A new socket for each round, so a report from the first call cannot be counted in the
        // second.
        rtptest::TPlainUdp peerRtp;
        const std::string callId = std::string("mux-") + (mux ? "on" : "off");
        Deliver(Invite(callId, "From: <sip:bob@127.0.0.1>;tag=b1", "To: <sip:alice@127.0.0.1>",
                       "Contact: <sip:bob@127.0.0.1:5062>",
                       "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=peer\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                           std::to_string(peerRtp.Port) + " RTP/AVP 0\r\n" + (mux ? "a=rtcp-mux\r\n" : "") +
                           "a=sendrecv\r\n"));
        const ISipCallPtr call = FSink->LastInvite();
        ASSERT_NE(call, nullptr);
        FPeer.Drain();
        FEngine->AnswerCall(call);
        const std::string ok = FPeer.ReceiveSip();
        // The answer must contain the line exactly when the offer did; without it the peer would
        // expect reports on a separate port.
        EXPECT_EQ(ok.find("a=rtcp-mux\r\na=sendrecv\r\n") != std::string::npos, mux) << ok;
        auto* media = dynamic_cast<TCall*>(call.get());
        ASSERT_NE(media, nullptr);
        ASSERT_TRUE(media->Media().GetActive());
        // The first report is due after two and a half seconds of frames.
        int16_t frame[160] = {};
        // At 20 ms a frame, 125 frames make exactly 2.5 seconds and 126 make 2.52, just past the
        // time of the first report. Time is counted in frames here, so the loop need not wait.
        for (int i = 0; i < 126; ++i)
            media->Media().SendAudioFrame(frame);
        // With mux, reports and audio arrive on the same port and are told apart by the second
        // byte. It is 200 for a sender report and 201 for a receiver report, while a PCMU packet
        // has 0 there, or 128 with the marker.
        int reports = 0;
        while (const auto packet = peerRtp.Receive(mux ? 200 : 0))
            reports += packet->size() >= 2 && ((*packet)[1] == 200 || (*packet)[1] == 201);
        EXPECT_EQ(reports, mux ? 1 : 0);
        FEngine->RemoveCall(call);
        FPeer.Drain();
    }
}

// ---- Hold by the far end ----

TEST_F(PeerInterop, PeersHoldIsAnsweredInTheMirrorDirectionAndReported)
{
    const ISipCallPtr call = AnswerIncoming(Invite("held-1", "From: <sip:bob@127.0.0.1>;tag=b1",
                                                   "To: <sip:alice@127.0.0.1>", "Contact: <sip:bob@127.0.0.1:5062>",
                                                   Sdp(41000)));
    ASSERT_NE(call, nullptr);
    // InDialog builds its requests from FCall, so the incoming call is stored there.
    FCall = call;
    struct TCase {
        const char* Offer;    // the direction line of the peer's re-INVITE
        const char* Answer;   // ours
        bool Held;
        const char* Event;    // reported to the host, when the hold changed
    };
    // The INVITE that opened the call had number 1, so the first re-INVITE carries 2.
    int cseq = 1;
    // The rows build on each other, so their order matters. An event is due when the hold changes:
    // sendonly starts it, inactive right after keeps it and reports nothing, sendrecv ends it. The
    // empty row sends no direction line, which counts as sendrecv.
    for (const TCase& c : {TCase{"a=sendonly", "a=recvonly", true, "HeldByPeer"},
                           TCase{"a=inactive", "a=inactive", true, nullptr},
                           TCase{"a=sendrecv", "a=sendrecv", false, "ResumedByPeer"},
                           TCase{"", "a=sendrecv", false, nullptr},
                           // The peer only listens (a recording, music on its side): it wants
                           // our audio, which goes on.
                           TCase{"a=recvonly", "a=sendonly", false, nullptr},
                           // The older form of hold: no address to send to.
                           TCase{"c=0.0.0.0", "a=recvonly", true, "HeldByPeer"},
                           TCase{"a=sendrecv", "a=sendrecv", false, "ResumedByPeer"}}) {
        SCOPED_TRACE(c.Offer);
        // The sink counts over the whole test, so each row compares with the counts from just
        // before its own request.
        const int held = FSink->Count("HeldByPeer");
        const int resumed = FSink->Count("ResumedByPeer");
        const bool legacy = std::string(c.Offer) == "c=0.0.0.0";
        const std::string sdp = legacy ? Sdp(41000, "0.0.0.0")
                                       : Sdp(41000) + (*c.Offer ? std::string(c.Offer) + "\r\n" : std::string());
        Deliver(InDialog("INVITE", ++cseq, "Contact: <sip:bob@127.0.0.1:5062>\r\n", "application/sdp", sdp));
        const std::string ok = FPeer.ReceiveSip();
        EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
        // The answer is the offer seen from our side: sendonly becomes recvonly and the reverse,
        // while inactive and sendrecv stay as they are.
        EXPECT_TRUE(ok.ends_with(std::string(c.Answer) + "\r\n")) << ok;
        EXPECT_EQ(call->GetHeldByPeer(), c.Held);
        EXPECT_EQ(call->GetOnHold(), c.Held); // nothing sent while held
        // Rows without an event hold a null pointer, which must be ruled out before a string is
        // made from it.
        const bool toldHeld = c.Event && std::string(c.Event) == "HeldByPeer";
        const bool toldResumed = c.Event && std::string(c.Event) == "ResumedByPeer";
        EXPECT_EQ(FSink->Count("HeldByPeer"), held + (toldHeld ? 1 : 0));
        EXPECT_EQ(FSink->Count("ResumedByPeer"), resumed + (toldResumed ? 1 : 0));
    }
}

// ---- Answers peers wait for ----

TEST_F(PeerInterop, RequestsOfADialogWeDoNotKnowGet481)
{
    // The dialog is a real one that has ended, so the Call-ID and tags in the requests below are
    // well formed and once were valid.
    EstablishOutgoing();
    const std::string callId = FCall->GetCallId();
    FEngine->HangUp(FCall);
    Deliver(Answer(FPeer.ReceiveSip(), "200 OK", ""));
    ASSERT_TRUE(FEngine->Calls().empty());

    int cseq = 30;
    for (const char* method : {"BYE", "INFO", "INVITE", "CANCEL", "REFER"}) {
        SCOPED_TRACE(method);
        // The requests are numbered from 31 on. Even a BYE for a call already over needs an
        // answer, or the peer would keep sending it again.
        Deliver(InDialog(method, ++cseq));
        const std::string answer = FPeer.ReceiveSip();
        EXPECT_EQ(FirstLine(answer), "SIP/2.0 481 Call/Transaction Does Not Exist");
        EXPECT_EQ(HeaderValue(answer, "CSeq"), std::to_string(cseq) + " " + method);
        EXPECT_EQ(HeaderValue(answer, "Call-ID"), callId);
    }
}

TEST_F(PeerInterop, MessageWhoseTextLooksLikeAStatusLineIsDeliveredToTheHost)
{
    // The text starts just like a response. Whether a message is a request has to be decided by
    // its own first line, not by finding such text further down.
    const std::string text = "SIP/2.0 200 OK is what a phone answers";
    Deliver("MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(FPeer.Port()) + ";branch=z9hG4bKm1\r\n"
            "From: sip:bob@127.0.0.1;tag=m1\r\n"
            "To: sip:alice@127.0.0.1\r\n"
            "Call-ID: msg-1\r\n"
            "CSeq: 1 MESSAGE\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
    const std::string ok = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_EQ(HeaderValue(ok, "CSeq"), "1 MESSAGE");
    // The whole text reaches the host unchanged, and the sender is given without scheme or tag
    // although its From had no brackets.
    EXPECT_EQ(FSink->Count("Message:bob@127.0.0.1:" + text), 1);
}

TEST_F(PeerInterop, SetUpLimitCancelsARingingCall)
{
    FCall = FEngine->MakeCall(FAccount, "bob", -1, -1);
    FInvite = FPeer.ReceiveSip();
    // A provisional answer with a tag and a contact, to check that the CANCEL does not make use of
    // them.
    Deliver(Answer(FInvite, "180 Ringing", "b1", "Contact: <" + kBobContactUri + ">\r\n"));
    ASSERT_EQ(FCall->GetState(), csRinging);
    // Two minutes on, as the host's clock sees it.
    FOffset = std::chrono::seconds(121);
    // Called directly, so the test need not wait for the engine's timer thread. 121 seconds is one
    // past the limit of two minutes.
    FEngine->CheckTimers();
    const std::string cancel = FPeer.ReceiveSip();
    // A CANCEL must repeat the request URI of the INVITE it stops, so it goes to the dialled
    // address and not to the contact from the 180.
    EXPECT_EQ(FirstLine(cancel), "CANCEL sip:bob@127.0.0.1 SIP/2.0");
    EXPECT_EQ(HeaderValue(cancel, "Call-ID"), HeaderValue(FInvite, "Call-ID"));
    // It also carries the number of the INVITE, with the method changed; by that number the far
    // end finds the INVITE to cancel.
    EXPECT_EQ(HeaderValue(cancel, "CSeq"), std::to_string(FCall->GetLocalCSeq()) + " CANCEL");
    // The host sees a time-out as the reason, and the call is off the list before the CANCEL is
    // answered.
    EXPECT_EQ(FCall->GetFailureCode(), "408");
    EXPECT_TRUE(FEngine->Calls().empty());
}

TEST_F(PeerInterop, ABurstOfSixtyFourRequestsIsAllAnswered)
{
    std::string burst;
    // Nothing is read between the sends, so the requests can pile up at the engine. Each has a
    // branch and a Call-ID of its own, so none can pass for a repeat of another.
    for (int i = 0; i < 64; ++i)
        FPeer.SendTo(EnginePort(), "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n"
                                   "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(FPeer.Port()) +
                                   ";branch=z9hG4bKo" + std::to_string(i) + "\r\n"
                                   "From: <sip:bob@127.0.0.1>;tag=o\r\n"
                                   "To: <sip:alice@127.0.0.1>\r\n"
                                   "Call-ID: burst-" + std::to_string(i) + "\r\n"
                                   "CSeq: 1 OPTIONS\r\n"
                                   "Content-Length: 0\r\n\r\n");
    int answered = 0;
    // An empty read means nothing more came, so a lost answer ends the loop with a lower count
    // instead of hanging the test. The count is tested first, which saves a useless wait after the
    // last answer.
    while (answered < 64 && !FPeer.ReceiveSip().empty())
        ++answered;
    EXPECT_EQ(answered, 64);
}

// ---- Dialogs ----

TEST_F(PeerInterop, AnotherForksAnswerIsAcknowledgedAndSentAwayAndOurCallStays)
{
    EstablishOutgoing();
    const std::string carol = "Contact: <sip:carol@127.0.0.1:5063>\r\n";
    // The same INVITE gets a second 200 with another To tag, as happens when a proxy rings two
    // phones and both pick up. The new tag makes it a dialog of its own.
    Deliver(Answer(FInvite, "200 OK", "c2", carol, Sdp(40010)));
    // A 200 to an INVITE has to be acknowledged even when the call is not wanted; the BYE that
    // ends this extra dialog comes after the ACK.
    const std::string ack = FPeer.ReceiveSip();
    const std::string bye = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(ack), "ACK sip:carol@127.0.0.1:5063 SIP/2.0");
    EXPECT_EQ(ParameterValue(HeaderValue(ack, "To"), "tag"), "c2");
    EXPECT_EQ(FirstLine(bye), "BYE sip:carol@127.0.0.1:5063 SIP/2.0");
    EXPECT_EQ(ParameterValue(HeaderValue(bye, "To"), "tag"), "c2");
    EXPECT_EQ(HeaderValue(bye, "Call-ID"), FCall->GetCallId());
    EXPECT_EQ(FCall->GetState(), csEstablished);
    EXPECT_EQ(FCall->GetRemoteTag(), "b1");
    // The SDP of the second answer named port 40010; our audio must keep going to the first phone
    // at 40000.
    EXPECT_EQ(FCall->GetRemoteRtpPort(), 40000);
    // Our own hang-up still goes to the phone that answered first.
    FEngine->HangUp(FCall);
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "BYE " + kBobContactUri + " SIP/2.0");
}

TEST_F(PeerInterop, AnAnswerWithoutContactLeavesTheRemoteTarget)
{
    EstablishOutgoing();
    FEngine->HoldCall(FCall);
    const std::string reInvite = FPeer.ReceiveSip();
    // This 200 carries no Contact, so the contact learned from the first answer has to stay in
    // force.
    Deliver(Answer(reInvite, "200 OK", "", "", Sdp(40000)));
    FPeer.ReceiveSip(); // ACK
    FEngine->HangUp(FCall);
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "BYE " + kBobContactUri + " SIP/2.0");
}

TEST_F(PeerInterop, ThePeersReInviteIsAnsweredWhileWeHoldAndWhileOurTransferIsPending)
{
    EstablishOutgoing();
    FEngine->HoldCall(FCall);
    Deliver(Answer(FPeer.ReceiveSip(), "200 OK", "", "", Sdp(40000)));
    FPeer.ReceiveSip(); // ACK
    // The peer refreshes the session: we keep holding it.
    Deliver(InDialog("INVITE", 10, "Contact: <" + kBobContactUri + ">\r\n", "application/sdp", Sdp(40000)));
    std::string ok = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    // The answer is sendonly because our hold still stands. Agreeing to sendrecv would end the
    // hold without the host having asked for it.
    EXPECT_TRUE(ok.ends_with("a=sendonly\r\n")) << ok;
    EXPECT_EQ(FCall->GetState(), csHeld);

    FEngine->ResumeCall(FCall);
    const std::string resume = FPeer.ReceiveSip();
    // Cuts the CSeq at its space, so "3 INVITE" leaves " INVITE" and the number does not matter.
    // It makes sure that the message answered next is our resume.
    ASSERT_EQ(HeaderValue(resume, "CSeq").substr(HeaderValue(resume, "CSeq").find(' ')), " INVITE") << resume;
    Deliver(Answer(resume, "200 OK", "", "", Sdp(40000)));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()).substr(0, 4), "ACK ");
    FEngine->TransferCall(FCall, "carol");
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()).substr(0, 6), "REFER ");
    Deliver(InDialog("INVITE", 11, "Contact: <" + kBobContactUri + ">\r\n", "application/sdp", Sdp(40000)));
    ok = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(ok), "SIP/2.0 200 OK");
    EXPECT_TRUE(ok.ends_with("a=sendrecv\r\n")) << ok;
    // Answering the re-INVITE must not put the call back to csEstablished, as the transfer still
    // waits for its outcome.
    EXPECT_EQ(FCall->GetState(), csReferSent);
}

TEST_F(PeerInterop, ARingingCallerIsToldNobodyAnswersAtTheRingingLimit)
{
    Deliver(Invite("ring-1", "From: <sip:bob@127.0.0.1>;tag=b1", "To: <sip:alice@127.0.0.1>",
                   "Contact: <sip:bob@127.0.0.1:5062>", Sdp(41000)));
    ASSERT_NE(FSink->LastInvite(), nullptr);
    // A leftover 180 would otherwise be read below in place of the refusal.
    FPeer.Drain(); // 100, 180
    FOffset = std::chrono::seconds(121);
    FEngine->CheckTimers();
    // The call was never answered, so it ends with a final response to the caller's INVITE and not
    // with a BYE.
    const std::string refusal = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(refusal), "SIP/2.0 480 Temporarily Unavailable");
    EXPECT_EQ(HeaderValue(refusal, "CSeq"), "1 INVITE");
    EXPECT_TRUE(FEngine->Calls().empty());
}

TEST_F(PeerInterop, ARefusedReferGivesTheCallBack)
{
    EstablishOutgoing();
    FEngine->TransferCall(FCall, "carol");
    // Here the REFER itself is turned down, so no NOTIFY will follow and the state has to go back
    // at once.
    Deliver(Answer(FPeer.ReceiveSip(), "603 Decline", "b1"));
    EXPECT_EQ(FCall->GetState(), csEstablished);
}

// ---- Instant messages ----

TEST_F(PeerInterop, AMessageRefusedOrNeverAnsweredIsReportedWithTheReason)
{
    FEngine->SendMessage(FAccount, "nobody", "hello");
    Deliver(Answer(FPeer.ReceiveSip(), "404 Not Here", "n"));
    // The event joins the name the message was sent to, the status code and the reason text, which
    // is the peer's own wording.
    EXPECT_TRUE(FSink->WaitFor("MessageFailed:nobody:404:Not Here"));

    FEngine->SendMessage(FAccount, "bob", "are you there");
    // Read but left unanswered, so the request has to run out of time.
    FPeer.ReceiveSip();
    // SIP gives up on such a request after 64 times 500 ms, which is 32 seconds; 33 is just past
    // that. CheckTimers is not called here, so the report comes from the engine's own timer and
    // has to be waited for.
    FOffset = std::chrono::seconds(33);
    EXPECT_TRUE(FSink->WaitFor("MessageFailed:bob:408:Request Timeout"));
    // Reported once, and a late answer asks nothing more.
    FOffset = std::chrono::seconds(40);
    // Moving the clock further must not raise the same failure again.
    EXPECT_EQ(FSink->Count("MessageFailed:bob:408:Request Timeout"), 1);
}

} // namespace

namespace {

// ---- Digest: what follows a second challenge, and algorithms we do not answer ----

// After our credentials, a challenge that says only that their nonce expired (stale=true,
// with a new nonce) is answered again; any other second challenge is a refusal. A request
// challenged only for an algorithm other than MD5 gets no credentials, and its failure says why.
TEST_F(PeerInterop, SecondChallengesAreAnsweredOnlyWhenStaleAndOtherDigestsAreRefusedWithTheReason)
{
    // No algorithm is named, which in digest means MD5, so the engine can answer this one.
    const std::string md5 = "Proxy-Authenticate: Digest realm=\"example\", nonce=\"n1\", qop=\"auth\"\r\n";
    // The accepted rows vary the case, the quotes and the place of stale in the list. The refused
    // ones show that stale needs a new nonce beside it, that false counts as a refusal, and that
    // the parameter's whole name has to match, so notstale does not pass.
    const struct {
        const char* Name;
        std::string Second; // the challenge to our credentials
        bool AnsweredAgain;
    } cases[] = {
        {"stale with a new nonce",
         "Proxy-Authenticate: Digest realm=\"example\", nonce=\"n2\", qop=\"auth\", stale=TRUE\r\n", true},
        {"stale quoted", "Proxy-Authenticate: Digest realm=\"example\", stale=\"true\", nonce=\"n2\"\r\n", true},
        {"stale with the same nonce", "Proxy-Authenticate: Digest realm=\"example\", nonce=\"n1\", stale=true\r\n",
         false},
        {"not stale", "Proxy-Authenticate: Digest realm=\"example\", nonce=\"n2\", stale=false\r\n", false},
        {"a parameter that only ends in stale",
         "Proxy-Authenticate: Digest realm=\"example\", nonce=\"n2\", notstale=true\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const ISipCallPtr call = FEngine->MakeCall(FAccount, "bob", -1, -1);
        Deliver(Answer(FPeer.ReceiveSip(), "407 Proxy Authentication Required", "p1", md5));
        // Each 407 to an INVITE is acknowledged before anything else is sent, so the ACK comes
        // first and the new INVITE after it.
        EXPECT_TRUE(FPeer.ReceiveSip().starts_with("ACK "));
        const std::string withCredentials = FPeer.ReceiveSip();
        // The count of 1 marks the first use of this nonce, and shows that the credentials answer
        // the first challenge.
        ASSERT_NE(withCredentials.find("nc=00000001"), std::string::npos) << withCredentials;
        Deliver(Answer(withCredentials, "407 Proxy Authentication Required", "p1", c.Second));
        EXPECT_TRUE(FPeer.ReceiveSip().starts_with("ACK "));
        if (c.AnsweredAgain) {
            const std::string again = FPeer.ReceiveSip();
            EXPECT_TRUE(again.starts_with("INVITE ")) << again;
            EXPECT_NE(again.find("nonce=\"n2\""), std::string::npos) << again;
            // The repeated INVITE is a new transaction and needs a new branch; with the old one it
            // could be taken for a retransmission.
            EXPECT_NE(HeaderValue(again, "Via"), HeaderValue(withCredentials, "Via"));
            EXPECT_EQ(call->GetState(), csInviteAuthSent);
            // Ends the call while its INVITE is still open. The 487 is the final answer that
            // INVITE gets after being cancelled, and it closes the transaction before the next
            // row.
            FEngine->HangUp(call);
            FPeer.Drain();
            Deliver(Answer(again, "487 Request Terminated", "p1"));
        } else {
            // Trying the same credentials again would be pointless, so the call fails with the
            // code of the last answer.
            EXPECT_EQ(call->GetState(), csIdle);
            EXPECT_EQ(call->GetFailureCode(), "407");
        }
        FPeer.Drain();
    }

    const ISipCallPtr call = FEngine->MakeCall(FAccount, "bob", -1, -1);
    Deliver(Answer(FPeer.ReceiveSip(), "407 Proxy Authentication Required", "p1",
                   "Proxy-Authenticate: Digest realm=\"example\", nonce=\"n1\", algorithm=SHA-256\r\n"));
    // The loop accepts any number of ACKs and nothing else, so a second INVITE would fail the
    // test.
    for (const std::string& sent : FPeer.Drain())
        EXPECT_TRUE(sent.starts_with("ACK ")) << sent; // no credentials go out
    EXPECT_EQ(call->GetState(), csIdle);
    EXPECT_EQ(call->GetFailureCode(), "407");
    // The reason names the algorithm in place of the status text, so the host can tell this from a
    // wrong password.
    EXPECT_EQ(call->GetFailureReason(), "unsupported digest algorithm SHA-256");

    FEngine->SendMessage(FAccount, "bob", "hello");
    Deliver(Answer(FPeer.ReceiveSip(), "401 Unauthorized", "m",
                   "WWW-Authenticate: Digest realm=\"example\", nonce=\"n1\", algorithm=SHA-256\r\n"));
    EXPECT_TRUE(FSink->WaitFor("MessageFailed:bob:401:unsupported digest algorithm SHA-256"));
    // A MESSAGE has no ACK, so after its refusal nothing at all may be sent.
    EXPECT_TRUE(FPeer.Drain().empty());
}

} // namespace
