#include "sip/SipMessage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvo {

namespace {

using sv = std::string_view;

// The body is copied only up to this size; longer datagrams keep the rest in FText.
constexpr size_t KMaxBody = 100000;

// Trimming drops blanks and every ASCII control character (C0 and DEL) at both ends.
constexpr bool IsTrimmable(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
}

[[gnu::always_inline]] inline sv Trim(sv s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && IsTrimmable(s[b]))
        ++b;
    while (e > b && IsTrimmable(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// At most maxLen characters from the 0-based position pos on; empty past the end.
sv Mid(sv s, size_t pos, size_t maxLen = sv::npos)
{
    return pos >= s.size() ? sv() : s.substr(pos, maxLen);
}

// Forward searches, sixteen bytes at a time where SSE2 is available. The texts searched are
// single lines of a few dozen characters: a library call per search (memchr through the PLT)
// costs more there than the search itself, and a byte loop is slower still.
#if defined(__SSE2__)
inline __m128i Load16(const char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline unsigned MatchMask(__m128i block, __m128i wanted)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted)));
}
#endif

// Needles are short literals; a byte loop beats a call to memcmp for them.
inline bool SameBytes(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

[[gnu::always_inline]] inline size_t Find(sv s, char c)
{
#if defined(__SSE2__)
    if (s.size() >= 16) {
        // Whole blocks, then one last block that ends at the end of s and overlaps bytes
        // already known not to match, so that the tail needs no byte loop.
        const __m128i wanted = _mm_set1_epi8(c);
        size_t i = 0;
        for (; i + 16 <= s.size(); i += 16)
            if (const unsigned mask = MatchMask(Load16(s.data() + i), wanted))
                return i + static_cast<size_t>(__builtin_ctz(mask));
        if (i < s.size()) {
            i = s.size() - 16;
            if (const unsigned mask = MatchMask(Load16(s.data() + i), wanted))
                return i + static_cast<size_t>(__builtin_ctz(mask));
        }
        return sv::npos;
    }
#endif
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == c)
            return i;
    return sv::npos;
}

[[gnu::always_inline]] inline size_t Find(sv s, sv needle)
{
    const size_t n = needle.size();
    if (n == 0)
        return 0;
    if (n == 1)
        return Find(s, needle[0]);
    if (n > s.size())
        return sv::npos;
    const size_t last = s.size() - n; // last position where the needle can start
#if defined(__SSE2__)
    if (last >= 15) {
        // Sixteen start positions at a time: candidates match both the first and the last
        // character of the needle. The second load ends at s[i + n + 14], inside s while
        // i + 15 <= last; the final block overlaps the one before instead of reading past it.
        const __m128i head = _mm_set1_epi8(needle[0]);
        const __m128i tail = _mm_set1_epi8(needle[n - 1]);
        const auto candidates = [&](size_t i) {
            return MatchMask(Load16(s.data() + i), head) & MatchMask(Load16(s.data() + i + n - 1), tail);
        };
        size_t i = 0;
        for (;;) {
            for (unsigned mask = candidates(i); mask != 0; mask &= mask - 1) {
                const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
                if (SameBytes(s.data() + at + 1, needle.data() + 1, n - 2))
                    return at;
            }
            if (i + 15 == last)
                return sv::npos;
            i = i + 31 <= last ? i + 16 : last - 15;
        }
    }
#endif
    for (size_t i = 0; i <= last; ++i)
        if (s[i] == needle[0] && SameBytes(s.data() + i + 1, needle.data() + 1, n - 1))
            return i;
    return sv::npos;
}

// The first position holding one of the characters of set, or npos.
[[gnu::always_inline]] inline size_t FindAny(sv s, sv set)
{
#if defined(__SSE2__)
    if (s.size() >= 16 && !set.empty() && set.size() <= 4) {
        __m128i wanted[4];
        for (size_t k = 0; k < 4; ++k)
            wanted[k] = _mm_set1_epi8(set[k < set.size() ? k : 0]);
        for (size_t i = 0;;) {
            const __m128i block = Load16(s.data() + i);
            const unsigned mask = MatchMask(block, wanted[0]) | MatchMask(block, wanted[1]) |
                                  MatchMask(block, wanted[2]) | MatchMask(block, wanted[3]);
            if (mask != 0)
                return i + static_cast<size_t>(__builtin_ctz(mask));
            if (i + 16 == s.size())
                return sv::npos;
            i = i + 32 <= s.size() ? i + 16 : s.size() - 16;
        }
    }
#endif
    for (size_t i = 0; i < s.size(); ++i)
        for (char c : set)
            if (s[i] == c)
                return i;
    return sv::npos;
}

// The part before the first occurrence of c, or the whole text when c does not occur.
sv UpTo(sv s, char c)
{
    return s.substr(0, Find(s, c));
}

// A header-name prefix compared without regard to ASCII case. Setting bit 5 of a character
// turns an upper-case letter into its lower case, and only A-Z and a-z become a given
// lower-case letter that way; other characters must match exactly. The prefix is laid out at
// compile time as up to three little-endian words with that bit and a byte mask per word, so
// a line is tested with a few word compares instead of a loop over its characters.
struct TPrefix {
    static constexpr size_t KWords = 3;
    std::string_view Text;
    uint64_t Value[KWords] = {};
    uint64_t Fold[KWords] = {};
    uint64_t Care[KWords] = {};
    size_t Words = 0;

    consteval explicit TPrefix(std::string_view lower)
        : Text(lower), Words((lower.size() + 7) / 8)
    {
        for (size_t i = 0; i < lower.size(); ++i) {
            const auto c = static_cast<unsigned char>(lower[i]);
            const unsigned shift = 8 * (i % 8);
            Value[i / 8] |= uint64_t(c) << shift;
            Care[i / 8] |= uint64_t(0xFF) << shift;
            if (c >= 'a' && c <= 'z')
                Fold[i / 8] |= uint64_t(0x20) << shift;
        }
    }
};

inline bool StartsNoCase(sv line, const TPrefix& prefix)
{
    const size_t n = prefix.Text.size();
    if (line.size() < n)
        return false;
    if constexpr (std::endian::native == std::endian::little) {
        if (line.size() >= prefix.Words * 8) {
            for (size_t w = 0; w < prefix.Words; ++w) {
                uint64_t v;
                std::memcpy(&v, line.data() + 8 * w, 8);
                if (((v | prefix.Fold[w]) & prefix.Care[w]) != prefix.Value[w])
                    return false;
            }
            return true;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const char p = prefix.Text[i];
        const char fold = (p >= 'a' && p <= 'z') ? 0x20 : 0;
        if (static_cast<char>(line[i] | fold) != p)
            return false;
    }
    return true;
}

constexpr TPrefix KStatusLine("sip/2.0");
constexpr TPrefix KSignal("signal=");
constexpr TPrefix KCallId("call-id:");
constexpr TPrefix KCSeq("cseq:");
constexpr TPrefix KContact("contact:");
constexpr TPrefix KCallIdShort("i:");
constexpr TPrefix KFrom("from:");
constexpr TPrefix KFromShort("f:");
constexpr TPrefix KTo("to:");
constexpr TPrefix KToShort("t:");
constexpr TPrefix KVia("via:");
constexpr TPrefix KViaShort("v:");
constexpr TPrefix KContactShort("m:");
constexpr TPrefix KRecordRoute("record-route:");
constexpr TPrefix KWwwAuthenticate("www-authenticate:");
constexpr TPrefix KProxyAuthenticate("proxy-authenticate:");

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A token reads as a payload type when it is an optionally signed decimal that fits 32 bits.
bool ParseInt32(sv token, int32_t& value)
{
    size_t i = 0;
    bool negative = false;
    if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
        negative = token[0] == '-';
        i = 1;
    }
    if (i == token.size())
        return false;
    int64_t v = 0;
    for (; i < token.size(); ++i) {
        if (!IsDigit(token[i]))
            return false;
        v = v * 10 + (token[i] - '0');
        if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1)
            return false;
    }
    if (negative)
        v = -v;
    if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min())
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

inline bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n' || c == '\0';
}

// The first CR, LF or NUL at or after p, or end. Text is classified sixteen bytes at a time:
// one unsigned minimum and one compare flag the bytes 0 to 13, which include all three; the
// rare other control characters among them (such as a tab) are passed over one by one.
[[gnu::always_inline]] inline const char* FindLineEnd(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i thirteen = _mm_set1_epi8(13);
    while (end - p >= 16) {
        const __m128i block = Load16(p);
        for (unsigned mask = MatchMask(_mm_min_epu8(block, thirteen), block); mask != 0; mask &= mask - 1) {
            const char* c = p + __builtin_ctz(mask);
            if (IsLineEnd(*c))
                return c;
        }
        p += 16;
    }
#endif
    while (p < end && !IsLineEnd(*p))
        ++p;
    return p;
}

// First characters of the header names and SDP/body prefixes that a line is tested against;
// any other line is skipped without looking further.
constexpr std::array<bool, 256> KMayStartRule = [] {
    std::array<bool, 256> table{};
    for (char c : std::string_view("SsCcIiFfTtVvMmRrWwPp"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

} // namespace

// Views of the values found in one pass over the text, with the few values that are built
// rather than found. The fields are then constructed once each from these, which costs less
// than assigning them as the lines go by.
struct TSipMessage::TScan {
    explicit TScan(sv text);

    struct TAddress {
        sv Whole;
        sv Tag;
        sv Uri;
        sv User;
        sv HostPort;
        sv Host;
    };

    void ParseFirstLine(sv line);
    void ParseLine(sv line);
    void ParseCSeq(sv line);
    static void ParseAddress(sv line, TAddress& address);
    void ParseVia(sv line);
    void ParseContact(sv value);
    void ParseRecordRoute(sv line);
    void ParseAudioMedia(sv line);
    void ParseChallenge(sv line);

    sv Text;
    sv Body;
    sv Signal;
    sv CallId;
    sv RequestUri;
    sv RequestUser;
    sv CSeqMethod;
    sv CSeq;
    TAddress From;
    TAddress To;
    sv ViaHost;
    sv ViaPort;
    sv RPort;
    bool RPortSeen = false; // FRPort comes from the first Via line that carries "rport="
    sv ContactUri;
    sv ContactHost;
    sv ContactPort;
    sv MediaAddress;
    sv MediaPort;
    sv Nonce;
    sv Realm;
    sv Opaque;
    sv Qop;
    // Built during the scan and moved into the fields afterwards.
    mutable std::string StatusCode;
    mutable std::string Vias;
    mutable std::vector<int32_t> Payloads;
    mutable std::optional<std::vector<std::string>> RecordRoutes;
};

// Called for every line, so it is expanded in the splitting loop.
[[gnu::always_inline]] inline void TSipMessage::TScan::ParseLine(sv line)
{
    // Dispatch on the first character; within a group the prefixes are tried in rule order.
    switch (line[0]) {
    case 'S':
    case 's':
        if (StartsNoCase(line, KStatusLine))
            StatusCode.append(Mid(line, 8, 3));
        else if (StartsNoCase(line, KSignal))
            Signal = Trim(Mid(line, 7, 1000));
        return;
    case 'C':
    case 'c':
        if (StartsNoCase(line, KCallId))
            CallId = Trim(Mid(line, 8, 100));
        else if (StartsNoCase(line, KCSeq))
            ParseCSeq(line);
        else if (StartsNoCase(line, KContact))
            ParseContact(Mid(line, 8, 1000));
        else if (line.starts_with("c=")) {
            // The last connection line with an IPv4 address counts (media-level after session).
            const size_t ip4 = Find(line, "IP4");
            if (ip4 != sv::npos)
                MediaAddress = Trim(Mid(line, ip4 + 4, 20));
        }
        return;
    case 'I':
    case 'i':
        if (StartsNoCase(line, KCallIdShort))
            CallId = Trim(Mid(line, 2, 100));
        return;
    case 'F':
    case 'f':
        if (StartsNoCase(line, KFrom) || StartsNoCase(line, KFromShort))
            ParseAddress(line, From);
        return;
    case 'T':
    case 't':
        if (StartsNoCase(line, KTo) || StartsNoCase(line, KToShort))
            ParseAddress(line, To);
        return;
    case 'V':
    case 'v':
        if (StartsNoCase(line, KVia) || StartsNoCase(line, KViaShort))
            ParseVia(line);
        return;
    case 'M':
    case 'm':
        if (StartsNoCase(line, KContactShort))
            ParseContact(Mid(line, 2, 1000));
        else if (line.starts_with("m=audio"))
            ParseAudioMedia(line);
        return;
    case 'R':
    case 'r':
        if (StartsNoCase(line, KRecordRoute))
            ParseRecordRoute(line);
        return;
    case 'W':
    case 'w':
        if (StartsNoCase(line, KWwwAuthenticate))
            ParseChallenge(line);
        return;
    case 'P':
    case 'p':
        if (StartsNoCase(line, KProxyAuthenticate))
            ParseChallenge(line);
        return;
    default:
        return;
    }
}

TSipMessage::TScan::TScan(sv text)
    : Text(text)
{
    // Split at CR, LF or CR LF; a NUL ends what is examined (FText keeps every byte). The
    // blank line that starts the body (CR LF CR LF) is noticed on the way: it is an empty line
    // ended by CR LF right after a line ended by CR LF, since every CR ends a line and takes
    // the LF that follows it.
    const char* p = text.data();
    const char* const end = p + text.size();
    if (p == end || *p == '\0')
        return;
    const char* e = FindLineEnd(p, end);
    ParseFirstLine(sv(p, static_cast<size_t>(e - p)));
    const char* body = nullptr;
    bool previousEndedCrLf = false;
    for (;;) {
        // Here p..e is one line and e its end: CR, LF, NUL or the end of the datagram.
        if (e != p && KMayStartRule[static_cast<unsigned char>(*p)])
            ParseLine(sv(p, static_cast<size_t>(e - p)));
        if (e == end || *e == '\0') {
            p = e;
            break;
        }
        const bool crLf = *e == '\r' && e + 1 < end && e[1] == '\n';
        if (e == p && crLf && previousEndedCrLf && body == nullptr)
            body = e + 2;
        previousEndedCrLf = crLf;
        p = e + (crLf ? 2 : 1);
        if (p == end || *p == '\0')
            break;
        e = FindLineEnd(p, end);
    }
    // p is now at the end of the examined text (the end of the datagram or its first NUL).
    if (body != nullptr)
        Body = sv(body, std::min(static_cast<size_t>(p - body), KMaxBody));
}

void TSipMessage::TScan::ParseFirstLine(sv line)
{
    const size_t blank = Find(line, ' ');
    if (blank != sv::npos) {
        const sv rest = Trim(line.substr(blank, 1000));
        const size_t version = Find(rest, "SIP/2.0");
        // Without "SIP/2.0" after the first word (as in a status line) there is no URI.
        if (version != sv::npos)
            RequestUri = Trim(rest.substr(0, version));
    }

    // The request user is skipped past the method, its blank and the four characters "sip:".
    sv afterScheme;
    if (line.starts_with("INVITE "))
        afterScheme = Trim(Mid(line, 11));
    else if (line.starts_with("MESSAGE "))
        afterScheme = Trim(Mid(line, 12));
    else
        return;
    const size_t at = Find(afterScheme, '@');
    if (at != sv::npos)
        RequestUser = Trim(afterScheme.substr(0, at));
}

void TSipMessage::TScan::ParseCSeq(sv line)
{
    const size_t lastBlank = line.rfind(' ');
    CSeqMethod = lastBlank == sv::npos ? line : line.substr(lastBlank + 1);

    sv number = Mid(line, 5, 100);
    while (!number.empty() && number.front() == ' ')
        number.remove_prefix(1);
    const size_t blank = Find(number, ' ');
    CSeq = blank == sv::npos ? sv() : Trim(number.substr(0, blank));
}

// From and To lines are read alike; a value is only replaced when the line carries it.
void TSipMessage::TScan::ParseAddress(sv line, TAddress& address)
{
    address.Whole = line;
    size_t p = Find(line, "tag=");
    if (p != sv::npos)
        address.Tag = line.substr(p + 4, 100);
    p = Find(line, '<');
    if (p != sv::npos) {
        const sv rest = line.substr(p + 1, 1000);
        const size_t q = Find(rest, '>');
        address.Uri = q == sv::npos ? sv() : rest.substr(0, q);
    }
    p = Find(line, "sip:");
    if (p != sv::npos) {
        const sv rest = line.substr(p + 4, 1000);
        const size_t at = Find(rest, '@');
        if (at != sv::npos) {
            const sv after = rest.substr(at + 1);
            address.User = rest.substr(0, at);
            address.HostPort = after.substr(0, FindAny(after, " >"));
            address.Host = after.substr(0, FindAny(after, " :;>"));
        }
    }
}

void TSipMessage::TScan::ParseVia(sv line)
{
    if (Vias.empty())
        Vias.reserve(256); // room for a few Via lines without growing
    Vias.append(line);
    Vias.push_back('\r');
    Vias.push_back('\n');

    // "rport=" cannot span the CR LF between two Via lines, so the first Via line that
    // carries it decides, and later lines need not be searched once it was seen.
    if (!RPortSeen) {
        const size_t r = Find(line, "rport=");
        if (r != sv::npos) {
            RPortSeen = true;
            const sv rest = line.substr(r + 6);
            size_t n = 0;
            while (n < rest.size() && IsDigit(rest[n]))
                ++n;
            RPort = rest.substr(0, n);
        }
    }

    if (!ViaHost.empty())
        return;
    const size_t udp = Find(line, "/UDP");
    if (udp == sv::npos) {
        ViaHost = line;
        return;
    }
    // The character after "UDP" is the blank before the sent-by host; it is skipped unseen.
    sv host = UpTo(Trim(Mid(line, udp + 5)), ';');
    const size_t colon = Find(host, ':');
    if (colon == sv::npos) {
        ViaPort = "5060";
    } else {
        ViaPort = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    ViaHost = host;
}

void TSipMessage::TScan::ParseContact(sv value)
{
    sv uri = Trim(value);
    size_t p = Find(uri, '<');
    if (p != sv::npos)
        uri = Trim(uri.substr(p + 1));
    p = Find(uri, '>');
    if (p != sv::npos)
        uri = Trim(uri.substr(0, p));
    p = Find(uri, ';');
    if (p != sv::npos)
        uri = Trim(uri.substr(0, p));
    ContactUri = uri;

    // A contact without "@" (such as "*") leaves host and port as they were.
    const size_t at = Find(uri, '@');
    if (at == sv::npos)
        return;
    sv host = uri.substr(at + 1);
    const size_t colon = Find(host, ':');
    if (colon != sv::npos) {
        ContactPort = host.substr(colon + 1, 15);
        host = host.substr(0, colon);
    }
    ContactHost = host;
}

void TSipMessage::TScan::ParseRecordRoute(sv line)
{
    if (!RecordRoutes) {
        RecordRoutes.emplace();
        RecordRoutes->reserve(4);
    }
    sv value = Trim(Mid(line, 13, 1000));
    for (size_t comma = Find(value, ','); comma != sv::npos; comma = Find(value, ',')) {
        RecordRoutes->emplace_back(Trim(value.substr(0, comma)));
        value.remove_prefix(comma + 1);
    }
    RecordRoutes->emplace_back(Trim(value));
}

void TSipMessage::TScan::ParseAudioMedia(sv line)
{
    const sv rest = Trim(Mid(line, 7, 1000));
    size_t n = 0;
    while (n < rest.size() && n < 10 && IsDigit(rest[n]))
        ++n;
    MediaPort = rest.substr(0, n);

    // Each audio line replaces the payload list, so port and payload types always describe
    // the same (last) audio line. Telephone events (101) are negotiated apart from codecs.
    Payloads.clear();
    const size_t avp = Find(line, "RTP/AVP");
    if (avp == sv::npos)
        return;
    sv list = Trim(line.substr(avp + 7));
    Payloads.reserve(8);
    while (!list.empty()) {
        const size_t blank = Find(list, ' ');
        const sv token = list.substr(0, blank);
        int32_t value = 0;
        if (token != "101" && ParseInt32(token, value))
            Payloads.push_back(value);
        if (blank == sv::npos)
            break;
        list.remove_prefix(blank + 1);
    }
}

void TSipMessage::TScan::ParseChallenge(sv line)
{
    // Each challenge line sets all four values, so with several challenges the last one is
    // answered and its values never mix with another's. The four names all end in =" and a
    // name occurs exactly where =" is preceded by it, so one pass over the occurrences of ="
    // finds the first occurrence of each.
    Nonce = Realm = Opaque = Qop = sv();
    bool nonce = false;
    bool realm = false;
    bool opaque = false;
    bool qop = false;
    for (size_t from = 0;;) {
        const size_t found = Find(line.substr(from), "=\"");
        if (found == sv::npos)
            break;
        const size_t equals = from + found;
        const sv name = line.substr(0, equals);
        const sv value = UpTo(line.substr(equals + 2), '"');
        if (!nonce && name.ends_with("nonce")) {
            Nonce = value;
            nonce = true;
        } else if (!realm && name.ends_with("realm")) {
            Realm = value;
            realm = true;
        } else if (!opaque && name.ends_with("opaque")) {
            Opaque = value;
            opaque = true;
        } else if (!qop && name.ends_with("qop")) {
            Qop = value;
            qop = true;
        }
        from = equals + 2;
    }
    if (Qop == "auth,auth-int")
        Qop = "auth-int";
}

namespace {

std::string RecordRouteLines(const std::optional<std::vector<std::string>>& routes)
{
    std::string lines;
    if (!routes)
        return lines;
    size_t size = 0;
    for (const std::string& r : *routes)
        size += r.size() + 16;
    lines.reserve(size);
    for (const std::string& r : *routes) {
        lines.append("Record-Route: ");
        lines.append(r);
        lines.append("\r\n");
    }
    return lines;
}

} // namespace

TSipMessage::TSipMessage(std::string_view text)
    : TSipMessage(&static_cast<const TScan&>(TScan(text)))
{
}

// The scan (a temporary of the constructor above) and the caller's text its views point
// into both outlive this call.
TSipMessage::TSipMessage(const TScan* scan)
    : FPayloads(std::move(scan->Payloads)),
      FRecordRoutes(std::move(scan->RecordRoutes)),
      FSignal(scan->Signal),
      FBody(scan->Body),
      FCallId(scan->CallId),
      FText(scan->Text),
      FViaHost(scan->ViaHost),
      FRequestUri(scan->RequestUri),
      FRequestUser(scan->RequestUser),
      FToUri(scan->To.Uri),
      FFromUri(scan->From.Uri),
      FViaPort(scan->ViaPort),
      FRPort(scan->RPort),
      FNonce(scan->Nonce),
      FStatusCode(std::move(scan->StatusCode)),
      FRealm(scan->Realm),
      FOpaque(scan->Opaque),
      FQop(scan->Qop),
      FCSeqMethod(scan->CSeqMethod),
      FFrom(scan->From.Whole),
      FTo(scan->To.Whole),
      FVias(std::move(scan->Vias)),
      FContactUri(scan->ContactUri),
      FCSeq(scan->CSeq),
      FFromTag(scan->From.Tag),
      FToTag(scan->To.Tag),
      FMediaAddress(scan->MediaAddress),
      FMediaPort(scan->MediaPort),
      FContactHost(scan->ContactHost),
      FContactPort(scan->ContactPort),
      FToUser(scan->To.User),
      FToHostPort(scan->To.HostPort),
      FToHost(scan->To.Host),
      FFromHost(scan->From.Host),
      FFromUser(scan->From.User),
      FFromHostPort(scan->From.HostPort),
      FRecordRouteLines(RecordRouteLines(FRecordRoutes))
{
}

std::string TSipMessage::RecordRoute(int index) const
{
    if (!FRecordRoutes || index < 0 || static_cast<size_t>(index) >= FRecordRoutes->size())
        return {};
    return (*FRecordRoutes)[static_cast<size_t>(index)];
}

} // namespace talvo
