#include "sip/StreamFramer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::test {
namespace {

using TResult = TStreamFramer::TResult;

// Feeds Chunks one after the other and writes down what comes out: each message whole, "PING"
// for a keep-alive, "ERROR:why" (after which nothing more is fed).
std::vector<std::string> Frame(const std::vector<std::string>& chunks, size_t* leftOver = nullptr)
{
    TStreamFramer framer;
    std::vector<std::string> out;
    for (const std::string& chunk : chunks) {
        framer.Append(chunk);
        std::string_view message;
        TResult result;
        while ((result = framer.Next(message)) != TResult::NeedMore) {
            if (result == TResult::Message)
                out.emplace_back(message);
            else if (result == TResult::Ping)
                out.emplace_back("PING");
            else {
                out.push_back("ERROR:" + framer.ErrorText());
                EXPECT_EQ(framer.Next(message), TResult::Error) << "an error stays";
                return out;
            }
        }
    }
    if (leftOver)
        *leftOver = framer.Buffered();
    return out;
}

std::vector<std::string> Bytes(const std::string& stream)
{
    std::vector<std::string> chunks;
    for (const char c : stream)
        chunks.emplace_back(1, c);
    return chunks;
}

const std::string kInvite = "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5060\r\n"
                            "Content-Type: application/sdp\r\nContent-Length: 12\r\n\r\nv=0\r\no=- 1\r\n";
const std::string kOk = "SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
const std::string kNoLength = "OPTIONS sip:127.0.0.1 SIP/2.0\r\nCall-ID: x\r\n\r\n";
const std::string kCompact = "MESSAGE sip:a@127.0.0.1 SIP/2.0\r\nc: text/plain\r\nl:5\r\n\r\nhello";
// Spelt as peers spell it: any case, blanks around the colon and value, leading zeros.
const std::string kLooseLength = "NOTIFY sip:a SIP/2.0\r\ncontent-LENGTH \t:  003 \r\n\r\nabc";
// A body holding what looks like the end of a header and the start of a message.
const std::string kTrickyBody = "INFO sip:a SIP/2.0\r\nContent-Length: 15\r\n\r\n\r\n\r\nSIP/2.0 200";
// The header section exactly at its limit, the body at its own.
const std::string kBigHeader = "OPTIONS sip:a SIP/2.0\r\nX-Pad: " + std::string(TStreamFramer::kMaxHeader - 57, 'p') +
                               "\r\nContent-Length: 65535\r\n\r\n" + std::string(TStreamFramer::kMaxBody, 'b');

struct TFramingCase {
    const char* Name;
    std::string Stream;
    std::vector<std::string> Expected;
};

const std::vector<TFramingCase> kCases = {
    {"OneWithBody", kInvite, {kInvite}},
    {"JoinedRequestsAndResponses", kInvite + kOk + kNoLength + kInvite, {kInvite, kOk, kNoLength, kInvite}},
    {"NoLengthMeansNoBody", kNoLength + kOk, {kNoLength, kOk}},
    {"CompactAndLooseLengths", kCompact + kLooseLength, {kCompact, kLooseLength}},
    {"BodyThatLooksLikeMessages", kTrickyBody + kOk, {kTrickyBody, kOk}},
    {"PingsAndPongsBetweenMessages", "\r\n\r\n" + kOk + "\r\n" + kNoLength + "\r\n\r\n\r\n" + kOk,
     {"PING", kOk, kNoLength, "PING", kOk}},
    {"LargestHeaderAndBody", kBigHeader + kOk, {kBigHeader, kOk}},
    {"BytesThatStartNoMessage", kOk + "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
     {kOk, "ERROR:not a SIP message"}},
    {"HttpIsNoSip", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", {"ERROR:not a SIP message"}},
    {"LoneLineFeed", kOk + "\n" + kOk, {kOk, "ERROR:not a SIP message"}},
    {"WrongVersion", "SIP/3.0 200 OK\r\n\r\n", {"ERROR:not a SIP message"}},
    {"LongFirstWord", std::string(40, 'A') + " sip:a SIP/2.0\r\n\r\n", {"ERROR:not a SIP message"}},
    {"HeaderThatNeverEnds", "OPTIONS sip:a SIP/2.0\r\nX: " + std::string(TStreamFramer::kMaxHeader + 10, 'x'),
     {"ERROR:message header too large"}},
    {"HeaderLinesThatNeverEnd", kOk + "OPTIONS sip:a SIP/2.0\r\n" + [] {
         std::string lines;
         while (lines.size() <= TStreamFramer::kMaxHeader)
             lines += "X-Filler: 0123456789\r\n";
         return lines;
     }(), {kOk, "ERROR:message header too large"}},
    {"LengthNotANumber", "INFO sip:a SIP/2.0\r\nl: 1x\r\n\r\n1x", {"ERROR:bad Content-Length"}},
    {"NegativeLength", "INFO sip:a SIP/2.0\r\nContent-Length: -1\r\n\r\n", {"ERROR:bad Content-Length"}},
    {"EmptyLength", "INFO sip:a SIP/2.0\r\nContent-Length:\r\n\r\n", {"ERROR:bad Content-Length"}},
    {"LengthsThatDisagree", "INFO sip:a SIP/2.0\r\nl: 1\r\nContent-Length: 2\r\n\r\nab", {"ERROR:bad Content-Length"}},
    {"LengthOverTheLimit", "INFO sip:a SIP/2.0\r\nContent-Length: 65536\r\n\r\n", {"ERROR:Content-Length too large"}},
    {"LengthFarOverTheLimit", "INFO sip:a SIP/2.0\r\nContent-Length: 99999999999999999999999\r\n\r\n",
     {"ERROR:Content-Length too large"}},
};

void PrintTo(const TFramingCase& c, std::ostream* os)
{
    *os << c.Name;
}

class StreamFramerCases : public ::testing::TestWithParam<TFramingCase> {};

TEST_P(StreamFramerCases, SameWhateverTheBytesAreCutInto)
{
    const TFramingCase& c = GetParam();
    EXPECT_EQ(Frame({c.Stream}), c.Expected) << "in one read";
    EXPECT_EQ(Frame(Bytes(c.Stream)), c.Expected) << "a byte at a time";
    // Cut in two at every place (long streams at every 97th, which still crosses every kind of
    // boundary many times).
    const size_t step = c.Stream.size() > 4096 ? 97 : 1;
    for (size_t cut = 1; cut < c.Stream.size(); cut += step)
        ASSERT_EQ(Frame({c.Stream.substr(0, cut), c.Stream.substr(cut)}), c.Expected) << "cut at " << cut;
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamFramerCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(StreamFramer, WaitsForABodyLongerThanWhatArrivedAndKeepsItAll)
{
    size_t leftOver = 0;
    const std::string partial = kInvite.substr(0, kInvite.size() - 3);
    EXPECT_TRUE(Frame({kOk + partial}, &leftOver) == std::vector<std::string>{kOk});
    EXPECT_EQ(leftOver, partial.size());
    // A ping cut after its first line ending could still be a pong: both wait.
    EXPECT_TRUE(Frame({"\r\n"}, &leftOver).empty());
    EXPECT_EQ(leftOver, 2u);
    EXPECT_TRUE(Frame({"\r\n\r"}, &leftOver).empty());
    EXPECT_EQ(leftOver, 3u);
}

TEST(StreamFramer, AMessageComesOutOfTheBufferItWasReceivedIn)
{
    // Received straight into the framer, handed out without a copy: the view points into the
    // space the bytes were written to.
    TStreamFramer framer;
    const auto space = framer.Space(kOk.size());
    ASSERT_GE(space.size(), kOk.size());
    kOk.copy(space.data(), kOk.size());
    framer.Commit(kOk.size());
    std::string_view message;
    ASSERT_EQ(framer.Next(message), TResult::Message);
    EXPECT_EQ(message, kOk);
    EXPECT_EQ(message.data(), space.data());
    EXPECT_EQ(framer.Buffered(), 0u);
}

} // namespace
} // namespace talvo::test
