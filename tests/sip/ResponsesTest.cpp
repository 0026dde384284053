/*
 * Checks the text of SIP answers and MESSAGE requests by comparing what the Build functions return
 * with literal strings. The input is either a request parsed from text, or a call and an account
 * whose fields are set by hand to fixed values that can be found again in the output. Parts that
 * differ from run to run (To tag, branch, cnonce) are cut out of the result first and then put
 * into the expected string. The remaining text is thus compared byte for byte, so header order is
 * part of what these tests fix.
 */
#include "sip/Call.h"
#include "sip/Account.h"
#include "sip/Digest.h"
#include "sip/Responses.h"
#include "sip/SipMessage.h"
#include <gtest/gtest.h>

using namespace talvo;

namespace {

// Holds its own CR LF, so the same constant serves as a line of the request and as the expected
// line of the answer: a Via has to come back unchanged.
const char* kVia = "Via: SIP/2.0/UDP 10.0.0.9:5060;branch=z9hG4bK1\r\n";

// Extra must be whole header lines, each with its CR LF, because it is pasted between To and
// Call-ID. The To line has no tag, as in a request outside a dialog, which lets a test see whether
// an answer adds one.
TSipMessage Request(const std::string& method, const std::string& extra = "")
{
    return TSipMessage(method + " sip:100@10.0.0.5 SIP/2.0\r\n" + kVia +
                       "f: <sip:200@10.0.0.9>;tag=F1\r\n"
                       "t: <sip:100@10.0.0.5>\r\n" +
                       extra + "Call-ID: C1\r\n" + "CSeq: 5 " + method + "\r\n\r\n");
}

std::shared_ptr<TAccount> MakeAccount()
{
    auto a = std::make_shared<TAccount>("", "127.0.0.1", "100", "secret", "");
    a->SetDomain("sip.example.com");
    a->SetLocalIp("192.168.1.20");
    a->SetLocalPort(5075);
    a->SetTag("ATAG");
    return a;
}

} // namespace

TEST(Responses, CopiedFromTheRequest)
{
    const TSipMessage invite = Request("INVITE");
    // Compact header names come back as the peer wrote them; no To tag is added.
    EXPECT_EQ(BuildResponse(invite, "180 Ringing"), std::string("SIP/2.0 180 Ringing\r\n") + kVia +
                                                        "t: <sip:100@10.0.0.5>\r\n"
                                                        "f: <sip:200@10.0.0.9>;tag=F1\r\n"
                                                        "Call-ID: C1\r\n"
                                                        "CSeq: 5 INVITE\r\n"
                                                        "Content-Length: 0\r\n\r\n");
    // Record-Route lines go back only in the answers that set up a dialog: elsewhere they
    // mean nothing and only make the answer larger than the question.
    const TSipMessage routedInvite = Request("INVITE", "Record-Route: <sip:p1;lr>\r\n");
    EXPECT_NE(BuildResponse(routedInvite, "180 Ringing").find("Record-Route: <sip:p1;lr>\r\n"), std::string::npos);
    // Same INVITE as above, so only the status decides here; the BYE below has a 200 and still
    // gets no Record-Route, so the method counts as well.
    EXPECT_EQ(BuildResponse(routedInvite, "481 Call/Transaction Does Not Exist").find("Record-Route"), std::string::npos);
    const TSipMessage routedBye = Request("BYE", "Record-Route: <sip:p1;lr>\r\n");
    EXPECT_EQ(BuildResponse(routedBye, "200 OK").find("Record-Route"), std::string::npos);
    const TSipMessage info = Request("INFO", "Record-Route: <sip:p1;lr>\r\n");
    // The full comparison also proves that the Record-Route of the INFO is left out. From stands
    // before To here, the reverse of BuildResponse.
    EXPECT_EQ(BuildOk(info), std::string("SIP/2.0 200 OK\r\n") + kVia +
                                 "f: <sip:200@10.0.0.9>;tag=F1\r\n"
                                 "t: <sip:100@10.0.0.5>\r\n"
                                 "Call-ID: C1\r\n"
                                 "CSeq: 5 INFO\r\n"
                                 "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(BuildOptionsOk(Request("OPTIONS")),
              std::string("SIP/2.0 200 OK\r\n") + kVia +
                  "t: <sip:100@10.0.0.5>\r\n"
                  "f: <sip:200@10.0.0.9>;tag=F1\r\n"
                  "CSeq: 5 OPTIONS\r\n"
                  "Accept: application/sdp\r\n"
                  "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
                  "Call-ID: C1\r\n"
                  "Content-Length: 0\r\n\r\n");
    // The To line gains a tag of ours, as every final answer's must.
    const std::string refusal = BuildNotAcceptable(Request("INVITE", "Record-Route: <sip:p1;lr>\r\n"));
    // The marker searched for is 26 characters long (21 up to the closing '>' and 5 for
    // \";tag=\"), so the cut starts at the tag itself and takes its 9 digits.
    const std::string tag = refusal.substr(refusal.find("t: <sip:100@10.0.0.5>;tag=") + 26, 9);
    EXPECT_TRUE(tag.find_first_not_of("0123456789ABCDEF") == std::string::npos) << refusal;
    // With the tag put back, the rest must match exactly. The request had a Record-Route and the
    // answer has none: a 488 sets up no dialog.
    EXPECT_EQ(refusal,
              std::string("SIP/2.0 488 Not Acceptable Here\r\n") + kVia +
                  "f: <sip:200@10.0.0.9>;tag=F1\r\n"
                  "t: <sip:100@10.0.0.5>;tag=" + tag + "\r\n"
                  "Call-ID: C1\r\n"
                  "CSeq: 5 INVITE\r\n"
                  "Content-Length: 0\r\n\r\n");
}

TEST(Responses, FromTheCall)
{
    auto call = std::make_shared<TCall>(MakeAccount(), nullptr, "C1");
    // From here on the call's fields stand in for the request: BuildCallResponse gets no message,
    // so Via, tags and CSeq number must have been stored in the call beforehand.
    call->SetViaHeaders(kVia);
    call->SetLocalUri("sip:100@10.0.0.5");
    call->SetLocalTag("LT");
    call->SetRemoteUri("sip:200@10.0.0.9");
    call->SetRemoteTag("F1");
    call->SetRemoteCSeq(5);
    // From and To as the caller wrote them, whatever their display names hold.
    call->SetToHeader("To: <sip:100@10.0.0.5>");
    call->SetFromHeader("From: \"<b> Bob\" <sip:200@10.0.0.9>;tag=F1");
    // The stored To has no tag and gains the local one, LT; the stored From already ends in F1 and
    // must not get it twice. Both answers below share these lines.
    const std::string head = std::string(kVia) +
                             "To: <sip:100@10.0.0.5>;tag=LT\r\n"
                             "From: \"<b> Bob\" <sip:200@10.0.0.9>;tag=F1\r\n"
                             "Call-ID: C1\r\n"
                             "CSeq: 5 INVITE\r\n";
    EXPECT_EQ(BuildCallResponse(*call, "486 Busy here"), "SIP/2.0 486 Busy here\r\n" + head + "Content-Length: 0\r\n\r\n");
    // \"300\" is the number to redirect to, not a status: it becomes the user part of the Contact,
    // at the account's domain, while the status line says 302.
    EXPECT_EQ(BuildRedirect(*call, "300"),
              "SIP/2.0 302 Moved Temporarily\r\n" + head +
                  "Contact: <sip:300@sip.example.com>\r\n"
                  "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
                  "Content-Length: 0\r\n\r\n");
}

TEST(Messages, BodyLosesOneTrailingLineEnd)
{
    auto a = MakeAccount();
    // Five messages are built from this account and the last one still carries 9, so BuildMessage
    // uses the number as it stands; advancing it is left to the caller.
    a->SetCSeq(9);
    struct {
        std::string text, body;
    } cases[] = {{"Hello\r\n", "Hello"}, {"Hello\r\n\r\n", "Hello\r\n"}, {"", ""}, {"Bonjour à tous", "Bonjour à tous"}};
    for (const auto& c : cases) {
        const std::string text = BuildMessage(*a, "200", c.text);
        // The first blank line ends the headers, so a line end belonging to the body survives the
        // cut: \"Hello\\r\\n\\r\\n\" must leave \"Hello\\r\\n\", one line end fewer, not none.
        EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), c.body);
        // The length is that of the trimmed body in bytes, not characters: in UTF-8 the accented
        // letter takes two, which makes 15 for the 14 characters of the last case.
        EXPECT_NE(text.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n"), std::string::npos);
    }
    const std::string text = BuildMessage(*a, "200", "Hi");
    // The comparison stops before the branch, whose value is not known in advance.
    EXPECT_EQ(text.substr(0, text.find("branch=")),
              "MESSAGE sip:200@sip.example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.168.1.20:5075;rport;");
    const TSipMessage parsed(text);
    EXPECT_EQ(parsed.FCallId.size(), 32u);
    // A message does not share the Call-ID kept in the account.
    EXPECT_NE(parsed.FCallId, a->GetCallId());
    EXPECT_EQ(parsed.FCSeq, "9");
    // FFrom and FTo keep the whole header line with its name, whereas FCSeq above holds the number
    // without the method.
    EXPECT_EQ(parsed.FFrom, "From: <sip:100@sip.example.com>;tag=ATAG");
    EXPECT_EQ(parsed.FTo, "To: <sip:200@sip.example.com>");
    EXPECT_NE(text.find("\r\nContact: <sip:100@192.168.1.20:5075>\r\n"
                        "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
                        "Max-Forwards: 70\r\nContent-Type: text/plain\r\n"),
              std::string::npos);
}

TEST(Messages, ResentWithCredentialsFromTheChallenge)
{
    auto a = MakeAccount();
    // One more than the CSeq of the challenge. The repeated request must carry the account's
    // number, not copy the 9, while its Call-ID M1 does come from the challenge.
    a->SetCSeq(10);
    // A challenge does not bring the text back, so the body to resend is taken from the account;
    // it loses its line end as in BuildMessage, hence Content-Length 2.
    a->SetPendingMessage("Hi\r\n");
    const TSipMessage challenge("SIP/2.0 407 Proxy Authentication Required\r\n"
                                "Via: SIP/2.0/UDP 192.168.1.20:5075;rport=5075;branch=z9hG4bKM\r\n"
                                "From: <sip:100@sip.example.com>;tag=ATAG\r\n"
                                "To: <sip:200@sip.example.com>;tag=X\r\n"
                                "Call-ID: M1\r\n"
                                "CSeq: 9 MESSAGE\r\n"
                                "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\", opaque=\"o\"\r\n"
                                "\r\n");
    // A request of its own: our own Via with a new branch, not the challenge's, and a client
    // nonce drawn for this challenge (32 hex digits, not the server's opaque).
    const std::string resent = BuildMessageAuth(challenge, *a, "200");
    // 17 characters are the 7 of the cookie z9hG4bK and 10 digits.
    const std::string branch = resent.substr(resent.find("branch=") + 7, 17);
    EXPECT_NE(branch, "z9hG4bKM");
    const size_t at = resent.find("cnonce=\"") + 8;
    const std::string cnonce = resent.substr(at, resent.find('"', at) - at);
    ASSERT_EQ(cnonce.size(), 32u) << resent;
    // Recomputed with the cnonce just read, since the value changes with it. This proves which
    // inputs go into the digest, not the hash itself; opaque is not among them and is merely
    // echoed.
    const std::string response =
        DigestResponse("MESSAGE", "sip:200@sip.example.com", "100", "r", "secret", "auth", "n", cnonce, "");
    // The To line comes without the tag X of the challenge: that tag belongs to the refused
    // attempt, and the new request starts outside any dialog.
    EXPECT_EQ(resent,
              "MESSAGE sip:200@sip.example.com SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.168.1.20:5075;rport;branch=" + branch + "\r\n"
              "From: <sip:100@sip.example.com>;tag=ATAG\r\n"
              "To: <sip:200@sip.example.com>\r\n"
              "CSeq: 10 MESSAGE\r\n"
              "Call-ID: M1\r\n"
              "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
              "Contact: <sip:100@192.168.1.20:5075>\r\n"
              "Max-Forwards: 70\r\n"
              "Proxy-Authorization: Digest username=\"100\",realm=\"r\",nonce=\"n\",uri=\"sip:200@sip.example.com\""
              ",response=\"" + response + "\",qop=\"auth\",cnonce=\"" + cnonce + "\",nc=00000001,opaque=\"o\",algorithm=MD5\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Length: 2\r\n\r\nHi");
}
