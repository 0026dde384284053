/*
 * Checks the STUN request builder, the key derivation and the answer parser against byte strings
 * written out by hand. Answer assembles a 32-byte reply that the parser cases reuse whole, cut
 * short, extended or with other type fields. The last test chains all three functions: a key goes
 * into a request, its transaction id is copied into a reply, and parsing must return the same key.
 */
#include "sip/Stun.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using namespace talvo;

namespace {

std::string Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    // The braces select the initializer-list constructor, so the result has exactly four bytes
    // even when some are zero.
    return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// A Binding Response (or, with another MessageType, any STUN message) carrying Key as its
// transaction id and one attribute of AttributeType holding the four address bytes.
std::string Answer(const std::string& key, uint16_t attributeType, const std::string& address4,
                   uint16_t messageType = 0x0101)
{
    std::string answer;
    // Both type fields go out high byte first: 0x0111 becomes 01 11.
    answer += static_cast<char>(messageType >> 8);
    answer += static_cast<char>(messageType & 0xff);
    // Twelve bytes follow the header: a 4-byte attribute header and an 8-byte value. The explicit
    // count keeps the leading NUL from ending the string.
    answer += std::string("\x00\x0c", 2);
    answer += key;
    answer += static_cast<char>(attributeType >> 8);
    answer += static_cast<char>(attributeType & 0xff);
    answer += std::string("\x00\x08\x00\x01\x13\x88", 6); // length, reserved, family, port 5000
    answer += address4;
    return answer;
}

const std::string kKey = "0123456789ABCDEF";

TEST(StunRequest, IsTwentyEightBytesWithTheKeyAsTransactionId)
{
    const std::string request = BuildStunRequest(kKey);
    const std::string expected = std::string("\x00\x01\x00\x08", 4) + kKey +
                                 std::string("\x00\x03\x00\x04\x00\x00\x00\x00", 8);
    EXPECT_EQ(request, expected);
    EXPECT_EQ(request.size(), 28u);
}

TEST(StunRequest, KeyIsCutOrPaddedToSixteenBytes)
{
    // Offset 4 skips the message type and length.
    EXPECT_EQ(BuildStunRequest(kKey + "XYZ").substr(4, 16), kKey);
    EXPECT_EQ(BuildStunRequest("abc").substr(4, 16), "abc" + std::string(13, '\0'));
    EXPECT_EQ(BuildStunRequest("abc").size(), 28u);
}

TEST(StunRequest, KeyIsTheCallIdWithoutItsFirstFifteenAndLastCharacters)
{
    // The key is the sixteen characters before the last one: 32 characters lose fifteen in front,
    // 17 lose none, and 16 are too few.
    EXPECT_EQ(StunKey("0123456789ABCDEFGHIJKLMNOPQRSTUV"), "FGHIJKLMNOPQRSTU");
    EXPECT_EQ(StunKey("0123456789ABCDEFG"), "0123456789ABCDEF"); // the shortest that has one
    EXPECT_EQ(StunKey("0123456789ABCDEF"), "");
    EXPECT_EQ(StunKey("SHORT"), "");
}

// MappedAddress is compared only when Read is true.
struct TAnswerCase {
    const char* Name;
    std::string Datagram;
    bool Read;
    std::string MappedAddress;
};

TEST(StunAnswer, ReadsKeyAndMappedAddressOfBindingResponsesOnly)
{
    const std::string good = Answer(kKey, 0x0001, Address(127, 1, 2, 3));
    // An answer whose first attribute is not 0x0001 still parses and yields its key, with an empty
    // address. Type 0x0101 shares its low byte with 0x0001, so it catches a comparison that
    // ignores the high byte.
    const TAnswerCase cases[] = {
        {"mapped address", good, true, "127.1.2.3"},
        {"high bytes", Answer(kKey, 0x0001, Address(255, 128, 0, 254)), true, "255.128.0.254"},
        {"bytes after the address", good + "trailing", true, "127.1.2.3"},
        {"other first attribute", Answer(kKey, 0x0004, Address(127, 1, 2, 3)), true, ""},
        {"attribute type 0x0101", Answer(kKey, 0x0101, Address(127, 1, 2, 3)), true, ""},
        {"one byte short", good.substr(0, 31), false, ""},
        {"header only", good.substr(0, 20), false, ""},
        {"empty", "", false, ""},
        {"error response", Answer(kKey, 0x0001, Address(127, 1, 2, 3), 0x0111), false, ""},
        {"binding request", Answer(kKey, 0x0001, Address(127, 1, 2, 3), 0x0001), false, ""},
        {"SIP message", "SIP/2.0 200 OK\r\nCall-ID: 0123456789ABCDEF\r\n\r\n", false, ""},
    };
    for (const TAnswerCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::optional<TStunAnswer> answer = ParseStunAnswer(c.Datagram);
        // A mismatch ends the whole test, so later rows do not run.
        ASSERT_EQ(answer.has_value(), c.Read);
        if (answer) {
            EXPECT_EQ(answer->Key, kKey);
            EXPECT_EQ(answer->MappedAddress, c.MappedAddress);
        }
    }
}

TEST(StunAnswer, KeyOfTheRequestComesBack)
{
    // What the engine sends, answered, gives the key it looks the account up by.
    const std::string key = StunKey("a84b4c76e66710@pbx.example.org-1");
    const std::string request = BuildStunRequest(key);
    // The id is taken from the request's own bytes, not from key, so a misplaced id would show up
    // here.
    const std::optional<TStunAnswer> answer = ParseStunAnswer(Answer(request.substr(4, 16), 0x0001, Address(10, 0, 0, 1)));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Key, key);
    EXPECT_EQ(answer->MappedAddress, "10.0.0.1");
}

} // namespace
