/*
 * Turns received bytes into whole SIP messages inside one growing buffer. Bytes enter at FEnd
 * through Space and Commit and leave at FStart through Next, which first deals with line breaks
 * between messages, then waits for the header section, checks the start line, reads the body
 * length and waits for that many bytes more. FScanned, FHeaderSize and FBodySize count from FStart
 * and carry progress from one Next call to the following one, so the stream may be split anywhere.
 * The first failure stays in FError and ends all output.
 */
#include "sip/StreamFramer.h"

#include <algorithm>
#include <cstring>

namespace talvo {

namespace {

constexpr std::string_view kResponseStart = "SIP/2.0 ";
// Longer than any method name in use; a first word past it is not a request.
constexpr size_t kMaxMethod = 32;

bool IsTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the terminating zero of its string, so a NUL byte would pass as a token
    // character without the second test.
    return std::strchr("-.!%*_+`'~", c) != nullptr && c != '\0';
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool SameName(std::string_view name, std::string_view lower)
{
    return name.size() == lower.size() && std::equal(name.begin(), name.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
           });
}

} // namespace

std::span<char> TStreamFramer::Space(size_t minSize)
{
    if (FStart == FEnd)
        FStart = FEnd = 0;
    if (FBuffer.size() - FEnd < minSize && FStart > 0) {
        // Only the unfinished message moves, and it is bounded by the limits.
        std::memmove(FBuffer.data(), FBuffer.data() + FStart, FEnd - FStart);
        // FEnd moves before FStart is cleared, because it needs the old value. FScanned and the
        // two sizes count from FStart, so they stay right after the move.
        FEnd -= FStart;
        FStart = 0;
    }
    // Doubling keeps reallocations rare: with 16384 bytes all taken and 100 more wanted, the
    // buffer grows to max(16484, 32768), which is 32768.
    if (FBuffer.size() - FEnd < minSize)
        FBuffer.resize(std::max(FEnd + minSize, FBuffer.size() * 2));
    return {FBuffer.data() + FEnd, FBuffer.size() - FEnd};
}

void TStreamFramer::Commit(size_t size)
{
    FEnd = std::min(FEnd + size, FBuffer.size());
}

void TStreamFramer::Append(std::string_view bytes)
{
    if (bytes.empty())
        return;
    // The bytes must not lie in FBuffer itself: Space may move or reallocate it before the copy.
    std::memcpy(Space(bytes.size()).data(), bytes.data(), bytes.size());
    Commit(bytes.size());
}

TStreamFramer::TResult TStreamFramer::Fail(const char* why)
{
    FError = why;
    return TResult::Error;
}

// Runs on each Next call until the header section is whole, so a foreign stream is refused by its
// first bytes and not only after kMaxHeader of them. True means only that nothing speaks against a
// message yet: a lone "S" can still become a response or a SUBSCRIBE.
bool TStreamFramer::CheckStart()
{
    const std::string_view have(FBuffer.data() + FStart, std::min(FEnd - FStart, kMaxMethod + 1));
    // A response, or the part of its start that has come.
    const size_t common = std::min(have.size(), kResponseStart.size());
    size_t same = 0;
    while (same < common && have[same] == kResponseStart[same])
        ++same;
    if (same == common)
        return true;
    if (same >= 4) { // "SIP/" and then something else
        Fail("not a SIP message");
        return false;
    }
    // A request: a method name, then a space.
    for (size_t i = 0; i < have.size(); ++i) {
        if (have[i] == ' ' && i > 0)
            return true;
        if (!IsTokenChar(have[i])) {
            Fail("not a SIP message");
            return false;
        }
    }
    // At most 33 characters are looked at. A method of 32 letters with its space after it has
    // returned above; 33 characters without a space end here.
    if (have.size() > kMaxMethod) {
        Fail("not a SIP message");
        return false;
    }
    return true;
}

long TStreamFramer::BodyLength(size_t headerEnd)
{
    const std::string_view header(FBuffer.data() + FStart, headerEnd - FStart);
    long length = 0;
    bool seen = false;
    size_t pos = header.find("\r\n") + 2; // past the start line
    while (pos < header.size()) {
        size_t eol = header.find("\r\n", pos);
        if (eol == std::string_view::npos)
            eol = header.size();
        const std::string_view line = header.substr(pos, eol - pos);
        pos = eol + 2;
        // A folded line continues the one before it and names nothing.
        if (line.empty() || IsBlank(line.front()))
            continue;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && IsBlank(name.back()))
            name.remove_suffix(1);
        if (!SameName(name, "content-length") && !SameName(name, "l"))
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && IsBlank(value.front()))
            value.remove_prefix(1);
        while (!value.empty() && IsBlank(value.back()))
            value.remove_suffix(1);
        if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            Fail("bad Content-Length");
            return -1;
        }
        while (value.size() > 1 && value.front() == '0')
            value.remove_prefix(1);
        long n = 0;
        for (const char c : value) {
            n = n * 10 + (c - '0');
            // Tested after each digit, so n never passes 655359 and cannot overflow, however many
            // digits come.
            if (n > static_cast<long>(kMaxBody)) {
                Fail("Content-Length too large");
                return -1;
            }
        }
        // Two lengths that disagree leave no way to know where the next message starts.
        if (seen && n != length) {
            Fail("bad Content-Length");
            return -1;
        }
        length = n;
        seen = true;
    }
    return length;
}

bool TStreamFramer::CheckStartLine(std::string_view line)
{
    // "SIP/2.0 200 OK" or "METHOD uri SIP/2.0"
    bool good = false;
    if (line.starts_with(kResponseStart)) {
        // Four characters are taken to see what follows the three digits: "200 " and a bare "200"
        // pass, "2000" does not.
        const std::string_view code = line.substr(kResponseStart.size(), 4);
        good = code.size() >= 3 && std::all_of(code.begin(), code.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) &&
               (code.size() == 3 || code[3] == ' ');
    } else {
        const size_t first = line.find(' ');
        const size_t last = line.rfind(' ');
        // In "INVITE sip:a SIP/2.0" first is 6 and last is 12, with "sip:a" between them. The test
        // last > first + 1 refuses an empty URI, and the final find refuses a third space.
        good = first != std::string_view::npos && last > first + 1 && line.substr(last + 1) == "SIP/2.0" &&
               line.substr(first + 1, last - first - 1).find(' ') == std::string_view::npos;
    }
    if (!good)
        Fail("not a SIP message");
    return good;
}

TStreamFramer::TResult TStreamFramer::Next(std::string_view& message)
{
    if (Failed())
        return TResult::Error;
    for (;;) {
        const size_t have = FEnd - FStart;
        if (have == 0)
            return TResult::NeedMore;
        const char* p = FBuffer.data() + FStart;
        if (FHeaderSize == 0 && (p[0] == '\r' || p[0] == '\n')) {
            // Between messages: CRLF CRLF is a ping, a lone CRLF a pong.
            if (p[0] != '\r' || (have >= 2 && p[1] != '\n'))
                return Fail("not a SIP message");
            // A lone CRLF cannot yet be told from the first half of a ping, so it stays buffered
            // until a third byte comes.
            if (have < 3)
                return TResult::NeedMore;
            if (p[2] != '\r') {
                FStart += 2;
                continue;
            }
            if (have < 4)
                return TResult::NeedMore;
            if (p[3] != '\n')
                return Fail("not a SIP message");
            FStart += 4;
            return TResult::Ping;
        }
        if (FHeaderSize == 0) {
            if (!CheckStart())
                return TResult::Error;
            const std::string_view text(p, have);
            // The end may straddle what was scanned and what came since.
            const size_t from = FScanned >= 3 ? FScanned - 3 : 0;
            const size_t end = text.find("\r\n\r\n", from);
            if (end == std::string_view::npos) {
                FScanned = have;
                if (have > kMaxHeader)
                    return Fail("message header too large");
                return TResult::NeedMore;
            }
            if (end + 4 > kMaxHeader)
                return Fail("message header too large");
            if (!CheckStartLine(text.substr(0, text.find("\r\n"))))
                return TResult::Error;
            const long body = BodyLength(FStart + end + 4);
            if (body < 0)
                return TResult::Error;
            FHeaderSize = end + 4;
            FBodySize = static_cast<size_t>(body);
        }
        const size_t size = FHeaderSize + FBodySize;
        if (have < size)
            return TResult::NeedMore;
        message = std::string_view(p, size);
        FStart += size;
        // Only offsets change, so the view just handed out stays intact. The zeroed sizes make the
        // next call look for a new start at FStart.
        FHeaderSize = FBodySize = FScanned = 0;
        return TResult::Message;
    }
}

} // namespace talvo
