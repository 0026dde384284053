/*
 * Checks the text of the REGISTER requests built from an account, for registering and
 * unregistering, with and without credentials. Each test starts from the fixture's account, adds
 * what it needs, such as the fields of a challenge, and calls one builder. The result is compared
 * with text put together from the shared opening headers and a digest computed here. Most
 * comparisons are of the whole message, so header order and spacing count as much as content.
 */
#include "sip/Account.h"
#include "sip/Digest.h"
#include "sip/RegistrationRequests.h"
#include <gtest/gtest.h>

using namespace talvo;

namespace {

class RegistrationRequests : public ::testing::Test {
protected:
    // Branch, tag, Call-ID and CSeq are set to fixed values so that whole messages can be
    // compared. Head repeats them literally, so the two must change together.
    void SetUp() override
    {
        a = std::make_shared<TAccount>("", "127.0.0.1", "100", "secret", "");
        a->SetDomain("sip.example.com");
        a->SetLocalIp("192.168.1.20");
        a->SetLocalPort(5075);
        a->SetCSeq(7);
        a->SetBranch("z9hG4bKABCDEF0123");
        a->SetTag("TAG123456");
        a->SetCallId("0123456789ABCDEF0123456789ABCDEF");
    }

    // The between text lands after Call-ID and before CSeq. The REGISTER answering a 401 needs it
    // because its User-Agent stands there, while the plain one has it after Contact.
    std::string Head(const std::string& between = "")
    {
        return "REGISTER sip:sip.example.com SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 192.168.1.20:5075;rport;branch=z9hG4bKABCDEF0123\r\n"
               "From: <sip:100@sip.example.com>;tag=TAG123456\r\n"
               "To: <sip:100@sip.example.com>\r\n"
               "Call-ID: 0123456789ABCDEF0123456789ABCDEF\r\n" +
               between + "CSeq: 7 REGISTER\r\n";
    }

    // An empty qop with an empty cnonce gives the older digest form, which hashes neither a client
    // nonce nor a count.
    std::string Response(const std::string& qop, const std::string& cnonce)
    {
        return DigestResponse("REGISTER", "sip:sip.example.com", "100", "realm", "secret", qop, "nonce1", cnonce,
                              "");
    }

    std::shared_ptr<TAccount> a;
};

} // namespace

TEST_F(RegistrationRequests, PlainRegister)
{
    EXPECT_EQ(BuildRegister(*a), Head() +
                                     "Contact: <sip:100@192.168.1.20:5075>;expires=3600;q=0.90\r\n"
                                     "User-Agent: VorAreraz 2.99\r\n"
                                     "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
                                     "Max-Forwards: 70\r\n"
                                     "Expires: 3600\r\n"
                                     "Content-Length: 0\r\n\r\n");
}

TEST_F(RegistrationRequests, PublicAddressChangesContactNotVia)
{
    a->SetPublicAddress("203.0.113.7");
    a->SetDisplayName("Anne");
    const std::string text = BuildRegister(*a);
    EXPECT_NE(text.find("Via: SIP/2.0/UDP 192.168.1.20:5075;"), std::string::npos);
    EXPECT_NE(text.find("Contact: <sip:100@203.0.113.7:5075>;expires=3600;q=0.90\r\n"), std::string::npos);
    EXPECT_NE(text.find("From: \"Anne\" <sip:100@sip.example.com>;tag="), std::string::npos);
    EXPECT_NE(text.find("To: \"Anne\" <sip:100@sip.example.com>\r\n"), std::string::npos);
}

// In SIP, a Contact of * is valid only with Expires: 0, and together they remove every binding of
// the address.
TEST_F(RegistrationRequests, PlainUnregister)
{
    EXPECT_EQ(BuildUnregister(*a), Head() +
                                       "Contact: *\r\n"
                                       "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
                                       "Max-Forwards: 70\r\n"
                                       "Expires: 0\r\n"
                                       "Content-Length: 0\r\n\r\n");
}

TEST_F(RegistrationRequests, RegisterWithCredentialsAfter401)
{
    a->SetChallengeCode("401");
    a->SetRealm("realm");
    a->SetNonce("nonce1");
    a->SetQop("auth");
    a->SetOpaque("op1");
    const std::string text = BuildRegisterAuth(*a);
    // The client nonce is drawn during the build, so the expected digest can be computed only
    // afterwards, from the value left in the account.
    EXPECT_EQ(text,
              Head("User-Agent: VorAreraz 2.99\r\n") +
                  "Contact: <sip:100@192.168.1.20:5075>;expires=3600;q=0.90\r\n"
                  "Authorization: Digest username=\"100\",realm=\"realm\",nonce=\"nonce1\",uri=\"sip:sip.example.com\""
                  ",response=\"" + Response("auth", a->GetCnonce()) + "\",qop=auth,cnonce=\"" + a->GetCnonce() +
                  "\",nc=00000001,opaque=\"op1\",algorithm=MD5\r\n"
                  "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
                  "Max-Forwards: 70\r\n"
                  "Expires: 3600\r\n"
                  "Content-Length: 0\r\n\r\n");
}

// A 407 selects Proxy-Authorization where a 401 gives Authorization. With no opaque the parameter
// is left out, and qop follows nc instead of coming before cnonce.
TEST_F(RegistrationRequests, QopWithoutOpaqueStoresTheDrawnClientNonce)
{
    a->SetChallengeCode("407");
    a->SetRealm("realm");
    a->SetNonce("nonce1");
    a->SetQop("auth");
    const std::string text = BuildRegisterAuth(*a);
    const std::string cnonce = a->GetCnonce();
    EXPECT_EQ(a->GetOpaque(), "");
    ASSERT_EQ(cnonce.size(), 32u);
    EXPECT_NE(text.find("\r\nProxy-Authorization: Digest username=\"100\",realm=\"realm\",nonce=\"nonce1\","
                        "uri=\"sip:sip.example.com\",response=\"" + Response("auth", cnonce) + "\",cnonce=\"" +
                        cnonce + "\",nc=00000001,qop=auth,algorithm=MD5\r\n"),
              std::string::npos)
        << text;
}

// Without qop the header carries no cnonce or nc, yet opaque is written even though it is empty.
TEST_F(RegistrationRequests, UnregisterWithCredentials)
{
    a->SetChallengeCode("401");
    a->SetRealm("realm");
    a->SetNonce("nonce1");
    EXPECT_EQ(BuildUnregisterAuth(*a),
              Head() + "Contact: *\r\n"
                       "Authorization: Digest username=\"100\",realm=\"realm\",nonce=\"nonce1\",uri=\"sip:sip.example.com\""
                       ",response=\"" + Response("", "") + "\",opaque=\"\",algorithm=MD5\r\n"
                       "Max-Forwards: 70\r\n"
                       "Expires: 0\r\n"
                       "Content-Length: 0\r\n\r\n");
}
