#include "sip/TextSearch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

using namespace talvo::text;

namespace {

// A copy in a buffer of exactly the text's size, so that under AddressSanitizer a block load
// past the last byte is reported.
class TExactText {
public:
    explicit TExactText(const std::string& text) : FBuffer(new char[text.size() + 1]), FSize(text.size())
    {
        std::memcpy(FBuffer.get(), text.data(), text.size());
    }
    std::string_view View() const { return std::string_view(FBuffer.get(), FSize); }

private:
    std::unique_ptr<char[]> FBuffer;
    size_t FSize;
};

// Searches agree with the standard library's at every length and every offset of the match,
// on both sides of the sixteen-byte block boundaries.
TEST(TextSearch, FindsAgreeWithStringViewAtEveryOffset)
{
    for (size_t length = 0; length <= 70; ++length) {
        for (size_t at = 0; at <= length; ++at) {
            std::string text(length, 'a');
            // A near miss ("xz") shortly before the match ("xyz", cut short at the end of the
            // text) makes candidates whose first character agrees but the rest does not.
            if (at >= 3)
                text.replace(at - 3, 2, "xz");
            if (at < length)
                text.replace(at, std::min<size_t>(3, length - at), std::string("xyz").substr(0, length - at));
            SCOPED_TRACE(testing::Message() << "length " << length << ", at " << at << ": " << text);
            const TExactText exact(text);
            const std::string_view s = exact.View();
            EXPECT_EQ(Find(s, 'y'), s.find('y'));
            EXPECT_EQ(Find(s, 'q'), std::string_view::npos);
            for (const std::string_view needle : {"xy", "xyz", "az", "aaaa"})
                EXPECT_EQ(Find(s, needle), s.find(needle)) << needle;
            EXPECT_EQ(Find(s, ""), 0u);
            for (const std::string_view set : {"zy", "qy", "q", "", "wxyz", "vwxyz"})
                EXPECT_EQ(FindAny(s, set), s.find_first_of(set)) << set;
        }
    }
}

TEST(TextSearch, LineEndIsTheFirstCrLfOrNul)
{
    for (const char ending : {'\r', '\n', '\0'}) {
        for (size_t length = 0; length <= 40; ++length) {
            for (size_t at = 0; at <= length; ++at) {
                // Tabs and other low control characters are not line ends.
                std::string text(length, 'k');
                for (size_t i = 1; i < length; i += 4)
                    text[i] = '\t';
                if (at < length)
                    text[at] = ending;
                SCOPED_TRACE(testing::Message() << "ending " << int(ending) << ", length " << length << ", at " << at);
                const TExactText exact(text);
                const char* begin = exact.View().data();
                EXPECT_EQ(FindLineEnd(begin, begin + length) - begin, static_cast<std::ptrdiff_t>(at));
            }
        }
    }
}

TEST(TextSearch, TrimMidAndUpTo)
{
    EXPECT_EQ(Trim(" \t\x01 value \x7f\r"), "value");
    EXPECT_EQ(Trim("\x80x\xff"), "\x80x\xff"); // high bytes are kept
    EXPECT_EQ(Trim(" \t "), "");
    EXPECT_EQ(Mid("abcdef", 2, 3), "cde");
    EXPECT_EQ(Mid("abcdef", 4), "ef");
    EXPECT_EQ(Mid("abcdef", 6), "");
    EXPECT_EQ(Mid("abcdef", 60, 2), "");
    EXPECT_EQ(UpTo("host;lr", ';'), "host");
    EXPECT_EQ(UpTo("host", ';'), "host");
}

TEST(TextSearch, PrefixIgnoresTheCaseOfLettersOnly)
{
    static constexpr TPrefix kShort("cseq:");
    static constexpr TPrefix kLong("proxy-authenticate:"); // three words
    struct TCase {
        const TPrefix& Prefix;
        std::string Line;
        bool Starts;
    };
    // Lines as long as the prefix's words are compared word by word, shorter ones byte by
    // byte: each rule is tried both ways. 0x1A and CR are ':' and '-' without bit 5, which
    // only letters may differ in.
    const TCase cases[] = {
        {kShort, "CSeq: 1 INVITE", true},
        {kShort, "cSEQ:", true},
        {kShort, "CSeq 1 INVITE", false},
        {kShort, "CSeq 1", false},
        {kShort, "CSeq\x1a 1 INVITE", false},
        {kShort, "CSeq\x1a", false},
        {kShort, "CSe", false},
        {kShort, "", false},
        {kLong, "Proxy-Authenticate: Digest", true},
        {kLong, "PROXY-AUTHENTICATE:", true},
        {kLong, "Proxy\rAuthenticate: Digest", false},
        {kLong, "Proxy\rAuthenticate:", false},
        {kLong, "Proxy-Authenticate", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Line);
        const TExactText exact(c.Line);
        EXPECT_EQ(StartsNoCase(exact.View(), c.Prefix), c.Starts);
    }
}

} // namespace
