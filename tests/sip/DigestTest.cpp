/*
 * Checks the random identifiers, the digest response and the header lines that carry it. The parts
 * build on each other: DigestResponse is first compared with fixed values and then serves as the
 * reference for the response inside the lines that AuthorizationLine writes. In the later tests a
 * TChallengeData holds the state: it is filled from a challenge, and AuthorizationLine writes the
 * client nonce and the count back into it. A line therefore has to be made before a test can know
 * which nonce to expect in it.
 */
#include "sip/Digest.h"
#include "base/Identifiers.h"
#include <gtest/gtest.h>
#include <regex>
#include <set>

using namespace talvo;

TEST(Identifiers, HaveTheirFormAndAreFresh)
{
    // Letters must be upper case here, unlike the digest's client nonce, which is checked for
    // lower case further down.
    const std::regex upperHex("^[0-9A-F]+$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = NewCallId(), tag = NewTag(), branch = NewBranch();
        EXPECT_EQ(id.size(), 32u);
        EXPECT_TRUE(std::regex_match(id, upperHex)) << id;
        EXPECT_EQ(tag.size(), 9u);
        EXPECT_TRUE(std::regex_match(tag, upperHex)) << tag;
        // 17 is the 7 characters of the prefix that RFC 3261 prescribes plus 10 hex digits. This
        // is an ASSERT because substr(7) below would throw on a branch shorter than the prefix.
        ASSERT_EQ(branch.size(), 17u);
        EXPECT_EQ(branch.substr(0, 7), "z9hG4bK");
        EXPECT_TRUE(std::regex_match(branch.substr(7), upperHex)) << branch;
        // insert() reports false in second when the value is already there. Only Call-IDs are
        // collected; tags and branches are checked for their form alone.
        EXPECT_TRUE(seen.insert(id).second) << "repeated Call-ID " << id;
    }
}

TEST(Identifiers, RandomBelowStaysInRange)
{
    std::set<uint32_t> values;
    for (int i = 0; i < 500; ++i) {
        // The bound is exclusive: 7 allows 0 to 6.
        const uint32_t v = RandomBelow(7);
        EXPECT_LT(v, 7u);
        values.insert(v);
    }
    // With even draws a given value stays out 500 times with a chance of (6/7)^500, about 3 in
    // 10^34, so a failure here points to the generator and not to bad luck.
    EXPECT_EQ(values.size(), 7u); // every value turns up in 500 draws
}

TEST(Digest, Md5OfKnownTexts)
{
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
}

// The fields from method to body stand in the order of DigestResponse's parameters. All are plain
// C strings, so two swapped values in a case would still compile. The name becomes part of the
// test's name and must be unique and free of blanks and punctuation.
struct DigestCase {
    const char* name;
    const char *method, *uri, *user, *realm, *password, *qop, *nonce, *cnonce, *body;
    const char* expected;
};

class DigestResponseTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(DigestResponseTest, MatchesIndependentComputation)
{
    const DigestCase& c = GetParam();
    // The count is left to its default. The RFC's example was computed with nc=00000001, so that
    // case also pins the default.
    EXPECT_EQ(DigestResponse(c.method, c.uri, c.user, c.realm, c.password, c.qop, c.nonce, c.cnonce, c.body),
              c.expected);
}

// AuthInt and AuthIntEmptyBody differ in nothing but the body, so their different results show
// that the body is hashed under auth-int.
INSTANTIATE_TEST_SUITE_P(
    Cases, DigestResponseTest,
    ::testing::Values(
        // The worked example of RFC 2617 section 3.5.
        DigestCase{"Rfc2617", "GET", "/dir/index.html", "Mufasa", "testrealm@host.com", "Circle Of Life", "auth",
                   "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "", "6629fae49393a05397450978507c4ef1"},
        // auth-int covers the body; the values were computed with another MD5 implementation.
        DigestCase{"AuthInt", "INVITE", "sip:bob@biloxi.com", "alice", "atlanta.com", "secret", "auth-int",
                   "84a4cc6f3082121f32b42a2187831a9e", "0a4f113b", "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\n",
                   "16ef354b612f95a6ca92562dbe48fa74"},
        DigestCase{"AuthIntEmptyBody", "INVITE", "sip:bob@biloxi.com", "alice", "atlanta.com", "secret", "auth-int",
                   "84a4cc6f3082121f32b42a2187831a9e", "0a4f113b", "", "1babe8bad32cb70ab822770dff64aa0d"},
        // Without qop neither the client nonce nor the count take part.
        DigestCase{"NoQop", "REGISTER", "sip:atlanta.com", "alice", "atlanta.com", "secret", "",
                   "84a4cc6f3082121f32b42a2187831a9e", "ignored", "", "0534730df9b76ff85088704104e68f4d"}),
    [](const auto& info) { return std::string(info.param.name); });

// One challenge, the request that answers it, and what must come out: the header's name and
// everything between the response and the algorithm.
struct SuffixCase {
    const char* name;
    TAuthRequest request;
    const char* code;
    const char* qop;
    const char* opaque;
    const char* headerName;
    const char* suffix; // with <C> standing for the drawn client nonce
};

class AuthorizationLineTest : public ::testing::TestWithParam<SuffixCase> {};

TEST_P(AuthorizationLineTest, HasTheLayoutOfItsRequest)
{
    const SuffixCase& c = GetParam();
    // The count and the client nonce are not given here; AuthorizationLine fills them in.
    TChallengeData challenge{c.code, "r", "n", c.opaque, c.qop};
    const std::string line = AuthorizationLine(c.request, "M", "sip:u", "", "user", "pw", challenge);

    std::string suffix = c.suffix;
    // The server's opaque goes back unchanged; with a qop the client nonce is drawn: 32
    // lower-case hex digits, kept with the challenge for the next request.
    EXPECT_EQ(challenge.Opaque, c.opaque);
    if (std::string(c.qop).empty()) {
        EXPECT_EQ(challenge.Cnonce, "");
    } else {
        EXPECT_TRUE(std::regex_match(challenge.Cnonce, std::regex("^[0-9a-f]{32}$"))) << challenge.Cnonce;
        EXPECT_EQ(challenge.NonceCount, 1);
    }
    // Cases without qop have no mark and keep their suffix as written. Otherwise the three
    // characters of the mark give way to the 32 digits just drawn.
    const auto mark = suffix.find("<C>");
    if (mark != std::string::npos)
        suffix.replace(mark, 3, challenge.Cnonce);
    // Computed only now because it needs the drawn nonce. The default count fits the nc=00000001
    // in the suffixes.
    const std::string response = DigestResponse("M", "sip:u", "user", "r", "pw", c.qop, "n", challenge.Cnonce, "");
    // The whole line is compared, so the order, quoting and spacing of the parameters matter, and
    // no line end may follow.
    EXPECT_EQ(line, std::string(c.headerName) + ": Digest username=\"user\",realm=\"r\",nonce=\"n\",uri=\"sip:u\"" +
                        ",response=\"" + response + "\"" + suffix + ",algorithm=MD5");
}

// In these cases 401 gives Authorization and 407 Proxy-Authorization whatever the request, while
// for 403 the request decides: proxy for Register, plain for Invite. The place and quoting of qop
// and the presence of opaque vary too, so each suffix is written out in full.
INSTANTIATE_TEST_SUITE_P(
    Forms, AuthorizationLineTest,
    ::testing::Values(
        SuffixCase{"RegisterB", TAuthRequest::Register, "401", "auth", "op", "Authorization",
                   ",qop=auth,cnonce=\"<C>\",nc=00000001,opaque=\"op\""},
        SuffixCase{"RegisterCBare", TAuthRequest::Register, "407", "auth", "", "Proxy-Authorization",
                   ",cnonce=\"<C>\",nc=00000001,qop=auth"},
        SuffixCase{"RegisterE", TAuthRequest::Register, "401", "", "op", "Authorization", ",opaque=\"\""},
        SuffixCase{"Register403IsProxy", TAuthRequest::Register, "403", "", "", "Proxy-Authorization",
                   ",opaque=\"\""},
        SuffixCase{"UnregisterA", TAuthRequest::RegisterExpiry0, "401", "auth", "",
                   "Authorization", ",qop=\"auth\",cnonce=\"<C>\",nc=00000001,opaque=\"\""},
        SuffixCase{"UnregisterE", TAuthRequest::RegisterExpiry0, "401", "", "", "Authorization", ",opaque=\"\""},
        SuffixCase{"MessageA", TAuthRequest::Message, "407", "auth", "op", "Proxy-Authorization",
                   ",qop=\"auth\",cnonce=\"<C>\",nc=00000001,opaque=\"op\""},
        SuffixCase{"MessageNone", TAuthRequest::Message, "401", "", "op", "Authorization", ""},
        SuffixCase{"InviteA", TAuthRequest::Invite, "407", "auth", "op", "Proxy-Authorization",
                   ",qop=\"auth\",cnonce=\"<C>\",nc=00000001,opaque=\"op\""},
        SuffixCase{"InviteCQuoted", TAuthRequest::Invite, "401", "auth", "", "Authorization",
                   ",cnonce=\"<C>\",nc=00000001,qop=\"auth\""},
        SuffixCase{"Invite403IsAuthorization", TAuthRequest::Invite, "403", "", "", "Authorization", ""},
        SuffixCase{"AckUnchallengedIsProxy", TAuthRequest::Ack, "", "", "", "Proxy-Authorization", ""},
        SuffixCase{"CancelA", TAuthRequest::CancelOrRefer, "401", "auth", "", "Authorization",
                   ",qop=\"auth\",cnonce=\"<C>\",nc=00000001,opaque=\"\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The replay protection a server may apply: nc never repeats for a nonce, and every challenge
// gets a client nonce of its own.
TEST(DigestState, CountsPerNonceAndDrawsAClientNoncePerChallenge)
{
    TChallengeData challenge;
    RenewChallenge(challenge, "401", "r", "n1", "", "auth");
    // Skips the 4 characters of the key and takes the 8 digits. Without a match npos + 4 wraps to
    // 3, which yields other text and fails the comparison.
    const auto nc = [](const std::string& line) { return line.substr(line.find(",nc=") + 4, 8); };
    // Searching for cnonce and not just nonce matters, as the server's nonce comes earlier in the
    // line.
    const auto cnonce = [](const std::string& line) {
        const size_t at = line.find("cnonce=\"") + 8;
        return line.substr(at, line.find('"', at) - at);
    };

    const std::string first = AuthorizationLine(TAuthRequest::Register, "REGISTER", "sip:u", "", "user", "pw", challenge);
    // No RenewChallenge lies between the two lines, so only the count may move.
    const std::string second = AuthorizationLine(TAuthRequest::Register, "REGISTER", "sip:u", "", "user", "pw", challenge);
    EXPECT_EQ(nc(first), "00000001");
    EXPECT_EQ(nc(second), "00000002");
    EXPECT_EQ(cnonce(first), cnonce(second));
    // The count takes part in the response: the same request with another count differs.
    EXPECT_EQ(second.substr(second.find("response=")),
              "response=\"" + DigestResponse("REGISTER", "sip:u", "user", "r", "pw", "auth", "n1", cnonce(second), "",
                                             "00000002") +
                  "\",cnonce=\"" + cnonce(second) + "\",nc=00000002,qop=auth,algorithm=MD5");

    // The same nonce challenged again (a refresh): a new client nonce, the count goes on.
    RenewChallenge(challenge, "401", "r", "n1", "", "auth");
    const std::string third = AuthorizationLine(TAuthRequest::Register, "REGISTER", "sip:u", "", "user", "pw", challenge);
    EXPECT_EQ(nc(third), "00000003");
    EXPECT_NE(cnonce(third), cnonce(first));

    // A new nonce starts the count over.
    RenewChallenge(challenge, "401", "r", "n2", "", "auth");
    const std::string fourth = AuthorizationLine(TAuthRequest::Register, "REGISTER", "sip:u", "", "user", "pw", challenge);
    EXPECT_EQ(nc(fourth), "00000001");
    EXPECT_NE(cnonce(fourth), cnonce(third));
}
