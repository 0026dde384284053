/*
 * Pins the exact text of the SIP requests and answers the Build functions produce for a call, and
 * the reading of a Refer-To address. A fixture gives the tests an account and a call with fixed
 * tag, branch, CSeq and ports, so whole messages can be compared as strings. Tests then change the
 * call through its setters, build a message and compare it whole or in part. The order matters,
 * because the credential builders also write to the call: the Authorization line and the client
 * nonce are read back after building. Header order and spacing are part of what is checked, so a
 * harmless-looking reorder in a builder fails here.
 */
#include "sip/Call.h"
#include "media/IAudioCodec.h"
#include "sip/Account.h"
#include "sip/CallRequests.h"
#include "sip/Digest.h"
#include "sip/SipMessage.h"
#include <gtest/gtest.h>

using namespace talvo;

namespace {

// Stands in for a negotiated codec where the answer needs a payload type. Encode and Decode do no
// work and return 0, so it cannot carry audio; 160 samples are 20 ms at 8000 Hz.
class FixedCodec : public IAudioCodec {
public:
    explicit FixedCodec(int pt) : FPt(pt) {}
    int GetFrameSamples() override { return 160; }
    int GetPayloadType() override { return FPt; }
    int Decode(const uint8_t*, int16_t*, int) override { return 0; }
    int Encode(const int16_t*, uint8_t*) override { return 0; }
    int FPt;
};

// Returns what follows the first blank line, which in SIP separates headers from body; the 4 skips
// the two CRLF pairs. The text must contain that blank line.
std::string ContentOf(const std::string& text)
{
    return text.substr(text.find("\r\n\r\n") + 4);
}

// Cuts at the first CRLF and leaves it out. Text without a CRLF comes back whole, because find
// then yields npos and substr takes everything.
std::string FirstLineOf(const std::string& text)
{
    return text.substr(0, text.find("\r\n"));
}

// Reads the number the message claims, for comparison with the real body size. The 16 is the
// length of "Content-Length: " with its space, and stoi stops at the CR after the digits. The
// header must be present and spelled exactly so.
int DeclaredLength(const std::string& text)
{
    const auto at = text.find("Content-Length: ");
    return std::stoi(text.substr(at + 16));
}

// GoogleTest builds a new fixture object for each test and runs SetUp before it, so tags, routes
// or credentials set in one test do not reach another.
class CallRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The third and fourth arguments are the user name and password: they come back as
        // username="100" in the credentials and as "secret" in the expected digests.
        account = std::make_shared<TAccount>("", "127.0.0.1", "100", "secret", "");
        account->SetDomain("sip.example.com");
        // Local address and port together form the Via and Contact of the requests, and the
        // address alone fills the o= and c= lines of the SDP.
        account->SetLocalIp("192.168.1.20");
        account->SetLocalPort(5075);
        call = std::make_shared<TCall>(account, nullptr, "CALLID1");
        call->SetLocalTag("LTAG");
        // Fixing the branch makes the Via line predictable. Its 17 characters are the z9hG4bK
        // prefix that RFC 3261 requires plus ten more.
        call->SetBranch("z9hG4bKBRANCH0001");
        call->SetSdpSessionId(4711);
        call->SetLocalRtpPort(8000);
        // Requests built from the call carry this number with their own method, such as "3 INVITE"
        // or "3 BYE". The NOTIFY builder takes its number as an argument instead.
        call->SetLocalCSeq(3);
        call->SetRemoteUri("sip:200@sip.example.com");
        call->SetLocalUri("sip:100@sip.example.com");
    }

    std::shared_ptr<TAccount> account;
    std::shared_ptr<TCall> call;
};

// The SDP expected for the payload list "0 8 3 110". The builder adds 101 for telephone events
// itself. Types 0, 8 and 3 are statically assigned and need no rtpmap, while the dynamic 110 and
// 101 get one. The session version after 4711 is 0 until SetSdpVersion changes it.
const char* kOffer = "v=0\r\n"
                     "o=- 4711 0 IN IP4 192.168.1.20\r\n"
                     "s=Ombra SIP component\r\n"
                     "c=IN IP4 192.168.1.20\r\n"
                     "t=0 0\r\n"
                     "m=audio 8000 RTP/AVP 0 8 3 110 101\r\n"
                     "a=rtpmap:110 speex/8000\r\n"
                     "a=rtpmap:101 telephone-event/8000\r\n"
                     "a=fmtp:101 0-15\r\n"
                     "a=ptime:20\r\n"
                     "a=sendrecv\r\n";

} // namespace

TEST_F(CallRequests, InviteWithOffer)
{
    // No remote tag has been set, so the To header ends at the closing bracket and the request
    // line names the remote URI.
    EXPECT_EQ(BuildInvite(*call, "0 8 3 110"),
              std::string("INVITE sip:200@sip.example.com SIP/2.0\r\n"
                          "From: <sip:100@sip.example.com>;tag=LTAG\r\n"
                          "To: <sip:200@sip.example.com>\r\n"
                          "Via: SIP/2.0/UDP 192.168.1.20:5075;rport;branch=z9hG4bKBRANCH0001\r\n"
                          "CSeq: 3 INVITE\r\n"
                          "Call-ID: CALLID1\r\n"
                          "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
                          "Contact: <sip:100@192.168.1.20:5075>\r\n"
                          "Max-Forwards: 70\r\n"
                          "Content-Type: application/sdp\r\n"
                          "Content-Length: 227\r\n\r\n") +
                  kOffer);
    // Guards the literal 227 in the expected header: if kOffer is edited, this shows whether the
    // declared length has to change with it. CR and LF count as one byte each.
    EXPECT_EQ(std::string(kOffer).size(), 227u);
}

TEST_F(CallRequests, HoldOfferAndReInviteToTag)
{
    // Hold shows in two places of the body: the direction attribute and a c= address of 0.0.0.0.
    // The o= line keeps the real local address, and its version rises from 0 to 1 to mark a
    // changed description.
    call->SetMediaDirection("sendonly");
    call->SetSdpVersion(1);
    call->SetRemoteTag("RTAG");
    const std::string text = BuildInvite(*call, "0 8");
    // Including the CRLF on both sides proves that the tag ends the line and that nothing comes
    // after it.
    EXPECT_NE(text.find("\r\nTo: <sip:200@sip.example.com>;tag=RTAG\r\n"), std::string::npos);
    const std::string body = ContentOf(text);
    EXPECT_NE(body.find("o=- 4711 1 IN IP4 192.168.1.20\r\n"), std::string::npos);
    EXPECT_NE(body.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos);
    EXPECT_NE(body.find("m=audio 8000 RTP/AVP 0 8 101\r\n"), std::string::npos);
    // "a=sendonly" plus CRLF is 12 characters, so this checks that the direction is the last line
    // of the body.
    EXPECT_EQ(body.substr(body.size() - 12), "a=sendonly\r\n");
    EXPECT_EQ(DeclaredLength(text), static_cast<int>(body.size()));
}

// Once the far end has answered, an INVITE (hold, resume) and a REFER belong to the dialog: they
// go to the far end's contact along the route set, and credentials name that target.
TEST_F(CallRequests, InDialogInviteAndReferGoToTheContactAlongTheRouteSet)
{
    // The remote tag is what puts the call inside a dialog here; contact and routes take effect
    // together with it.
    call->SetRemoteTag("RT");
    call->SetRemoteContact("sip:200@10.0.0.9:5062");
    // One header with two entries has to be split and reversed: the caller receives p1, p2 and
    // must send Route p2 first, then p1, each on its own line.
    call->SetRouteSet(TSipMessage("SIP/2.0 200 OK\r\nRecord-Route: <sip:p1;lr>, <sip:p2;lr>\r\n\r\n"));
    const std::string routes = "Route: <sip:p2;lr>\r\nRoute: <sip:p1;lr>\r\n";

    const std::string invite = BuildInvite(*call, "0 8");
    // Cutting before CSeq keeps the request line, From, To, Via and routes in the comparison, so
    // it also shows that the Route lines follow the Via directly.
    EXPECT_EQ(invite.substr(0, invite.find("CSeq:")),
              "INVITE sip:200@10.0.0.9:5062 SIP/2.0\r\n"
              "From: <sip:100@sip.example.com>;tag=LTAG\r\n"
              "To: <sip:200@sip.example.com>;tag=RT\r\n"
              "Via: SIP/2.0/UDP 192.168.1.20:5075;rport;branch=z9hG4bKBRANCH0001\r\n" + routes);

    const std::string refer = BuildRefer(*call, "300");
    // The REFER puts branch before rport in its Via, the INVITE the other way round. Both orders
    // are valid SIP, but the text is compared exactly.
    EXPECT_EQ(refer.substr(0, refer.find("From:")),
              "REFER sip:200@10.0.0.9:5062 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.168.1.20:5075;branch=z9hG4bKBRANCH0001;rport\r\n" + routes);

    // The stored status picks the header name: 407 gives Proxy-Authorization and 401 gives
    // Authorization, as the REFER test shows.
    call->SetAuthStatus("407");
    call->SetAuthRealm("realm");
    call->SetAuthNonce("n1");
    const std::string withAuth = BuildInviteAuth(*call, "0 8");
    EXPECT_EQ(FirstLineOf(withAuth), "INVITE sip:200@10.0.0.9:5062 SIP/2.0");
    EXPECT_NE(call->GetAuthorization().find("uri=\"sip:200@10.0.0.9:5062\""), std::string::npos)
        << call->GetAuthorization();

    // Before the answer there is no dialog: the address of record, no routes.
    call->SetRemoteTag("");
    // Contact and route set are still stored on the call at this point, so the empty remote tag
    // alone sends the INVITE back to the remote URI without routes.
    EXPECT_EQ(FirstLineOf(BuildInvite(*call, "0 8")), "INVITE sip:200@sip.example.com SIP/2.0");
    EXPECT_EQ(BuildInvite(*call, "0 8").find("Route:"), std::string::npos);
}

// With qop auth-int the digest also hashes the message body, so the SDP must be final before the
// response is calculated. Changing the body afterwards would make the credentials invalid.
TEST_F(CallRequests, InviteWithCredentialsCoversTheBodyForAuthInt)
{
    call->SetAuthStatus("407");
    call->SetAuthRealm("realm");
    call->SetAuthNonce("n1");
    call->SetAuthQop("auth-int");
    const std::string text = BuildInviteAuth(*call, "0 8 3 110");
    // The client nonce is made while the INVITE is built and kept on the call, so it can be read
    // only after BuildInviteAuth. The expected digest needs that same value.
    const std::string cnonce = call->GetAuthCnonce();
    ASSERT_EQ(cnonce.size(), 32u);
    const std::string expected =
        "Proxy-Authorization: Digest username=\"100\",realm=\"realm\",nonce=\"n1\",uri=\"sip:200@sip.example.com\""
        ",response=\"" +
        DigestResponse("INVITE", "sip:200@sip.example.com", "100", "realm", "secret", "auth-int", "n1", cnonce,
                       kOffer) +
        "\",cnonce=\"" + cnonce + "\",nc=00000001,qop=\"auth-int\",algorithm=MD5";
    EXPECT_EQ(call->GetAuthorization(), expected);
    // GetAuthorization holds the header line without its CRLF, which is why one is added here. The
    // surrounding headers fix its place between Max-Forwards and Content-Type.
    EXPECT_NE(text.find("Max-Forwards: 70\r\n" + expected + "\r\nContent-Type: application/sdp\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(ContentOf(text), kOffer);
}

TEST_F(CallRequests, OkWithAnswerEchoesTheInvite)
{
    TSipMessage invite("INVITE sip:100@192.168.1.20 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1\r\n"
                       "Record-Route: <sip:p1;lr>, <sip:p2;lr>\r\n"
                       "From: <sip:200@sip.example.com>;tag=RT\r\n"
                       "To: <sip:100@10.0.0.5>\r\n"
                       "\r\n");
    // An answer has to repeat the Via, From and To of the request so the caller can match it. The
    // stored headers are used as received, and the call's own tag is added to the To.
    call->SetViaHeaders(invite.FVias);
    call->SetToHeader(invite.FTo);
    call->SetFromHeader(invite.FFrom);
    call->SetRouteSet(invite);
    // The answer's CSeq is the peer's number, 21, and not the local 3 that the call uses for its
    // own requests.
    call->SetRemoteCSeq(21);
    // An answer names the one chosen codec, so the m= line lists 8 and then 101 for telephone
    // events, rather than a list of offers.
    call->SetCodec(std::make_shared<FixedCodec>(8));
    const std::string body = "v=0\r\n"
                             "o=- 4711 0 IN IP4 192.168.1.20\r\n"
                             "s=Ombra SIP component\r\n"
                             "c=IN IP4 192.168.1.20\r\n"
                             "t=0 0\r\n"
                             "m=audio 8000 RTP/AVP 8 101\r\n"
                             "a=rtpmap:101 telephone-event/8000\r\n"
                             "a=fmtp:101 0-16\r\n"
                             "a=sendrecv\r\n";
    // The two Record-Route entries arrive in one header and leave as two lines in the order
    // received, p1 before p2; the caller does the reversing for its own Route lines.
    EXPECT_EQ(BuildOkWithSdp(*call), "SIP/2.0 200 OK\r\n"
                                     "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1\r\n"
                                     "To: <sip:100@10.0.0.5>;tag=LTAG\r\n"
                                     "From: <sip:200@sip.example.com>;tag=RT\r\n"
                                     "Record-Route: <sip:p1;lr>\r\n"
                                     "Record-Route: <sip:p2;lr>\r\n"
                                     "Call-ID: CALLID1\r\n"
                                     "CSeq: 21 INVITE\r\n"
                                     "Contact: <sip:100@192.168.1.20:5075>\r\n"
                                     "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
                                     "Content-Type: application/sdp\r\n"
                                     "Content-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(CallRequests, AckForTwoHundredCarriesRoutesAndCredentials)
{
    // The Contact carries expires=60 outside its brackets. That is a header parameter and must not
    // end up in the request line of the ACK.
    TSipMessage ok("SIP/2.0 200 OK\r\n"
                   "Via: SIP/2.0/UDP 192.168.1.20:5075;rport=5075;branch=z9hG4bKBRANCH0001\r\n"
                   "Record-Route: <sip:p1;lr>\r\n"
                   "From: <sip:100@sip.example.com>;tag=LTAG\r\n"
                   "To: <sip:200@sip.example.com>;tag=RT\r\n"
                   "Call-ID: CALLID1\r\n"
                   "CSeq: 3 INVITE\r\n"
                   "Contact: <sip:200@10.0.0.9:5062>;expires=60\r\n"
                   "\r\n");
    call->SetRouteSet(ok);
    // The digest names the call's remote URI although the ACK itself goes to the contact. No
    // challenge has been stored, so realm and nonce appear empty and the qop, cnonce and nc fields
    // are left out.
    const std::string response = DigestResponse("ACK", "sip:200@sip.example.com", "100", "", "secret", "", "", "", "");
    EXPECT_EQ(BuildAck(*call, ok),
              "ACK sip:200@10.0.0.9:5062 SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.168.1.20:5075;rport=5075;branch=z9hG4bKBRANCH0001\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:100@sip.example.com>;tag=LTAG\r\n"
              "To: <sip:200@sip.example.com>;tag=RT\r\n"
              "Route: <sip:p1;lr>\r\n"
              "Call-ID: CALLID1\r\n"
              "Contact: <sip:100@192.168.1.20:5075>\r\n"
              "CSeq: 3 ACK\r\n"
              "Proxy-Authorization: Digest username=\"100\",realm=\"\",nonce=\"\",uri=\"sip:200@sip.example.com\""
              ",response=\"" + response + "\",algorithm=MD5\r\n"
              "Content-Length: 0\r\n\r\n");
}

// An ACK for a refusal belongs to the INVITE's own transaction, so it repeats the Via and branch
// of the response. BuildAckForFailure works from the response alone and takes no call; without a
// Contact, the address in To becomes the target.
TEST_F(CallRequests, AckWithoutContactGoesToTheToAddress)
{
    TSipMessage failure("SIP/2.0 486 Busy here\r\n"
                        "Via: SIP/2.0/UDP 192.168.1.20:5075;branch=z9hG4bKX\r\n"
                        "From: <sip:100@sip.example.com>;tag=LTAG\r\n"
                        "To: <sip:200@10.0.0.9:5070>;tag=RT\r\n"
                        "Call-ID: CALLID1\r\n"
                        "CSeq: 3 INVITE\r\n\r\n");
    EXPECT_EQ(BuildAckForFailure(failure), "ACK sip:200@10.0.0.9:5070 SIP/2.0\r\n"
                                           "Via: SIP/2.0/UDP 192.168.1.20:5075;branch=z9hG4bKX\r\n"
                                           "Max-Forwards: 70\r\n"
                                           "From: <sip:100@sip.example.com>;tag=LTAG\r\n"
                                           "To: <sip:200@10.0.0.9:5070>;tag=RT\r\n"
                                           "Call-ID: CALLID1\r\n"
                                           "CSeq: 3 ACK\r\n"
                                           "Content-Length: 0\r\n\r\n");
    // The first 34 characters are the whole request line and its CR, which shows that BuildAck
    // falls back to the To address in the same way.
    EXPECT_EQ(BuildAck(*call, failure).substr(0, 34), "ACK sip:200@10.0.0.9:5070 SIP/2.0\r");
}

// The BYE goes to the contact while To and From keep the original URIs. No routes were set, so no
// Route line appears.
TEST_F(CallRequests, ByeInsideTheDialog)
{
    call->SetRemoteContact("sip:200@10.0.0.9:5062");
    call->SetRemoteTag("RT");
    EXPECT_EQ(BuildBye(*call), "BYE sip:200@10.0.0.9:5062 SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 192.168.1.20:5075;rport;branch=z9hG4bKBRANCH0001\r\n"
                               "To: <sip:200@sip.example.com>;tag=RT\r\n"
                               "From: <sip:100@sip.example.com>;tag=LTAG\r\n"
                               "Call-ID: CALLID1\r\n"
                               "Max-Forwards: 70\r\n"
                               "CSeq: 3 BYE\r\n"
                               "Content-Length: 0\r\n\r\n");
}

TEST_F(CallRequests, CancelOfAnUnchallengedCall)
{
    // A CANCEL is matched to its INVITE by the branch and the CSeq number, so both must equal the
    // INVITE's; just the method in CSeq differs. The To has no tag because nobody has answered
    // yet.
    EXPECT_EQ(BuildCancel(*call),
              "CANCEL sip:200@sip.example.com SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.168.1.20:5075;branch=z9hG4bKBRANCH0001;rport\r\n"
              "From: <sip:100@sip.example.com>;tag=LTAG\r\n"
              "To: <sip:200@sip.example.com>\r\n"
              "Call-ID: CALLID1\r\n"
              "CSeq: 3 CANCEL\r\n"
              "Proxy-Authorization: Digest username=\"100\",realm=\"\",nonce=\"\",uri=\"sip:200@sip.example.com\""
              ",response=\"" +
                  DigestResponse("CANCEL", "sip:200@sip.example.com", "100", "", "secret", "", "", "", "") +
                  "\",algorithm=MD5\r\n"
                  "Max-Forwards: 70\r\n"
                  "Content-Length: 0\r\n\r\n");
    // Stored Via headers replace the built one. Searching from the end of the request line through
    // to "From:" shows that the stored line stands alone.
    call->SetViaHeaders("Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKS\r\n");
    EXPECT_NE(BuildCancel(*call).find("SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKS\r\nFrom:"),
              std::string::npos);
}

TEST_F(CallRequests, ReferPlainAndWithCredentials)
{
    // The remote tag is set but no contact is, so the REFER keeps the remote URI as its target.
    call->SetRemoteTag("RT");
    const std::string plain = BuildRefer(*call, "300");
    EXPECT_EQ(plain, "REFER sip:200@sip.example.com SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP 192.168.1.20:5075;branch=z9hG4bKBRANCH0001;rport\r\n"
                     "From: <sip:100@sip.example.com>;tag=LTAG\r\n"
                     "To: <sip:200@sip.example.com>;tag=RT\r\n"
                     "Call-ID: CALLID1\r\n"
                     "Refer-To: <sip:300@sip.example.com>\r\n"
                     "Referred-By: <sip:100@sip.example.com>\r\n"
                     "Contact: <sip:100@192.168.1.20:5075>\r\n"
                     "CSeq: 3 REFER\r\n"
                     "Content-Length: 0\r\n\r\n");
    call->SetAuthStatus("401");
    call->SetAuthRealm("realm");
    call->SetAuthNonce("n");
    const std::string withAuth = BuildReferAuth(*call, "300");
    const std::string auth = "Authorization: Digest username=\"100\",realm=\"realm\",nonce=\"n\",uri=\"sip:200@sip.example.com\""
                             ",response=\"" +
                             DigestResponse("REFER", "sip:200@sip.example.com", "100", "realm", "secret", "", "n", "", "") +
                             "\",algorithm=MD5\r\n";
    // The request with credentials must equal the plain one except for the added line, so the
    // expectation is made by inserting that line before Refer-To. CSeq and branch stay the same
    // because nothing here changes them on the call.
    std::string expected = plain;
    expected.insert(expected.find("Refer-To:"), auth);
    EXPECT_EQ(withAuth, expected);
}

TEST_F(CallRequests, InfoCarriesOneDigit)
{
    call->SetRemoteContact("sip:200@10.0.0.9");
    call->SetRemoteTag("RT");
    const std::string text = BuildInfoDtmf(*call, "5");
    EXPECT_EQ(ContentOf(text), "Signal= 5\r\nDuration= 160\r\n");
    // "Signal= 5" with CRLF is 11 bytes and "Duration= 160" with CRLF is 15, together 26.
    EXPECT_NE(text.find("Content-Length: 26\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(0, text.find("branch=") + 7),
              "INFO sip:200@10.0.0.9 SIP/2.0\r\nVia: SIP/2.0/UDP 192.168.1.20:5075;branch=");
    // The branch value is left open: its prefix is checked, then 17 characters are skipped and the
    // rest is compared exactly.
    const std::string afterBranch = text.substr(text.find("branch=") + 7);
    EXPECT_EQ(afterBranch.substr(0, 7), "z9hG4bK");
    EXPECT_EQ(afterBranch.substr(17),
              "\r\nFrom: <sip:100@sip.example.com>;tag=LTAG\r\n"
              "To: <sip:200@sip.example.com>;tag=RT\r\n"
              "Call-ID: CALLID1\r\n"
              "CSeq: 3 INFO\r\n"
              "Max-Forwards: 70\r\n"
              "Contact: <sip:100@192.168.1.20:5075>\r\n"
              "Content-Type: application/dtmf-relay\r\n"
              "Content-Length: 26\r\n\r\n"
              "Signal= 5\r\nDuration= 160\r\n");
}

// A Refer-To from the far end, in the forms phones write it: whom the transfer's call goes
// to, and what is not followed.
TEST_F(CallRequests, ReferTargetIsANumberOfOurDomainOrAFullAddress)
{
    // Port 5070 becomes the account's own port, so the table can tell it from the SIP default
    // 5060.
    account->SetPort(5070);
    const struct {
        const char* Uri;
        // Empty when the address is not one to call.
        const char* Number;
        bool SipScheme;
        // True when the URI's header part, after the question mark, has a Replaces entry.
        bool Replaces;
    } cases[] = {
        {"sip:200@sip.example.com", "200", true, false},
        {"sip:200@sip.example.com:5070;transport=udp", "200", true, false},
        {"SIP:200@sip.example.com;user=phone", "200", true, false},
        {"sip:200@sip.example.com:5060", "200@sip.example.com:5060", true, false},
        {"sip:carol@127.0.0.2:5062;transport=udp?Subject=hi", "carol@127.0.0.2:5062", true, false},
        {"sip:carol@127.0.0.2?Replaces=abc%40h%3Bto-tag%3D1", "carol@127.0.0.2", true, true},
        {"sip:carol@127.0.0.2?X=1&replaces=abc", "carol@127.0.0.2", true, true},
        {"sip:127.0.0.2:5062", "", true, false},
        {"sip:@127.0.0.2", "", true, false},
        {"sip:carol@127.0.0.2:99999", "", true, false},
        {"sip:car\"ol@127.0.0.2", "", true, false},
        {"tel:+33123456789", "", false, false},
        {"sips:carol@127.0.0.2", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Uri);
        const TReferTarget target = ReadReferTarget(*account, c.Uri);
        EXPECT_EQ(target.Number, c.Number);
        EXPECT_EQ(target.SipScheme, c.SipScheme);
        EXPECT_EQ(target.Replaces, c.Replaces);
    }
}

TEST_F(CallRequests, ReferNotifyIsARequestOfTheCallsDialogWithASipfragBody)
{
    call->SetRemoteTag("RTAG");
    call->SetRemoteContact("sip:200@10.0.0.9:5062");
    // The arguments show up in the text as CSeq 17, id=12, the sipfrag line and expires=120; the
    // flag false keeps the subscription active.
    const std::string active = BuildReferNotify(*call, 17, 12, "SIP/2.0 100 Trying", false, 120);
    // The branch is new for this request, so it is read from the text and put into the
    // expectation.
    const std::string branch = active.substr(active.find("branch=") + 7, 17);
    EXPECT_EQ(active, "NOTIFY sip:200@10.0.0.9:5062 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 192.168.1.20:5075;rport;branch=" + branch + "\r\n"
                      "Max-Forwards: 70\r\n"
                      "From: <sip:100@sip.example.com>;tag=LTAG\r\n"
                      "To: <sip:200@sip.example.com>;tag=RTAG\r\n"
                      "Call-ID: CALLID1\r\n"
                      "CSeq: 17 NOTIFY\r\n"
                      "Contact: <sip:100@192.168.1.20:5075>\r\n"
                      "Event: refer;id=12\r\n"
                      "Subscription-State: active;expires=120\r\n"
                      "Content-Type: message/sipfrag;version=2.0\r\n"
                      "Content-Length: 20\r\n"
                      "\r\n"
                      "SIP/2.0 100 Trying\r\n");
    // With the flag true the state line turns to terminated with a reason, and the 120 seconds are
    // not written. The body is 21 characters plus CRLF, hence 23.
    const std::string final = BuildReferNotify(*call, 18, 12, "SIP/2.0 486 Busy Here", true, 120);
    EXPECT_NE(final.find("\r\nSubscription-State: terminated;reason=noresource\r\n"), std::string::npos) << final;
    EXPECT_EQ(ContentOf(final), "SIP/2.0 486 Busy Here\r\n");
    EXPECT_EQ(DeclaredLength(final), 23);
    EXPECT_NE(final.substr(final.find("branch=") + 7, 17), branch); // a request of its own
}
