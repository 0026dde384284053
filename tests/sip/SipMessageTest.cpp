/*
 * Checks what TSipMessage reads out of a SIP datagram. Parsing happens in the constructor, so a
 * test builds a message from literal text and then compares its public fields and a few accessors
 * with the expected values. Most groups walk a table of cases, where an empty string stands for a
 * field that must stay empty. The last group feeds truncated, random and oversized text through
 * ParseExact, which holds the bytes in a buffer of their exact size, and ExpectFieldsComeFromText
 * then looks for the copied values in the text that was examined.
 */
#include "sip/SipMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using talvo::TSipMessage;
using namespace std::string_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// First line: request-URI, request user and status code

struct TFirstLineCase {
    // The first line without its line end; the test adds CR LF and one more header line.
    std::string Text;
    std::string RequestUri;
    std::string RequestUser;
    std::string StatusCode;
};

TEST(SipMessage_FirstLine, RequestUriUserAndStatus)
{
    const TFirstLineCase cases[] = {
        {"SIP/2.0 200 OK", "", "", "200"},
        {"sip/2.0 486 Busy here", "", "", "486"},
        {"SIP/2.0 48", "", "", "48"},
        {"SIP/2.0", "", "", ""},
        {"INVITE sip:100@10.0.0.5 SIP/2.0", "sip:100@10.0.0.5", "100", ""},
        {"INVITE sip:10.0.0.5 SIP/2.0", "sip:10.0.0.5", "", ""},
        {"invite sip:100@10.0.0.5 SIP/2.0", "sip:100@10.0.0.5", "", ""},
        {"MESSAGE sip:200@pbx.local:5060 SIP/2.0", "sip:200@pbx.local:5060", "200", ""},
        {"Message sip:200@pbx.local SIP/2.0", "sip:200@pbx.local", "", ""},
        {"BYE sip:300@10.0.0.5 SIP/2.0", "sip:300@10.0.0.5", "", ""},
        {"INVITE sip: 42 @10.0.0.5 SIP/2.0 ", "sip: 42 @10.0.0.5", "42", ""},
        {"INVITE sip:100@10.0.0.5", "", "100", ""},   // no version: no URI, user still read
        {"INVITE tel:+3312345678@gw SIP/2.0", "tel:+3312345678@gw", "+3312345678", ""},
        {"INVITE sips:100@10.0.0.5 SIP/2.0", "sips:100@10.0.0.5", "100", ""},
        {"MESSAGE sips:200@pbx.local SIP/2.0", "sips:200@pbx.local", "200", ""},
        {"INVITE sip:", "", "", ""},
        {"INVITE ", "", "", ""},
        {"OPTIONS", "", "", ""},
        {"", "", "", ""},
    };
    for (const TFirstLineCase& c : cases) {
        // Adds the case's text to the failure output, since the expectations below share the same
        // source lines for every case.
        SCOPED_TRACE(c.Text);
        // The CSeq method is INVITE in every case, even for BYE, so a user found there would show
        // that the method was taken from CSeq rather than from the request line.
        const TSipMessage m(c.Text + "\r\nCSeq: 1 INVITE\r\n");
        EXPECT_EQ(m.FRequestUri, c.RequestUri);
        EXPECT_EQ(m.FRequestUser, c.RequestUser);
        EXPECT_EQ(m.FStatusCode, c.StatusCode);
    }
}

// The second line would be a complete request line if it stood first; read by mistake it would
// give "sip:1@h" and "1".
TEST(SipMessage_FirstLine, OnlyTheFirstLineGivesRequestUri)
{
    const TSipMessage m("SIP/2.0 200 OK\r\nINVITE sip:1@h SIP/2.0\r\n");
    EXPECT_EQ(m.FRequestUri, "");
    EXPECT_EQ(m.FRequestUser, "");
}

TEST(SipMessage_FirstLine, EveryStatusLineAppendsItsCode)
{
    // A second status-like line (for instance in a body) adds its code to the first.
    const TSipMessage m("SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\n\r\nSIP/2.0 180 Ringing\r\n");
    // "200" from the first line and "180" from the body are joined, because the body is scanned by
    // the same line rules as the headers. Code that compares this field with "200" does not match
    // such a message.
    EXPECT_EQ(m.FStatusCode, "200180");
}

// ---------------------------------------------------------------------------------------------
// Line splitting

TEST(SipMessage_Lines, CrLfCrAndLfAllEndALine)
{
    // Uses one ending of each kind, in the order CR, LF, CR LF, and closes with a line that has no
    // ending at all, which must still be read.
    const TSipMessage m("SIP/2.0 180 Ringing\rCall-ID: abc\nCSeq: 2 INVITE\r\nTo: <sip:b@h>;tag=9");
    EXPECT_EQ(m.FStatusCode, "180");
    EXPECT_EQ(m.FCallId, "abc");
    EXPECT_EQ(m.FCSeq, "2");
    EXPECT_EQ(m.FCSeqMethod, "INVITE");
    EXPECT_EQ(m.FToTag, "9");
}

TEST(SipMessage_Lines, LfCrIsTwoLineEnds)
{
    // LF then CR ends two lines; the header after them is still read from its first character.
    const TSipMessage m("SIP/2.0 200 OK\n\rCall-ID: x1\n\r\n\rCSeq: 5 BYE");
    EXPECT_EQ(m.FCallId, "x1");
    EXPECT_EQ(m.FCSeqMethod, "BYE");
    // The bytes between the two headers are LF CR LF CR, which never form CR LF CR LF, so no body
    // begins here.
    EXPECT_EQ(m.FBody, "");
}

TEST(SipMessage_Lines, EveryLineLengthAndEnding)
{
    // Line ends are searched in blocks of bytes; every length puts the end at another offset.
    // Tabs and other low control characters inside a value are not line ends.
    for (const char* ending : {"\r\n", "\n", "\r"}) {
        // Starts at 2 so that the value has a first and a last character of its own; both must be
        // ordinary letters because the value is trimmed.
        for (size_t length = 2; length <= 90; ++length) {
            std::string id(length, 'k');
            // Puts control characters at 1, 4, 7 and so on: a tab at odd places, a vertical tab at
            // even ones. The first and last characters stay 'k', since a tab at either end would
            // be trimmed and the comparison with id would fail. Length 3 gives "k\tk"; length 2 is
            // left as "kk".
            for (size_t i = 1; i + 1 < length; i += 3)
                id[i] = (i % 2) ? '\t' : '\x0b';
            SCOPED_TRACE(testing::Message() << "length " << length);
            // The s suffix makes the first operand a std::string; two plain character pointers
            // could not be joined with +.
            const std::string text = "SIP/2.0 200 OK"s + ending + "Call-ID: " + id + ending + "CSeq: 7 BYE" + ending;
            const TSipMessage m(text);
            EXPECT_EQ(m.FCallId, id);
            EXPECT_EQ(m.FCSeqMethod, "BYE");
            EXPECT_EQ(m.FStatusCode, "200");
        }
    }
}

// A blank, a tab or other text before the name prevents recognition. An indented line is therefore
// neither a header of its own nor joined to the line above it.
TEST(SipMessage_Lines, HeaderNamesMustStartTheLine)
{
    const TSipMessage m("SIP/2.0 200 OK\r\n Call-ID: a\r\nX-Call-ID: b\r\n\tCSeq: 1 INVITE\r\n");
    EXPECT_EQ(m.FCallId, "");
    EXPECT_EQ(m.FCSeqMethod, "");
}

// ---------------------------------------------------------------------------------------------
// Prefix recognition: long and compact names in any case, SDP letters in lower case only

struct TRecognitionCase {
    std::string Line;
    // False means that the line must leave the field empty.
    bool Recognised;
};

TEST(SipMessage_Prefixes, CallIdInEveryForm)
{
    // The colon belongs to the name that is matched, so "Call-ID v" and "i v" fail, while the
    // blank after the colon may be missing, as in "i:v".
    const TRecognitionCase cases[] = {
        {"Call-ID: v", true}, {"CALL-ID: v", true}, {"call-id: v", true}, {"Call-Id:v", true},
        {"i: v", true},       {"I: v", true},       {"i:v", true},        {"Call-ID v", false},
        {"i v", false},       {"CallID: v", false},
    };
    for (const TRecognitionCase& c : cases) {
        SCOPED_TRACE(c.Line);
        const TSipMessage m("SIP/2.0 200 OK\r\n" + c.Line + "\r\n");
        EXPECT_EQ(m.FCallId, c.Recognised ? "v" : "");
    }
}

TEST(SipMessage_Prefixes, CompactAndLongHeaderNamesInAnyCase)
{
    // The first line "x" is neither a request nor a status line, so the fields checked here can
    // come only from the header under test. The same holds for the loops below.
    for (const char* name : {"From:", "FROM:", "from:", "f:", "F:"}) {
        SCOPED_TRACE(name);
        const TSipMessage m("x\r\n"s + name + " <sip:al@h1>;tag=t1\r\n");
        EXPECT_EQ(m.FFromTag, "t1");
        EXPECT_EQ(m.FFromUser, "al");
    }
    for (const char* name : {"To:", "TO:", "to:", "t:", "T:"}) {
        SCOPED_TRACE(name);
        const TSipMessage m("x\r\n"s + name + " <sip:bo@h2>;tag=t2\r\n");
        EXPECT_EQ(m.FToTag, "t2");
        EXPECT_EQ(m.FToUser, "bo");
    }
    // Port and host come from the same line here; "SIP/2.0/UDP" in upper case is needed for the
    // split, as the Via cases further down show.
    for (const char* name : {"Via:", "VIA:", "via:", "v:", "V:"}) {
        SCOPED_TRACE(name);
        const TSipMessage m("x\r\n"s + name + " SIP/2.0/UDP 10.1.1.1:5070\r\n");
        EXPECT_EQ(m.FViaHost, "10.1.1.1");
        EXPECT_EQ(m.FViaPort, "5070");
    }
    for (const char* name : {"Contact:", "CONTACT:", "contact:", "m:", "M:"}) {
        SCOPED_TRACE(name);
        const TSipMessage m("x\r\n"s + name + " <sip:c@10.2.2.2:5090>\r\n");
        EXPECT_EQ(m.FContactUri, "sip:c@10.2.2.2:5090");
    }
    for (const char* name : {"CSeq:", "CSEQ:", "cseq:"}) {
        SCOPED_TRACE(name);
        const TSipMessage m("x\r\n"s + name + " 3 ACK\r\n");
        EXPECT_EQ(m.FCSeqMethod, "ACK");
    }
    for (const char* name : {"Record-Route:", "RECORD-ROUTE:", "record-route:"}) {
        SCOPED_TRACE(name);
        const TSipMessage m("x\r\n"s + name + " <sip:p1;lr>\r\n");
        EXPECT_EQ(m.RecordRouteCount(), 1);
    }
    // Both challenge headers fill the same fields, so a reader of FNonce cannot tell from it which
    // of the two was received.
    for (const char* name : {"WWW-Authenticate:", "www-authenticate:", "Proxy-Authenticate:",
                             "PROXY-AUTHENTICATE:"}) {
        SCOPED_TRACE(name);
        const TSipMessage m("x\r\n"s + name + " Digest nonce=\"n1\"\r\n");
        EXPECT_EQ(m.FNonce, "n1");
    }
    // No blank line comes before "Signal=", so the name is recognised wherever a line starts and
    // not just in a body.
    for (const char* name : {"Signal=", "SIGNAL=", "signal="}) {
        SCOPED_TRACE(name);
        const TSipMessage m("x\r\n"s + name + "7\r\n");
        EXPECT_EQ(m.FSignal, "7");
    }
}

// Header names match in any case, but "c=" and "m=" do not. The same two lines are parsed twice,
// and the change of case alone decides whether address, port and payloads are filled.
TEST(SipMessage_Prefixes, SdpLinesOnlyInLowerCase)
{
    const TSipMessage upper("x\r\n\r\nC=IN IP4 1.2.3.4\r\nM=audio 4000 RTP/AVP 0 8\r\n");
    EXPECT_EQ(upper.FMediaAddress, "");
    EXPECT_EQ(upper.FMediaPort, "");
    EXPECT_EQ(upper.PayloadCount(), 0);
    EXPECT_EQ(upper.FContactUri, ""); // "M=" is not the compact Contact "m:"

    const TSipMessage lower("x\r\n\r\nc=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 0 8\r\n");
    EXPECT_EQ(lower.FMediaAddress, "1.2.3.4");
    EXPECT_EQ(lower.FMediaPort, "4000");
    EXPECT_EQ(lower.PayloadCount(), 2);
}

// ---------------------------------------------------------------------------------------------
// Call-ID and CSeq

TEST(SipMessage_CallId, ValueIsTrimmedAndLimited)
{
    const std::string longId(150, 'k');
    // Characters 9 to 108 of the line: the blank after the colon takes one of the 100 places.
    EXPECT_EQ(TSipMessage("Call-ID: " + longId).FCallId, std::string(99, 'k'));
    // Without the blank all 100 places hold the value. The compact name on the next line gives 100
    // as well, so the limit counts from the colon and not from the start of the line.
    EXPECT_EQ(TSipMessage("Call-ID:" + longId).FCallId, std::string(100, 'k'));
    EXPECT_EQ(TSipMessage("i:" + longId).FCallId, std::string(100, 'k'));
    // Blanks and tabs are both trimmed, at either end and in any mixture.
    EXPECT_EQ(TSipMessage("Call-ID: \t abc@host \t").FCallId, "abc@host");
    EXPECT_EQ(TSipMessage("Call-ID:").FCallId, "");
    // The last Call-ID line wins.
    EXPECT_EQ(TSipMessage("Call-ID: a\r\ni: b").FCallId, "b");
}

struct TCSeqCase {
    std::string Line;
    // What stands between the leading blanks and the next blank; empty when no blank follows.
    std::string Number;
    // What stands after the last blank of the line.
    std::string Method;
};

// Number and method are found by separate searches for a blank. In "CSeq: 3 BYE " the number ends
// at the first blank after "3", but the last blank closes the line, so the method is empty. In
// "CSeq: 7" the last blank is the one after the colon, so "7" becomes the method. A tab does not
// count as a blank here, which is why "9\tINFO" stays in one piece.
TEST(SipMessage_CSeq, NumberAndMethod)
{
    const TCSeqCase cases[] = {
        {"CSeq: 1 INVITE", "1", "INVITE"},
        {"CSeq:   42   REGISTER", "42", "REGISTER"},
        {"CSeq:102 MESSAGE", "102", "MESSAGE"},
        {"CSeq: 7", "", "7"},           // no blank after the number
        {"CSeq:", "", "CSeq:"},         // no blank at all: the whole line is the method
        {"CSeq: 3 BYE ", "3", ""},      // a trailing blank leaves no method
        {"cseq: 9\tINFO x", "9\tINFO", "x"},
    };
    for (const TCSeqCase& c : cases) {
        SCOPED_TRACE(c.Line);
        // The header is the whole message, which shows that header rules apply to the first line
        // too and that a missing line end does no harm.
        const TSipMessage m(c.Line);
        EXPECT_EQ(m.FCSeq, c.Number);
        EXPECT_EQ(m.FCSeqMethod, c.Method);
    }
}

// ---------------------------------------------------------------------------------------------
// From and To

struct TAddressCase {
    std::string Line;
    // Runs from "tag=" to the end of the line, so parameters after it are included: ";tag=x;y=z"
    // gives "x;y=z".
    std::string Tag;
    std::string Uri;
    std::string User;
    // Keeps what follows the "@", with port and URI parameters; Host is the same text cut at the
    // first ":" or ";".
    std::string HostPort;
    std::string Host;
};

// The URI and the user with its host are looked up independently, so each may be present without
// the other. The URI needs either a closed pair of brackets or a scheme straight after the colon;
// user and host need a lower-case "sip:" or "sips:" followed by an "@". "To: Bob sip:bob@h"
// therefore has a user and no URI, while "To: <tel:123>" has a URI and no user.
TEST(SipMessage_Address, ToLineFields)
{
    const TAddressCase cases[] = {
        {"To: <sip:bob@10.0.0.2:5060;transport=udp>;tag=a1b2", "a1b2",
         "sip:bob@10.0.0.2:5060;transport=udp", "bob", "10.0.0.2:5060;transport=udp", "10.0.0.2"},
        {"To: \"Bob B\" <sip:bob@example.com>", "", "sip:bob@example.com", "bob", "example.com",
         "example.com"},
        // Without brackets the URI ends where the header's parameters begin.
        {"t: sip:carol@h:5070 ;tag=x;y=z", "x;y=z", "sip:carol@h:5070", "carol", "h:5070", "h"},
        {"To: sip:bob@10.0.0.2:5060;tag=a1", "a1", "sip:bob@10.0.0.2:5060", "bob", "10.0.0.2:5060", "10.0.0.2"},
        {"To:sip:bob@h", "", "sip:bob@h", "bob", "h", "h"},
        {"To: tel:+3312;tag=9", "9", "tel:+3312", "", "", ""},
        {"To: Bob sip:bob@h", "", "", "bob", "h", "h"}, // a name without brackets: no URI
        {"To: <sip:dave@h", "", "", "dave", "h", "h"},         // no ">": no URI
        {"To: <sip:10.0.0.9>;tag=q", "q", "sip:10.0.0.9", "", "", ""}, // no "@": no user/host
        {"To: <SIP:eve@h>", "", "SIP:eve@h", "", "", ""},      // "sip:" is matched in lower case only
        {"To: <tel:123>", "", "tel:123", "", "", ""},
        {"To: <sips:bob@10.0.0.2:5061>;tag=s1", "s1", "sips:bob@10.0.0.2:5061", "bob", "10.0.0.2:5061", "10.0.0.2"},
    };
    for (const TAddressCase& c : cases) {
        SCOPED_TRACE(c.Line);
        const TSipMessage m("SIP/2.0 200 OK\r\n" + c.Line + "\r\n");
        // The field holds the complete line as received, with the header name in its own spelling
        // ("t:" stays "t:") and without the line end.
        EXPECT_EQ(m.FTo, c.Line);
        EXPECT_EQ(m.FToTag, c.Tag);
        EXPECT_EQ(m.FToUri, c.Uri);
        EXPECT_EQ(m.FToUser, c.User);
        EXPECT_EQ(m.FToHostPort, c.HostPort);
        EXPECT_EQ(m.FToHost, c.Host);
        // A To line must not touch the From fields, although both headers have the same layout.
        EXPECT_EQ(m.FFrom, "");
    }
}

TEST(SipMessage_Address, FromLineFieldsAndTagLimit)
{
    // Twenty characters more than the tag limit; the stored line keeps all 120, and only FFromTag
    // is cut to 100.
    const std::string tag(120, 't');
    const std::string line = "From: \"Alice\" <sip:alice@pbx.example.org>;tag=" + tag;
    const TSipMessage m("INVITE sip:1@h SIP/2.0\r\n" + line + "\r\n");
    EXPECT_EQ(m.FFrom, line);
    EXPECT_EQ(m.FFromTag, std::string(100, 't'));
    EXPECT_EQ(m.FFromUri, "sip:alice@pbx.example.org");
    EXPECT_EQ(m.FFromUser, "alice");
    EXPECT_EQ(m.FFromHostPort, "pbx.example.org");
    EXPECT_EQ(m.FFromHost, "pbx.example.org");
    EXPECT_EQ(m.FTo, "");
    EXPECT_EQ(m.FToTag, "");
}

TEST(SipMessage_Address, ValuesFoundAtEveryOffset)
{
    // Searches run over blocks of bytes; moving the values along the line puts every search
    // hit (and miss) at another offset, up to the very end of the line.
    for (size_t pad = 0; pad <= 48; ++pad) {
        SCOPED_TRACE(testing::Message() << "pad " << pad);
        const std::string name(pad, 'x');
        // With a pad of 2 the first header reads To: "xx" <sip:uxx@hxx:5070;lr>;tag=xxT. The From
        // line has no line end, so its ">" is the last byte of the text and must still be found
        // there.
        const TSipMessage m("x\r\nTo: \"" + name + "\" <sip:u" + name + "@h" + name + ":5070;lr>;tag=" + name + "T\r\n" +
                            "From: " + name + "<sip:f@g>");
        EXPECT_EQ(m.FToUri, "sip:u" + name + "@h" + name + ":5070;lr");
        EXPECT_EQ(m.FToUser, "u" + name);
        EXPECT_EQ(m.FToHost, "h" + name);
        EXPECT_EQ(m.FToHostPort, "h" + name + ":5070;lr");
        EXPECT_EQ(m.FToTag, name + "T");
        EXPECT_EQ(m.FFromUri, "sip:f@g");
        EXPECT_EQ(m.FFromHost, "g");
        // The From line has no tag; a value here would have been picked up from the To line before
        // it.
        EXPECT_EQ(m.FFromTag, "");
    }
}

TEST(SipMessage_Via, RPortFoundAtEveryOffset)
{
    for (size_t pad = 0; pad <= 48; ++pad) {
        SCOPED_TRACE(testing::Message() << "pad " << pad);
        const std::string branch(pad, 'b');
        // At pad 0 the branch ends right after "z9hG4bK"; each further step moves "rport=" one
        // byte along while host and port stay where they are.
        const TSipMessage with("x\r\nVia: SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bK" + branch + ";rport=5071\r\n");
        EXPECT_EQ(with.FRPort, "5071");
        EXPECT_EQ(with.FViaHost, "10.0.0.1");
        EXPECT_EQ(with.FViaPort, "5070");
        // The name as the very last characters of the line: found, with no digits after it.
        const TSipMessage last("x\r\nVia: SIP/2.0/UDP h;branch=" + branch + ";rport=\r\nVia: SIP/2.0/UDP g;rport=9");
        EXPECT_EQ(last.FRPort, "");
        // Almost the name at the end: not found, so the next Via line gives it.
        const TSipMessage almost("x\r\nVia: SIP/2.0/UDP h;branch=" + branch + ";rport\r\nVia: SIP/2.0/UDP g;rport=9");
        EXPECT_EQ(almost.FRPort, "9");
    }
}

// A second From line replaces only what it carries itself. "f: <tel:99>" has a URI, so line and
// URI change, but it has neither a tag nor "sip:", so tag, user and host stay those of the first
// line. After that the fields describe two different lines, which matters to code that combines
// them.
TEST(SipMessage_Address, LaterLineKeepsValuesItDoesNotCarry)
{
    const TSipMessage m("x\r\nFrom: <sip:a@h1>;tag=first\r\nf: <tel:99>\r\n");
    EXPECT_EQ(m.FFrom, "f: <tel:99>");
    EXPECT_EQ(m.FFromUri, "tel:99");
    EXPECT_EQ(m.FFromTag, "first");
    EXPECT_EQ(m.FFromUser, "a");
    EXPECT_EQ(m.FFromHost, "h1");
}

// Lines after the blank line go through the header rules as well, so message text that starts with
// "To:" replaces FTo. The URI from the real header survives, and the body itself is still stored
// unchanged.
TEST(SipMessage_Address, BodyLineOverwritesTo)
{
    const TSipMessage m("MESSAGE sip:7@h SIP/2.0\r\n"
                        "To: <sip:7@h>\r\n"
                        "Content-Type: text/plain\r\n"
                        "\r\n"
                        "To: someone@else\r\n");
    EXPECT_EQ(m.FTo, "To: someone@else");
    EXPECT_EQ(m.FToUri, "sip:7@h"); // the body line has no "<" and no "sip:"
    EXPECT_EQ(m.FBody, "To: someone@else\r\n");
}

// Brackets protect the parameters: ";method=INVITE" stays inside them, while the bare form is cut
// at its first ";" but keeps the port, giving "sip:carol@h:5070". A bare word without a scheme
// gives no URI.
TEST(SipMessage_Address, ReferToInEitherForm)
{
    const struct {
        const char* Line;
        const char* Uri;
    } cases[] = {
        {"Refer-To: <sip:carol@h;method=INVITE>", "sip:carol@h;method=INVITE"},
        {"Refer-To: sip:carol@h", "sip:carol@h"},
        {"refer-to:sip:carol@h:5070;x=1", "sip:carol@h:5070"},
        {"Refer-To: carol", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Line);
        // The literal is turned into a std::string first because Line is a plain character pointer
        // here.
        EXPECT_EQ(TSipMessage(std::string("REFER sip:a@h SIP/2.0\r\n") + c.Line + "\r\n").FReferToUri, c.Uri);
    }
}

// ---------------------------------------------------------------------------------------------
// Via

struct TViaCase {
    // One or more Via lines joined by CR LF, without an end after the last one.
    std::string Lines;
    std::string Host;
    std::string Port;
    std::string RPort;
};

// Host and port are read after an upper-case "/UDP". If the port is missing it becomes "5060"; if
// "/UDP" itself is missing, the whole line becomes the host and the port stays empty. "rport=" is
// searched on its own, so a TCP line can still supply it, and its digits stop at the first other
// character: "12ab" gives "12".
TEST(SipMessage_Via, HostPortAndRPort)
{
    const TViaCase cases[] = {
        {"Via: SIP/2.0/UDP 10.0.0.1:5080;branch=z9hG4bK77;rport=5080", "10.0.0.1", "5080", "5080"},
        {"Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK77", "10.0.0.1", "5060", ""},
        {"Via: SIP/2.0/UDP 10.0.0.1;rport;branch=z9hG4bK77", "10.0.0.1", "5060", ""},
        {"Via: SIP/2.0/UDP 10.0.0.1;rport=;branch=z9hG4bK77", "10.0.0.1", "5060", ""},
        {"Via: SIP/2.0/UDP 10.0.0.1;rport=12ab", "10.0.0.1", "5060", "12"},
        {"v: SIP/2.0/UDP pbx.example.org:5062", "pbx.example.org", "5062", ""},
        {"Via: SIP/2.0/TCP 10.0.0.1:5060;rport=1", "Via: SIP/2.0/TCP 10.0.0.1:5060;rport=1", "",
         "1"},
        {"Via: SIP/2.0/udp 10.0.0.1:5060", "Via: SIP/2.0/udp 10.0.0.1:5060", "", ""},
        {"Via: SIP/2.0/UDP", "", "5060", ""},
        // The character after "/UDP" is skipped whatever it is.
        {"Via: SIP/2.0/UDPx10.0.0.7:5062", "10.0.0.7", "5062", ""},
        // The second line adds to FVias but only the first gives host and port.
        {"Via: SIP/2.0/UDP 10.0.0.1:5080;branch=a\r\nVia: SIP/2.0/UDP 10.0.0.2:5090;rport=7",
         "10.0.0.1", "5080", "7"},
        // rport comes from the first Via line that carries "rport=", even without digits.
        {"Via: SIP/2.0/UDP h1;rport=\r\nVia: SIP/2.0/UDP h2;rport=9", "h1", "5060", ""},
        {"Via: SIP/2.0/UDP h1;rport=3\r\nVia: SIP/2.0/UDP h2;rport=9", "h1", "5060", "3"},
        // An empty host leaves FViaHost empty, so the next Via line is read for it.
        {"Via: SIP/2.0/UDP ;branch=a\r\nVia: SIP/2.0/UDP h2:5071", "h2", "5071", ""},
    };
    for (const TViaCase& c : cases) {
        SCOPED_TRACE(c.Lines);
        const TSipMessage m("SIP/2.0 200 OK\r\n" + c.Lines + "\r\nCSeq: 1 INVITE\r\n");
        EXPECT_EQ(m.FViaHost, c.Host);
        EXPECT_EQ(m.FViaPort, c.Port);
        EXPECT_EQ(m.FRPort, c.RPort);
        // Works for one line or two, since the lines of a case are already joined by CR LF and the
        // parser ends each stored line the same way.
        EXPECT_EQ(m.FVias, c.Lines + "\r\n");
    }
}

// The first Via line ends in CR and the others in CR LF, yet all are stored with CR LF. Header
// names keep their spelling, and the CSeq line in between does not end the collection.
TEST(SipMessage_Via, ViasKeepEveryLineInOrderWithCrLf)
{
    const TSipMessage m("SIP/2.0 200 OK\nVia: SIP/2.0/UDP a\rv: SIP/2.0/UDP b\r\nCSeq: 1 X\r\n"
                        "via: SIP/2.0/UDP c\r\n");
    EXPECT_EQ(m.FVias, "Via: SIP/2.0/UDP a\r\nv: SIP/2.0/UDP b\r\nvia: SIP/2.0/UDP c\r\n");
    EXPECT_EQ(m.FViaHost, "a");
}

// ---------------------------------------------------------------------------------------------
// Contact

struct TContactCase {
    std::string Line;
    // Without brackets, display name and URI parameters; ContactTarget() is what brings a
    // transport back.
    std::string Uri;
    std::string Host;
    std::string Port;
};

// The text inside the brackets is trimmed and cut at its first ";", so "< sip:dave@h:5070;ob >"
// becomes "sip:dave@h:5070". Host and port need an "@", and a missing port stays empty instead of
// becoming "5060" as it does for Via. The port keeps at most 15 digits, whereas the URI keeps all
// 20 of the long example.
TEST(SipMessage_Contact, UriHostAndPort)
{
    const TContactCase cases[] = {
        {"Contact: <sip:bob@10.0.0.2:5062>;expires=3600", "sip:bob@10.0.0.2:5062", "10.0.0.2", "5062"},
        {"Contact: *", "*", "", ""},
        {"m: sip:carol@10.0.0.3;transport=udp", "sip:carol@10.0.0.3", "10.0.0.3", ""},
        {"Contact: \"Dave\" < sip:dave@h:5070;ob >;+sip.instance=x", "sip:dave@h:5070", "h", "5070"},
        {"Contact:<sip:e@h:12345678901234567890>", "sip:e@h:12345678901234567890", "h",
         "123456789012345"},
        {"Contact: <sip:10.0.0.4:5064>", "sip:10.0.0.4:5064", "", ""},
        {"Contact:", "", "", ""},
    };
    for (const TContactCase& c : cases) {
        SCOPED_TRACE(c.Line);
        const TSipMessage m("SIP/2.0 200 OK\r\n" + c.Line + "\r\n");
        EXPECT_EQ(m.FContactUri, c.Uri);
        EXPECT_EQ(m.FContactHost, c.Host);
        EXPECT_EQ(m.FContactPort, c.Port);
    }
}

TEST(SipMessage_Contact, TargetKeepsOnlyAStreamTransport)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Contact: <sip:bob@10.0.0.2:5062;transport=tcp>", "sip:bob@10.0.0.2:5062;transport=tcp"},
        {"Contact: <sip:bob@10.0.0.2:5062;ob;Transport=TLS>;expires=60", "sip:bob@10.0.0.2:5062;transport=tls"},
        {"m: sip:carol@10.0.0.3;transport=tcp", "sip:carol@10.0.0.3;transport=tcp"},
        // UDP, another parameter or a longer word: the target is the URI as before.
        {"Contact: <sip:bob@10.0.0.2:5062;transport=udp>", "sip:bob@10.0.0.2:5062"},
        {"Contact: <sip:bob@10.0.0.2:5062;transport=tcpx>", "sip:bob@10.0.0.2:5062"},
        {"Contact: <sip:bob@10.0.0.2:5062>;transport=tcp", "sip:bob@10.0.0.2:5062"},
        {"Contact: <sips:erin@10.0.0.5:40000>", "sips:erin@10.0.0.5:40000"},
        {"Contact:", ""},
    };
    for (const auto& [line, target] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(TSipMessage("SIP/2.0 200 OK\r\n" + line + "\r\n").ContactTarget(), target);
    }
}

// The star has no host of its own, so the earlier values remain. Code that looks for the wildcard
// has to test FContactUri, as the host need not be empty.
TEST(SipMessage_Contact, StarKeepsEarlierHostAndPort)
{
    const TSipMessage m("x\r\nContact: <sip:a@h:5099>\r\nContact: *\r\n");
    EXPECT_EQ(m.FContactUri, "*");
    EXPECT_EQ(m.FContactHost, "h");
    EXPECT_EQ(m.FContactPort, "5099");
}

// ---------------------------------------------------------------------------------------------
// Record-Route

TEST(SipMessage_RecordRoute, EntriesAcrossLinesInOrder)
{
    const TSipMessage m("SIP/2.0 200 OK\r\n"
                        "Record-Route: <sip:p1;lr>, <sip:p2;lr>\r\n"
                        "CSeq: 1 INVITE\r\n"
                        "Record-Route: <sip:p3;lr>\r\n");
    // Stops the test when the optional is empty, because the next line dereferences it.
    ASSERT_TRUE(m.FRecordRoutes.has_value());
    EXPECT_EQ(*m.FRecordRoutes, (std::vector<std::string>{"<sip:p1;lr>", "<sip:p2;lr>", "<sip:p3;lr>"}));
    ASSERT_EQ(m.RecordRouteCount(), 3);
    EXPECT_EQ(m.RecordRoute(0), "<sip:p1;lr>");
    EXPECT_EQ(m.RecordRoute(2), "<sip:p3;lr>");
    // Indexes run from 0, and one outside the list on either side gives an empty string, so
    // callers may ask without checking the count.
    EXPECT_EQ(m.RecordRoute(3), "");
    EXPECT_EQ(m.RecordRoute(-1), "");
    // The lines are rebuilt with one entry each: the first header carries two entries and becomes
    // two lines, under the long header name.
    EXPECT_EQ(m.FRecordRouteLines, "Record-Route: <sip:p1;lr>\r\n"
                                   "Record-Route: <sip:p2;lr>\r\n"
                                   "Record-Route: <sip:p3;lr>\r\n");
}

// The optional tells "no such header" from "a header without a value". The first has no list at
// all, while "Record-Route:" alone adds one empty entry.
TEST(SipMessage_RecordRoute, AbsentWithoutLineAndEmptyValuesKept)
{
    const TSipMessage none("SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\n");
    EXPECT_FALSE(none.FRecordRoutes.has_value());
    EXPECT_EQ(none.RecordRouteCount(), 0);
    EXPECT_EQ(none.RecordRoute(0), "");
    EXPECT_EQ(none.FRecordRouteLines, "");

    const TSipMessage gaps("x\r\nrecord-route:<sip:a>,, <sip:b> ,\r\nRecord-Route:\r\n");
    // The first line splits at its three commas into "<sip:a>", "", "<sip:b>" and "", and the
    // empty second line adds the fifth entry. Blanks around an entry are trimmed, and the spelling
    // "record-route:" is not carried over into the rebuilt lines.
    EXPECT_EQ(*gaps.FRecordRoutes, (std::vector<std::string>{"<sip:a>", "", "<sip:b>", "", ""}));
    EXPECT_EQ(gaps.FRecordRouteLines, "Record-Route: <sip:a>\r\nRecord-Route: \r\n"
                                      "Record-Route: <sip:b>\r\nRecord-Route: \r\nRecord-Route: \r\n");
}

// ---------------------------------------------------------------------------------------------
// SDP: connection and audio media

TEST(SipMessage_Sdp, ConnectionAddress)
{
    EXPECT_EQ(TSipMessage("c=IN IP4 1.2.3.4").FMediaAddress, "1.2.3.4");
    EXPECT_EQ(TSipMessage("c=IN IP4  10.20.30.40 \t").FMediaAddress, "10.20.30.40");
    EXPECT_EQ(TSipMessage("c=IN IP6 ::1").FMediaAddress, "");
    // Twenty-four digits are cut to the limit of 20; the text is copied without a check that it is
    // an IPv4 address.
    EXPECT_EQ(TSipMessage("c=IN IP4 123456789012345678901234").FMediaAddress,
              "12345678901234567890");
    EXPECT_EQ(TSipMessage("c=IN IP4").FMediaAddress, "");
    // The media-level line after the session-level one decides.
    EXPECT_EQ(TSipMessage("c=IN IP4 1.1.1.1\r\nm=audio 1 RTP/AVP 0\r\nc=IN IP4 2.2.2.2").FMediaAddress,
              "2.2.2.2");
    // A later line without IP4 leaves the address alone.
    EXPECT_EQ(TSipMessage("c=IN IP4 1.1.1.1\r\nc=IN IP6 ::2").FMediaAddress, "1.1.1.1");
}

struct TAudioCase {
    std::string Line;
    // At most 10 digits, read up to the first character that is not one, so "6000/2" gives "6000".
    std::string Port;
    std::vector<int32_t> Payloads;
};

// Entries that are not complete 32-bit decimal numbers are skipped without ending the list: from
// "0  8 x 101 18 110" come 0, 8, 18 and 110. The telephone-event entry is left out by its spelling
// "101", so "0101" is kept as the number 101. 2147483647 still fits and 2147483648 is dropped.
// Port and payloads do not depend on each other: "abc" gives no port, but its payload 0 is still
// read.
TEST(SipMessage_Sdp, AudioPortAndPayloadsWithout101)
{
    const TAudioCase cases[] = {
        {"m=audio 40000 RTP/AVP 8 0 3 101", "40000", {8, 0, 3}},
        {"m=audio 5004 RTP/AVP 0  8 x 101 18 110", "5004", {0, 8, 18, 110}},
        {"m=audio 5004 RTP/AVP 101", "5004", {}},
        {"m=audio 5004 RTP/AVP 0101 +3 -1 99999999999 8a", "5004", {101, 3, -1}},
        {"m=audio 5004 RTP/AVP 2147483647 -2147483648 2147483648", "5004",
         {2147483647, std::numeric_limits<int32_t>::min()}},
        {"m=audio 5004 RTP/AVP", "5004", {}},
        // SRTP's profile lists its payloads alike; the feedback profiles are not ours.
        {"m=audio 5004 RTP/SAVP 0 8", "5004", {0, 8}},
        {"m=audio 5004 RTP/SAVPF 0 8", "5004", {}},
        {"m=audio 123456789012 RTP/AVP 0", "1234567890", {0}},
        {"m=audio abc RTP/AVP 0", "", {0}},
        {"m=audio", "", {}},
        {"m=audio\t 6000/2 RTP/AVP 9", "6000", {9}},
        {"m=video 5000 RTP/AVP 31", "", {}},
    };
    for (const TAudioCase& c : cases) {
        SCOPED_TRACE(c.Line);
        // The line that follows contains numbers too, so a payload reader that ran past its own
        // line would show up as extra entries.
        const TSipMessage m("v=0\r\n" + c.Line + "\r\na=rtpmap:0 PCMU/8000\r\n");
        EXPECT_EQ(m.FMediaPort, c.Port);
        EXPECT_EQ(m.FPayloads, c.Payloads);
        // Ends the test on a wrong count, so that the loop below does not ask for payloads that
        // are not there.
        ASSERT_EQ(m.PayloadCount(), static_cast<int>(c.Payloads.size()));
        for (size_t i = 0; i < c.Payloads.size(); ++i)
            EXPECT_EQ(m.Payload(static_cast<int>(i)), c.Payloads[i]);
    }
}

// The second line replaces the list instead of adding to it; otherwise 0, 8 and 3 would all be
// present.
TEST(SipMessage_Sdp, LastAudioLineGivesPortAndPayloads)
{
    const TSipMessage m("m=audio 4000 RTP/AVP 0 8\r\nm=audio 4002 RTP/AVP 3\r\n");
    EXPECT_EQ(m.FMediaPort, "4002");
    EXPECT_EQ(m.FPayloads, (std::vector<int32_t>{3}));
}

// ---------------------------------------------------------------------------------------------
// Digest challenge

TEST(SipMessage_Sdp, RtpMapsAndDirection)
{
    // Of the six rtpmap lines only 96 and 100 are kept: 0 is a static type, "x" is no number, 200
    // is out of range, and "A=" in upper case is not an SDP line for this parser.
    const TSipMessage m("INVITE sip:a@h SIP/2.0\r\n\r\n"
                        "v=0\r\n"
                        "m=audio 4000 RTP/AVP 96 0 100\r\n"
                        "a=rtpmap:96 SPEEX/8000\r\n"
                        "a=rtpmap:0 PCMU/8000\r\n"
                        "a=rtpmap:100 telephone-event/8000\r\n"
                        "a=rtpmap:x nothing/0\r\n"
                        "a=rtpmap:200 toolarge/8000\r\n"
                        "A=rtpmap:97 upper/8000\r\n"
                        "a=sendonly\r\n");
    // RtpMapOf() answers in lower case although the line says "SPEEX"; the stored entry keeps the
    // received spelling, as View() shows below.
    EXPECT_EQ(m.RtpMapOf(96), "speex/8000");
    EXPECT_EQ(m.RtpMapOf(100), "telephone-event/8000");
    EXPECT_EQ(m.RtpMapOf(97), "");
    EXPECT_EQ(m.RtpMapOf(8), "");
    // Static types mean what they mean whatever a line says: only dynamic ones are kept.
    EXPECT_EQ(m.RtpMapOf(0), "");
    EXPECT_EQ(m.FRtpMaps.size(), 2u);
    // Encoding names compare in any case, as written.
    EXPECT_TRUE(m.RtpMapIs(96, "speex/8000"));
    EXPECT_TRUE(m.RtpMapIs(96, "Speex/8000"));
    EXPECT_FALSE(m.RtpMapIs(96, "speex/16000"));
    EXPECT_FALSE(m.RtpMapIs(100, "speex/8000"));
    // Type 0 has no entry, so the comparison fails even with the name its line carried.
    EXPECT_FALSE(m.RtpMapIs(0, "pcmu/8000"));
    ASSERT_EQ(m.FRtpMaps.size(), 2u);
    EXPECT_EQ(m.FRtpMaps.begin()->Type, 96);
    // Comparing an encoding with == ignores case, whereas View() returns the received characters
    // for an exact comparison.
    EXPECT_TRUE(m.FRtpMaps.begin()->Encoding == "speex/8000");
    EXPECT_EQ(m.FRtpMaps.begin()->Encoding.View(), "SPEEX/8000");
    EXPECT_EQ(m.FSdpDirection, "sendonly");
    // The payload list comes from the media line alone; types without a stored map, such as 0,
    // remain in it.
    EXPECT_EQ((std::vector<int32_t>{96, 0, 100}), m.FPayloads);

    // The word must follow "a=" directly and be complete and in lower case. Only blanks and tabs
    // after it are tolerated, so "sendonly \t" counts, but "sendonlyx", " sendonly" and "send" do
    // not.
    for (const char* direction : {"sendrecv", "recvonly", "inactive"})
        EXPECT_EQ(TSipMessage(std::string("x\r\n\r\na=") + direction + "\r\n").FSdpDirection, direction);
    EXPECT_EQ(TSipMessage("x\r\n\r\na=sendonly \t\r\n").FSdpDirection, "sendonly");
    EXPECT_EQ(TSipMessage("x\r\n\r\na=sendonlyx\r\n").FSdpDirection, "");
    EXPECT_EQ(TSipMessage("x\r\n\r\na= sendonly\r\n").FSdpDirection, "");
    EXPECT_EQ(TSipMessage("x\r\n\r\na=SENDONLY\r\n").FSdpDirection, "");
    EXPECT_EQ(TSipMessage("x\r\n\r\na=send\r\n").FSdpDirection, "");
    EXPECT_EQ(TSipMessage("x\r\n\r\nm=audio 1 RTP/AVP 0\r\n").FSdpDirection, "");

    // "a=rtcp-mux" is as long as a direction line and is no direction.
    const TSipMessage mux("x\r\n\r\na=rtcp-mux\r\na=recvonly\r\n");
    EXPECT_TRUE(mux.FRtcpMux);
    EXPECT_EQ(mux.FSdpDirection, "recvonly");
    EXPECT_TRUE(TSipMessage("x\r\n\r\na=rtcp-mux \r\n").FRtcpMux);
    EXPECT_FALSE(TSipMessage("x\r\n\r\na=rtcp-muxed\r\n").FRtcpMux);
    EXPECT_FALSE(TSipMessage("x\r\n\r\na=rtcp:5001\r\n").FRtcpMux);
    EXPECT_FALSE(TSipMessage("x\r\n\r\na=sendrecv\r\n").FRtcpMux);
}

// How an rtpmap line's type is read: a dynamic type in any spelling the decimal reader takes,
// nothing else, and the first line of a type counts.
TEST(SipMessage_Sdp, RtpMapTypesAndEncodings)
{
    struct TCase {
        std::string Line;
        // The type to ask for, which need not be one that the line provides: "-96" is rejected,
        // and asking for 96 must then give nothing.
        int Type;
        std::string Encoding; // what RtpMapOf(Type) gives
    };
    // Dynamic types run from 96 to 127, and 95 and 128 check both edges from outside. The number
    // may have a sign "+", leading zeros or blanks, so "096" is 96, but it must be complete: "99x"
    // is refused. The encoding runs to the end of the line and is trimmed.
    const TCase cases[] = {
        {"a=rtpmap:96 opus/48000/2", 96, "opus/48000/2"},
        {"a=rtpmap:127 X/1", 127, "x/1"},
        {"a=rtpmap:128 X/1", 128, ""},
        {"a=rtpmap:95 X/1", 95, ""},
        {"a=rtpmap:18 G729/8000", 18, ""},
        {"a=rtpmap:9 G722/8000", 9, ""},
        {"a=rtpmap:096 x/1", 96, "x/1"},
        {"a=rtpmap:+97 x/1", 97, "x/1"},
        {"a=rtpmap:  98   spaced/8000  ", 98, "spaced/8000"},
        {"a=rtpmap:99", 99, ""},
        {"a=rtpmap:99x y/1", 99, ""},
        {"a=rtpmap:-96 y/1", 96, ""},
        {"a=rtpmap:100 telephone-event/48000", 100, "telephone-event/48000"},
        // Longer than any audio encoding: kept cut, and equal to nothing.
        {"a=rtpmap:101 abcdefghijklmnopqrstuvwxyz/8000", 101, "abcdefghijklmnopqrstuv"},
    };
    for (const TCase& c : cases) {
        const TSipMessage m("v=0\r\n" + c.Line + "\r\n");
        EXPECT_EQ(m.RtpMapOf(c.Type), c.Encoding) << c.Line;
        // The cut encoding of the last case has 22 letters and has to fall outside this bound,
        // because RtpMapIs() is expected to refuse it below.
        if (!c.Encoding.empty() && c.Encoding.size() < TSipMessage::TRtpEncoding::KRoom) {
            EXPECT_TRUE(m.RtpMapIs(c.Type, c.Encoding)) << c.Line;
        }
    }
    // Asking with exactly the 22 letters that were kept still fails; otherwise a shortened name
    // could pass for a complete one.
    EXPECT_FALSE(TSipMessage("a=rtpmap:101 abcdefghijklmnopqrstuvwxyz/8000\r\n")
                     .RtpMapIs(101, "abcdefghijklmnopqrstuv"));

    const TSipMessage twice("a=rtpmap:96 first/8000\r\na=rtpmap:96 second/8000\r\n");
    EXPECT_EQ(twice.RtpMapOf(96), "first/8000");
    // Both lines are stored, so the size counts lines and not distinct types; the lookup takes the
    // first entry for a type. A duplicate therefore uses up room.
    EXPECT_EQ(twice.FRtpMaps.size(), 2u);

    // One map per dynamic type fits; lines past that many are left out, never written past
    // the room.
    std::string many;
    // 96 to 127 makes 32 lines, one for each dynamic type.
    for (int type = 96; type <= 127; ++type)
        many += "a=rtpmap:" + std::to_string(type) + " c" + std::to_string(type) + "/8000\r\n";
    // The 33rd map line, one more than there are dynamic types, so it must be left out.
    many += "a=rtpmap:96 extra/8000\r\n";
    const TSipMessage full(many);
    EXPECT_EQ(full.FRtpMaps.size(), TSipMessage::TRtpMaps::KCapacity);
    // Type 127 is on the last line that fits, so finding it shows that the room is filled up to
    // its end.
    EXPECT_EQ(full.RtpMapOf(127), "c127/8000");

    // A copy reads the same maps.
    const TSipMessage copy = full;
    EXPECT_EQ(copy.RtpMapOf(127), "c127/8000");
    EXPECT_EQ(copy.FRtpMaps.size(), full.FRtpMaps.size());
}

struct TChallengeCase {
    std::string Line;
    std::string Nonce;
    std::string Realm;
    std::string Opaque;
    std::string Qop;
};

// A value runs from the quote after its name to the next quote, or to the end of the line if there
// is none. A backslash does not protect a quote, so realm="r=\"x" ends after the backslash. Names
// match in lower case only and need the opening quote, so nonce=x gives nothing. Of the qop lists
// just the exact text "auth,auth-int" is reduced to "auth-int"; the other order, or a blank after
// the comma, leaves the list as received.
TEST(SipMessage_Challenge, ParametersAndQop)
{
    const TChallengeCase cases[] = {
        {R"(WWW-Authenticate: Digest realm="asterisk", nonce="4b1e2f", opaque="op1", qop="auth,auth-int", algorithm=MD5)",
         "4b1e2f", "asterisk", "op1", "auth-int"},
        {R"(Proxy-Authenticate: Digest realm="sip.example.org",qop="auth",nonce="abc")", "abc",
         "sip.example.org", "", "auth"},
        {R"(WWW-Authenticate: Digest realm="r", nonce="n", qop="auth-int")", "n", "r", "", "auth-int"},
        {R"(WWW-Authenticate: Digest realm="r", nonce="n", qop="auth-int,auth")", "n", "r", "",
         "auth-int,auth"},
        {R"(WWW-Authenticate: Digest realm="r", nonce="n", qop="auth, auth-int")", "n", "r", "",
         "auth, auth-int"},
        {R"(WWW-Authenticate: Digest REALM="r", Nonce="n", nonce=x)", "", "", "", ""},
        {R"(WWW-Authenticate: Digest realm="", nonce="unterminated)", "unterminated", "", "", ""},
        // Names are found as texts: "nonce=\"" first occurs inside "cnonce=\"".
        {R"(WWW-Authenticate: Digest cnonce="c1", nonce="n1", realm="r=\"x", qop="auth")", "c1",
         "r=\\", "", "auth"},
    };
    for (const TChallengeCase& c : cases) {
        SCOPED_TRACE(c.Line);
        const TSipMessage m("SIP/2.0 401 Unauthorized\r\n" + c.Line + "\r\n");
        EXPECT_EQ(m.FNonce, c.Nonce);
        EXPECT_EQ(m.FRealm, c.Realm);
        EXPECT_EQ(m.FOpaque, c.Opaque);
        EXPECT_EQ(m.FQop, c.Qop);
    }
}

TEST(SipMessage_Challenge, ParametersAtEveryOffset)
{
    for (size_t length = 0; length <= 40; ++length) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        const std::string value(length, 'v');
        // The header has no line end, so the closing quote of qop is the last byte, and each extra
        // letter shifts the three later names by more than one place.
        const TSipMessage m("SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"" + value +
                            "\", nonce=\"n" + value + "\", opaque=\"" + value + "o\", qop=\"auth,auth-int\"");
        EXPECT_EQ(m.FRealm, value);
        EXPECT_EQ(m.FNonce, "n" + value);
        EXPECT_EQ(m.FOpaque, value + "o");
        EXPECT_EQ(m.FQop, "auth-int");
    }
}

// Unlike From and To, a challenge line resets what it does not carry: the second one has no
// opaque, and the "o" of the first must be gone. Nonce, realm and opaque therefore always belong
// to one challenge.
TEST(SipMessage_Challenge, LastChallengeLineGivesAllValues)
{
    const TSipMessage m("SIP/2.0 407 Proxy Authentication Required\r\n"
                        "Proxy-Authenticate: Digest realm=\"a\", nonce=\"1\", opaque=\"o\"\r\n"
                        "WWW-Authenticate: Digest realm=\"b\", nonce=\"2\"\r\n");
    EXPECT_EQ(m.FRealm, "b");
    EXPECT_EQ(m.FNonce, "2");
    EXPECT_EQ(m.FOpaque, "");
}

// ---------------------------------------------------------------------------------------------
// DTMF relay body

TEST(SipMessage_Signal, ValueIsTrimmed)
{
    // The equals sign must follow the name directly, so "Signal = 5" is not recognised, while
    // blanks or tabs around the value are removed.
    const std::pair<std::string, std::string> cases[] = {
        {"Signal=5", "5"}, {"Signal= 5", "5"}, {"Signal=11", "11"}, {"signal=#\t", "#"},
        {"Signal=", ""},   {"Signal = 5", ""},
    };
    for (const auto& [line, expected] : cases) {
        SCOPED_TRACE(line);
        const TSipMessage m("INFO sip:1@h SIP/2.0\r\nContent-Type: application/dtmf-relay\r\n\r\n" +
                            line + "\r\nDuration=160\r\n");
        EXPECT_EQ(m.FSignal, expected);
    }
}

// ---------------------------------------------------------------------------------------------
// Body and NUL

TEST(SipMessage_Body, AfterFirstBlankLineOnly)
{
    // The first CR LF CR LF splits the text; a later one is part of the body and is kept.
    EXPECT_EQ(TSipMessage("A\r\nB\r\n\r\nbody\r\n\r\nmore").FBody, "body\r\n\r\nmore");
    EXPECT_EQ(TSipMessage("A\r\n\r\n").FBody, "");
    EXPECT_EQ(TSipMessage("A\n\nbody").FBody, "");   // only CR LF CR LF marks the body
    // The marker may stand at the very start, with no header line before it.
    EXPECT_EQ(TSipMessage("\r\n\r\nx").FBody, "x");

    const std::string big(150000, 'b');
    const TSipMessage m("SIP/2.0 200 OK\r\n\r\n" + big);
    EXPECT_EQ(m.FBody, std::string(100000, 'b'));
    // The limit of 100000 applies to FBody only. FText keeps everything: 14 characters of status
    // line, 4 of line ends and the 150000 of the body.
    EXPECT_EQ(m.FText.size(), 150000u + 18u);
}

TEST(SipMessage_Nul, BytesAfterNulAreOnlyInText)
{
    // The s suffix is needed because it takes the literal's full length; built from a plain
    // character pointer, the string would stop at "bo". The two headers after the NUL are complete
    // lines, so reading on would fill FCSeqMethod and FTo.
    const std::string text = "SIP/2.0 200 OK\r\nCall-ID: a1\r\n\r\nbo\0dy\r\nCSeq: 4 BYE\r\nTo: <sip:x@y>\r\n"s;
    const TSipMessage m(text);
    EXPECT_EQ(m.FText, text);
    EXPECT_EQ(m.FText.size(), text.size());
    EXPECT_EQ(m.FStatusCode, "200");
    EXPECT_EQ(m.FCallId, "a1");
    EXPECT_EQ(m.FBody, "bo");
    EXPECT_EQ(m.FCSeqMethod, "");
    EXPECT_EQ(m.FTo, "");

    // A NUL in the middle of a line cuts that line too.
    const TSipMessage cut("Call-ID: ab\0cd\r\n"s);
    EXPECT_EQ(cut.FCallId, "ab");
    // A body marker after the NUL is not seen.
    EXPECT_EQ(TSipMessage("A\r\nB\0\r\n\r\nbody"s).FBody, "");
}

TEST(SipMessage_Nul, StunLikeDatagramGivesOnlyText)
{
    // A binding response: type 0x0101, then binary attributes.
    const std::string stun = "\x01\x01\x00\x0c\x21\x12\xa4\x42"
                             "Call-ID: zz\r\nabcdefghijkl"s;
    const TSipMessage m(stun);
    EXPECT_EQ(m.FText, stun);
    EXPECT_EQ(m.FCSeqMethod, "");
    EXPECT_EQ(m.FCallId, "");
    EXPECT_EQ(m.FStatusCode, "");
    EXPECT_EQ(m.FRequestUri, "");
}

// ---------------------------------------------------------------------------------------------
// Complete messages

const char* const KInvite =
    "INVITE sip:201@192.168.1.20:5075 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.1:5060;branch=z9hG4bK7a8b9c;rport\r\n"
    "Via: SIP/2.0/UDP 10.9.8.7:5062;branch=z9hG4bK1234;rport=5062;received=10.9.8.7\r\n"
    "Record-Route: <sip:192.168.1.1;lr>\r\n"
    "Max-Forwards: 69\r\n"
    "From: \"Agence Lyon\" <sip:105@192.168.1.1>;tag=as5f3c2a1b\r\n"
    "To: <sip:201@192.168.1.20:5075>\r\n"
    "Contact: <sip:105@10.9.8.7:5062;ob>\r\n"
    "Call-ID: 7f3e2c1d5a6b4c8d9e0f@192.168.1.1\r\n"
    "CSeq: 102 INVITE\r\n"
    "User-Agent: PBX 1.0\r\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 273\r\n"
    "\r\n"
    "v=0\r\n"
    "o=root 1234 1234 IN IP4 192.168.1.1\r\n"
    "s=session\r\n"
    "c=IN IP4 192.168.1.1\r\n"
    "t=0 0\r\n"
    "m=audio 18562 RTP/AVP 8 0 3 110 101\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:3 GSM/8000\r\n"
    "a=rtpmap:110 speex/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=sendrecv\r\n";

TEST(SipMessage_Complete, RealisticInviteWithSdp)
{
    const TSipMessage m(KInvite);
    EXPECT_EQ(m.FText, KInvite);
    EXPECT_EQ(m.FStatusCode, "");
    EXPECT_EQ(m.FRequestUri, "sip:201@192.168.1.20:5075");
    EXPECT_EQ(m.FRequestUser, "201");
    EXPECT_EQ(m.FCallId, "7f3e2c1d5a6b4c8d9e0f@192.168.1.1");
    EXPECT_EQ(m.FCSeq, "102");
    EXPECT_EQ(m.FCSeqMethod, "INVITE");
    EXPECT_EQ(m.FViaHost, "192.168.1.1");
    EXPECT_EQ(m.FViaPort, "5060");
    // The first Via line carries a bare ";rport" without "=", so the value comes from the second
    // line, while host and port above are still those of the first.
    EXPECT_EQ(m.FRPort, "5062");
    EXPECT_EQ(m.FVias, "Via: SIP/2.0/UDP 192.168.1.1:5060;branch=z9hG4bK7a8b9c;rport\r\n"
                       "Via: SIP/2.0/UDP 10.9.8.7:5062;branch=z9hG4bK1234;rport=5062;received=10.9.8.7\r\n");
    EXPECT_EQ(m.FFrom, "From: \"Agence Lyon\" <sip:105@192.168.1.1>;tag=as5f3c2a1b");
    EXPECT_EQ(m.FFromTag, "as5f3c2a1b");
    EXPECT_EQ(m.FFromUri, "sip:105@192.168.1.1");
    EXPECT_EQ(m.FFromUser, "105");
    EXPECT_EQ(m.FFromHost, "192.168.1.1");
    EXPECT_EQ(m.FFromHostPort, "192.168.1.1");
    EXPECT_EQ(m.FTo, "To: <sip:201@192.168.1.20:5075>");
    EXPECT_EQ(m.FToTag, "");
    EXPECT_EQ(m.FToUri, "sip:201@192.168.1.20:5075");
    EXPECT_EQ(m.FToUser, "201");
    EXPECT_EQ(m.FToHost, "192.168.1.20");
    EXPECT_EQ(m.FToHostPort, "192.168.1.20:5075");
    // The ";ob" parameter inside the brackets is dropped, unlike in FToUri and FFromUri, which
    // keep what the brackets hold.
    EXPECT_EQ(m.FContactUri, "sip:105@10.9.8.7:5062");
    EXPECT_EQ(m.FContactHost, "10.9.8.7");
    EXPECT_EQ(m.FContactPort, "5062");
    EXPECT_EQ(m.RecordRouteCount(), 1);
    EXPECT_EQ(m.FRecordRouteLines, "Record-Route: <sip:192.168.1.1;lr>\r\n");
    EXPECT_EQ(m.FMediaAddress, "192.168.1.1");
    EXPECT_EQ(m.FMediaPort, "18562");
    EXPECT_EQ(m.FPayloads, (std::vector<int32_t>{8, 0, 3, 110}));
    EXPECT_EQ(m.FBody.substr(0, 5), "v=0\r\n");
    // Equals the Content-Length written in KInvite. The parser does not need that header to find
    // the body, so a change to the SDP text means changing both numbers by hand.
    EXPECT_EQ(m.FBody.size(), 273u);
    EXPECT_EQ(m.FSignal, "");
    EXPECT_EQ(m.FNonce, "");
}

TEST(SipMessage_Complete, UnauthorizedResponse)
{
    const TSipMessage m("SIP/2.0 401 Unauthorized\r\n"
                        "Via: SIP/2.0/UDP 192.168.1.20:5075;branch=z9hG4bK0011;received=192.168.1.20;rport=5075\r\n"
                        "From: <sip:201@192.168.1.1>;tag=8A3F1B2C4\r\n"
                        "To: <sip:201@192.168.1.1>;tag=as1a2b3c4d\r\n"
                        "Call-ID: 0123456789ABCDEF0123456789ABCDEF\r\n"
                        "CSeq: 1 REGISTER\r\n"
                        "WWW-Authenticate: Digest algorithm=MD5, realm=\"asterisk\", nonce=\"1a2b3c4d\", qop=\"auth,auth-int\"\r\n"
                        "Content-Length: 0\r\n"
                        "\r\n");
    EXPECT_EQ(m.FStatusCode, "401");
    EXPECT_EQ(m.FRequestUri, "");
    EXPECT_EQ(m.FCSeqMethod, "REGISTER");
    EXPECT_EQ(m.FCSeq, "1");
    EXPECT_EQ(m.FViaHost, "192.168.1.20");
    EXPECT_EQ(m.FViaPort, "5075");
    // Here "rport=" is the last parameter, after "received=", and equals the port in the same
    // line.
    EXPECT_EQ(m.FRPort, "5075");
    EXPECT_EQ(m.FToTag, "as1a2b3c4d");
    EXPECT_EQ(m.FFromTag, "8A3F1B2C4");
    EXPECT_EQ(m.FRealm, "asterisk");
    EXPECT_EQ(m.FNonce, "1a2b3c4d");
    // The header offers "auth,auth-int", which is the one list that is reduced.
    EXPECT_EQ(m.FQop, "auth-int");
    EXPECT_EQ(m.FBody, "");
    EXPECT_FALSE(m.FRecordRoutes.has_value());
}

// ---------------------------------------------------------------------------------------------
// Bad input: the parser never fails and never invents bytes that were not received

// Fields copied straight out of the examined text must be found in it; anything else would
// mean a read outside the line it came from.
void ExpectFieldsComeFromText(const TSipMessage& m, std::string_view examined)
{
    // FStatusCode, FVias and FRecordRouteLines are not in the list because they can be put
    // together from several lines, like "200180", and then do not occur in the text as one piece.
    const std::string* copied[] = {
        &m.FQop,         &m.FSignal,      &m.FCallId,      &m.FRequestUri,  &m.FRequestUser,  &m.FToUri,
        &m.FFromUri,     &m.FRPort,       &m.FNonce,       &m.FRealm,        &m.FOpaque,
        &m.FCSeqMethod,  &m.FFrom,        &m.FTo,          &m.FContactUri,   &m.FCSeq,
        &m.FFromTag,     &m.FToTag,       &m.FMediaAddress, &m.FMediaPort,   &m.FContactHost,
        &m.FContactPort, &m.FToUser,      &m.FToHostPort,  &m.FToHost,       &m.FFromHost,
        &m.FFromUser,    &m.FFromHostPort, &m.FViaHost,
    };
    // An empty field passes, since an empty string is found at position 0.
    for (const std::string* f : copied)
        EXPECT_NE(examined.find(*f), std::string_view::npos) << "field value: " << *f;
    // "5060" may be the default for a Via line without a port, in which case it does not occur in
    // the text.
    if (m.FViaPort != "5060") {
        EXPECT_NE(examined.find(m.FViaPort), std::string_view::npos);
    }
    EXPECT_NE(examined.find(m.FBody), std::string_view::npos);
    // These limits hold whatever the input is; the tests further up check the exact cut at each of
    // them.
    EXPECT_LE(m.FBody.size(), 100000u);
    EXPECT_LE(m.FCallId.size(), 100u);
    EXPECT_LE(m.FMediaAddress.size(), 20u);
    EXPECT_LE(m.FMediaPort.size(), 10u);
    EXPECT_LE(m.FContactPort.size(), 15u);
}

// Parses a copy held in a buffer of exactly the datagram's size, so that under AddressSanitizer
// any read past the last byte is reported (a std::string would hide one behind its terminator).
TSipMessage ParseExact(const std::string& text)
{
    // An empty text is allowed: new char[0] gives a valid pointer, and the copy below then moves
    // no bytes.
    const std::unique_ptr<char[]> buffer(new char[text.size()]);
    std::memcpy(buffer.get(), text.data(), text.size());
    // The buffer is released when this function returns, so the message must own its copies. The
    // callers read its fields only after that point.
    return TSipMessage(std::string_view(buffer.get(), text.size()));
}

std::string_view UpToNul(const std::string& s)
{
    // Without a NUL find() returns npos and the view covers the whole string. The result points
    // into s, so s must outlive it.
    return std::string_view(s).substr(0, s.find('\0'));
}

TEST(SipMessage_BadInput, EveryTruncationOfAnInvite)
{
    const std::string full = KInvite;
    // Includes 0, the empty datagram, and the full size, so every possible end is tried, among
    // them those inside a name, between CR and LF, and before a closing bracket.
    for (size_t n = 0; n <= full.size(); ++n) {
        const std::string text = full.substr(0, n);
        const TSipMessage m = ParseExact(text);
        // Stops at the first bad length instead of reporting the same failure for hundreds of
        // longer ones.
        ASSERT_EQ(m.FText, text);
        ExpectFieldsComeFromText(m, text);
    }
}

// A small deterministic generator, so that a failing input can be reproduced from its index.
class TRandom {
public:
    explicit TRandom(uint64_t seed) : FState(seed) {}
    uint32_t Next()
    {
        // A linear congruential step modulo 2^64; unsigned overflow wraps by definition, so the
        // sequence is the same on every platform.
        FState = FState * 6364136223846793005ULL + 1442695040888963407ULL;
        // Takes the upper 31 bits, because the low bits of such a generator repeat after short
        // periods and Next() % n would inherit that.
        return static_cast<uint32_t>(FState >> 33);
    }
    // Gives 0 to n - 1; n must not be 0.
    uint32_t Below(uint32_t n) { return Next() % n; }

private:
    uint64_t FState;
};

TEST(SipMessage_BadInput, RandomBytesAndHeaderFragments)
{
    // Fragments that steer random input into every rule, mixed with arbitrary bytes.
    static const char* const fragments[] = {
        "SIP/2.0 ", "INVITE ", "MESSAGE ", "sip:", "@", "<", ">", ";", ":", ",", " ", "\r\n",
        "\r", "\n", "\r\n\r\n", "Call-ID:", "i:", "CSeq:", "From:", "f:", "To:", "t:", "Via:",
        "v:", "m:", "Contact:", "Record-Route:", "c=", "IP4", "Signal=", "m=audio", "RTP/AVP",
        "101", "WWW-Authenticate:", "Proxy-Authenticate:", "nonce=\"", "realm=\"", "opaque=\"",
        "qop=\"", "\"", "tag=", "rport=", "/UDP", "auth,auth-int", "5060", "*",
    };
    constexpr size_t fragmentCount = sizeof(fragments) / sizeof(fragments[0]);
    // One generator serves all rounds, so text number i depends on every draw before it.
    // Reproducing it means running the loop from the start, and adding a fragment or a draw
    // changes the texts that follow.
    TRandom random(20240611);
    for (int i = 0; i < 5000; ++i) {
        SCOPED_TRACE(i);
        std::string text;
        const uint32_t pieces = random.Below(80);
        // About one text in four may contain NUL bytes. In the others they are replaced, since a
        // NUL hides everything after it and would leave less for the parser to work on.
        const bool allowNul = random.Below(4) == 0;
        for (uint32_t k = 0; k < pieces; ++k) {
            // About a third of the pieces are fragments; the rest are runs of 0 to 11 arbitrary
            // bytes.
            if (random.Below(3) == 0) {
                text += fragments[random.Below(fragmentCount)];
            } else {
                const uint32_t len = random.Below(12);
                for (uint32_t j = 0; j < len; ++j) {
                    char c = static_cast<char>(random.Below(256));
                    if (c == '\0' && !allowNul)
                        c = 'z';
                    text += c;
                }
            }
        }
        const TSipMessage m = ParseExact(text);
        ASSERT_EQ(m.FText, text);
        // Compares with the part before the NUL, so a value taken from the hidden rest is reported
        // even though FText contains it.
        ExpectFieldsComeFromText(m, UpToNul(text));
        if (m.FRecordRoutes) {
            // Each entry adds at least 16 characters, 14 for "Record-Route: " and 2 for CR LF,
            // even when its value is empty.
            EXPECT_GE(m.FRecordRouteLines.size(), m.FRecordRoutes->size() * 16);
        } else {
            EXPECT_EQ(m.FRecordRouteLines, "");
        }
    }
}

TEST(SipMessage_BadInput, OnlyControlAndHighBytes)
{
    std::string text;
    // Bytes 1 to 255 in rising order: LF and CR occur once each with other bytes between them, so
    // the line is split but no body marker appears.
    for (int c = 0; c < 256; ++c)
        if (c != 0)
            text += static_cast<char>(c);
    text += '\0';
    text += "Call-ID: hidden";
    const TSipMessage m = ParseExact(text);
    EXPECT_EQ(m.FText, text);
    EXPECT_EQ(m.FCallId, "");
    EXPECT_EQ(m.FBody, "");
}

TEST(SipMessage_BadInput, OversizedInputs)
{
    // 200 KB of header lines, many of them Via and Record-Route lines.
    std::string lines = "SIP/2.0 200 OK\r\n";
    // The length is checked once per pass, so the text ends with a complete group of three lines.
    while (lines.size() < 200000) {
        lines += "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKabcdef\r\n";
        lines += "Record-Route: <sip:a;lr>,<sip:b;lr>\r\n";
        lines += "X-Filler: 0123456789012345678901234567890123456789\r\n";
    }
    const TSipMessage many = ParseExact(lines);
    EXPECT_EQ(many.FStatusCode, "200");
    EXPECT_EQ(many.FViaHost, "10.0.0.1");
    // Each entry takes 26 characters: 14 for the name and blank, 10 for "<sip:a;lr>" and 2 for CR
    // LF.
    EXPECT_EQ(many.FRecordRouteLines.size(), many.FRecordRoutes->size() * 26);
    // The Via lines are collected without a limit. One takes 53 characters with its line end and a
    // pass adds fewer than 160 in all, so there are at least 1,200 passes, and 1,200 times 53 is
    // 63,600.
    EXPECT_GT(many.FVias.size(), 60000u);

    // One 100 KB line: every limited copy stops at its limit.
    const std::string longValue(100000, '7');
    for (const char* name : {"Call-ID: ", "Contact: <sip:u@h:", "m=audio ", "c=IN IP4 ",
                             "Record-Route: ", "Signal=", "From: <sip:u@", "INVITE sip:"}) {
        SCOPED_TRACE(name);
        // No line end follows, so the long value runs to the last byte of the buffer that
        // ParseExact makes.
        const std::string text = name + longValue;
        const TSipMessage m = ParseExact(text);
        EXPECT_EQ(m.FText.size(), text.size());
        ExpectFieldsComeFromText(m, text);
    }
    EXPECT_EQ(TSipMessage("Signal=" + longValue).FSignal.size(), 1000u);
    // The blank after the colon takes one of the 1000 places and is then trimmed, as with Call-ID.
    EXPECT_EQ(TSipMessage("Record-Route: " + longValue).RecordRoute(0).size(), 1000u - 1u);
    EXPECT_EQ(TSipMessage("m=audio " + longValue).FMediaPort, "7777777777");
    // "u@" takes the first two of the 1000 places, which leaves 998 for the host.
    EXPECT_EQ(TSipMessage("From: <sip:u@" + longValue).FFromHost.size(), 1000u - 2u);
}

} // namespace
