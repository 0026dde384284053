#include "sip/SipMessage.h"

#include "media/PayloadType.h"
#include "sip/Decimal.h"
#include "sip/TextSearch.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace talvo {

using namespace text;

namespace {

using sv = std::string_view;

// Header names (any case) and body prefixes that a line is tested against at its start. A
// value is read from just past the prefix that introduces it, so offsets below are the sizes
// of the prefixes they skip.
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
constexpr TPrefix KReferTo("refer-to:");

// SDP lines, matched in lower case only, as SDP writes them.
constexpr sv KConnectionLine = "c=";
constexpr sv KAudioLine = "m=audio";
constexpr sv KRtpMapLine = "a=rtpmap:";
constexpr sv KRtcpMuxLine = "a=rtcp-mux";
// The direction attributes all have eight letters; a line of another length holds none.
constexpr sv KDirections[] = {"sendrecv", "sendonly", "recvonly", "inactive"};
constexpr size_t KDirectionLine = 2 + 8; // "a=" and the word

// Texts searched for inside a line; the value follows them.
constexpr sv KVersion = "SIP/2.0";
constexpr sv KInviteMethod = "INVITE "; // methods with the blank that ends them
constexpr sv KMessageMethod = "MESSAGE ";
constexpr sv KSipScheme = "sip:";
constexpr sv KSipsScheme = "sips:";
constexpr sv KTagParameter = "tag=";
constexpr sv KRPortParameter = "rport=";
constexpr sv KUdpTransport = "/UDP";
constexpr sv KIp4 = "IP4";
constexpr sv KAvpProfile = "RTP/AVP";
constexpr sv KSavpProfile = "RTP/SAVP "; // with its blank: RTP/SAVPF is another profile
constexpr sv KQuotedValue = "=\"";

// The status code stands after the version and one blank.
constexpr size_t KStatusCodeAt = KStatusLine.Text.size() + 1;

// A Via without a port names the default SIP port.
constexpr sv KDefaultViaPort = "5060";

// The telephone-event payload type as offers write it. Only this exact token is left out of
// the payload list; other spellings of the number ("0101", "+101") are kept like any type.
constexpr sv KTelephoneEventToken = "101";
static_assert(kPayloadTelephoneEvent == 101, "KTelephoneEventToken spells kPayloadTelephoneEvent");

// Caps on what one line gives. Longer values are cut, never refused (the parser never fails),
// so that no field grows with what a peer sends.
constexpr size_t KMaxBody = 100000;          // the body; longer datagrams keep the rest in FText
constexpr size_t KMaxValue = 1000;           // any header value taken whole
constexpr size_t KMaxCallId = 100;           // a Call-ID (as given on the line, blanks included)
constexpr size_t KMaxCSeq = 100;             // the CSeq number with the blanks around it
constexpr size_t KMaxTag = 100;              // a From or To tag with what follows it on the line
constexpr size_t KStatusCodeLength = 3;      // a status code has three digits
constexpr size_t KMaxMediaAddress = 20;      // a dotted IPv4 address (at most 15) and blanks
constexpr size_t KMaxMediaPortDigits = 10;   // the media port: more digits than a port has
constexpr size_t KMaxContactPort = 15;       // the Contact port: more than a port has

// Payload types that mean what an rtpmap line says; the others are fixed and need none.
constexpr int32_t KFirstDynamicType = 96;
constexpr int32_t KLastDynamicType = 127;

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
    static void ParseAddress(sv line, size_t nameSize, TAddress& address);
    void ParseVia(sv line);
    void ParseContact(sv value);
    void ParseRecordRoute(sv line);
    void ParseAudioMedia(sv line);
    void ParseChallenge(sv line);
    void ParseRtpMap(sv line);
    void ParseDirection(sv line);
    static sv AddressUri(sv value);
    static sv AddressUri(sv value, size_t open);
    void AddVia(sv line);
    void AddStatusCode(sv code);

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
    sv SdpDirection;
    bool RtcpMux = false;
    sv ReferToUri;
    // Built during the scan and moved into the fields afterwards.
    // Every status line's code, one after the other: a view while there is one, a string
    // once a second comes (a status line quoted in a body).
    sv StatusCodes;
    int StatusLines = 0;
    mutable std::string StatusCode;
    sv ViaLines;               // the Via lines while they are one piece of the text
    mutable std::string Vias;  // the Via lines once they are not
    mutable std::vector<int32_t> Payloads;
    mutable std::optional<std::vector<std::string>> RecordRoutes;
    mutable TSipMessage::TRtpMaps RtpMaps;
};

// Called for every line, so it is expanded in the splitting loop.
[[gnu::always_inline]] inline void TSipMessage::TScan::ParseLine(sv line)
{
    // Dispatch on the first character; within a group the prefixes are tried in rule order.
    // Lines that start with any other character are left at once.
    switch (line[0]) {
    case 'S':
    case 's':
        // Both rules here ("SIP/2.0", "Signal=") go on with an I: other lines (Supported,
        // Server, an SDP session name) are left at once.
        if (line.size() < 2 || (line[1] | 0x20) != 'i')
            return;
        if (StartsNoCase(line, KStatusLine))
            AddStatusCode(Mid(line, KStatusCodeAt, KStatusCodeLength));
        else if (StartsNoCase(line, KSignal))
            Signal = Trim(Mid(line, KSignal.Text.size(), KMaxValue));
        return;
    case 'C':
    case 'c':
        if (StartsNoCase(line, KCallId))
            CallId = Trim(Mid(line, KCallId.Text.size(), KMaxCallId));
        else if (StartsNoCase(line, KCSeq))
            ParseCSeq(line);
        else if (StartsNoCase(line, KContact))
            ParseContact(Mid(line, KContact.Text.size(), KMaxValue));
        else if (line.starts_with(KConnectionLine)) {
            // The last connection line with an IPv4 address counts (media-level after session).
            const size_t ip4 = Find(line, KIp4);
            if (ip4 != sv::npos) // the address follows "IP4" and a blank
                MediaAddress = Trim(Mid(line, ip4 + KIp4.size() + 1, KMaxMediaAddress));
        }
        return;
    case 'I':
    case 'i':
        if (StartsNoCase(line, KCallIdShort))
            CallId = Trim(Mid(line, KCallIdShort.Text.size(), KMaxCallId));
        return;
    case 'F':
    case 'f':
        if (StartsNoCase(line, KFrom))
            ParseAddress(line, KFrom.Text.size(), From);
        else if (StartsNoCase(line, KFromShort))
            ParseAddress(line, KFromShort.Text.size(), From);
        return;
    case 'T':
    case 't':
        if (StartsNoCase(line, KTo))
            ParseAddress(line, KTo.Text.size(), To);
        else if (StartsNoCase(line, KToShort))
            ParseAddress(line, KToShort.Text.size(), To);
        return;
    case 'V':
    case 'v':
        if (StartsNoCase(line, KVia) || StartsNoCase(line, KViaShort))
            ParseVia(line);
        return;
    case 'M':
    case 'm':
        // "m:" and "m=audio": Max-Forwards and the like are left at once.
        if (line.size() < 2 || (line[1] != ':' && line[1] != '='))
            return;
        if (StartsNoCase(line, KContactShort))
            ParseContact(Mid(line, KContactShort.Text.size(), KMaxValue));
        else if (line.starts_with(KAudioLine))
            ParseAudioMedia(line);
        return;
    case 'R':
    case 'r':
        if (StartsNoCase(line, KRecordRoute))
            ParseRecordRoute(line);
        else if (StartsNoCase(line, KReferTo))
            ReferToUri = AddressUri(line.substr(KReferTo.Text.size()));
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
    case 'a':
        if (line.starts_with(KRtpMapLine))
            ParseRtpMap(line);
        else if (line.size() >= KDirectionLine && (line[2] == 's' || line[2] == 'r' || line[2] == 'i')) {
            // "a=rtcp-mux" has a direction word's length: told apart here.
            if (line.starts_with(KRtcpMuxLine))
                RtcpMux = RtcpMux || Trim(line.substr(KRtcpMuxLine.size())).empty();
            else
                ParseDirection(line);
        }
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
        // Here p..e is one line and e its end: CR, LF, NUL or the end of the datagram. Past
        // the last line, or at a NUL, the line is empty and e is where the loop stops.
        if (e != p)
            ParseLine(sv(p, static_cast<size_t>(e - p)));
        if (e == end || *e == '\0')
            break;
        const bool crLf = *e == '\r' && e + 1 < end && e[1] == '\n';
        if (e == p && crLf && previousEndedCrLf && body == nullptr)
            body = e + 2;
        previousEndedCrLf = crLf;
        p = e + (crLf ? 2 : 1);
        e = FindLineEnd(p, end);
    }
    // e is now at the end of the examined text (the end of the datagram or its first NUL).
    if (body != nullptr)
        Body = sv(body, std::min(static_cast<size_t>(e - body), KMaxBody));
}

void TSipMessage::TScan::ParseFirstLine(sv line)
{
    const size_t blank = Find(line, ' ');
    if (blank != sv::npos) {
        const sv rest = Trim(line.substr(blank, KMaxValue));
        const size_t version = Find(rest, KVersion);
        // Without "SIP/2.0" after the first word (as in a status line) there is no URI.
        if (version != sv::npos)
            RequestUri = Trim(rest.substr(0, version));
    }

    // The request user is skipped past the method, its blank and as many characters as "sip:"
    // has, whatever they are (so "tel:" passes too).
    sv afterScheme;
    if (line.starts_with(KInviteMethod))
        afterScheme = Trim(Mid(line, KInviteMethod.size() + KSipScheme.size()));
    else if (line.starts_with(KMessageMethod))
        afterScheme = Trim(Mid(line, KMessageMethod.size() + KSipScheme.size()));
    else
        return;
    // "sips:" is one character longer.
    if (afterScheme.starts_with(':'))
        afterScheme.remove_prefix(1);
    const size_t at = Find(afterScheme, '@');
    if (at != sv::npos)
        RequestUser = Trim(afterScheme.substr(0, at));
}

void TSipMessage::TScan::ParseCSeq(sv line)
{
    size_t method = line.size(); // just past the last blank, or 0 without one
    while (method > 0 && line[method - 1] != ' ')
        --method;
    CSeqMethod = line.substr(method);

    sv number = Mid(line, KCSeq.Text.size(), KMaxCSeq);
    while (!number.empty() && number.front() == ' ')
        number.remove_prefix(1);
    const size_t blank = Find(number, ' ');
    CSeq = blank == sv::npos ? sv() : Trim(number.substr(0, blank));
}

// From and To lines are read alike; a value is only replaced when the line carries it. The
// value follows the header name and its colon (NameSize characters).
void TSipMessage::TScan::ParseAddress(sv line, size_t nameSize, TAddress& address)
{
    address.Whole = line;
    size_t p = Find(line, KTagParameter);
    if (p != sv::npos)
        address.Tag = line.substr(p + KTagParameter.size(), KMaxTag);
    const sv value = line.substr(nameSize);
    const size_t open = Find(value, '<');
    const bool bracketed = open != sv::npos;
    const sv uri = AddressUri(value, open);
    if (bracketed || !uri.empty())
        address.Uri = uri;
    p = Find(line, KSipScheme);
    size_t schemeSize = KSipScheme.size();
    if (p == sv::npos) {
        p = Find(line, KSipsScheme);
        schemeSize = KSipsScheme.size();
    }
    if (p != sv::npos) {
        const sv rest = line.substr(p + schemeSize, KMaxValue);
        const size_t at = Find(rest, '@');
        if (at != sv::npos) {
            const sv after = rest.substr(at + 1);
            address.User = rest.substr(0, at);
            // Without brackets the parameters after the URI (";tag=") belong to the header.
            address.HostPort = after.substr(0, bracketed ? FindAny(after, " >") : FindAny(after, " >;"));
            address.Host = after.substr(0, FindAny(after, " :;>"));
        }
    }
}

// The URI of an address value in either form: between "<" and ">" (empty when no ">"
// follows), or a bare URI ("sip:bob@host;tag=1"), which ends at the first ";" since a bare URI
// cannot carry parameters of its own.
std::string_view TSipMessage::TScan::AddressUri(sv value)
{
    return AddressUri(value, Find(value, '<'));
}

// The same, with the position of the first "<" in Value (npos: none) already known.
[[gnu::always_inline]] inline std::string_view TSipMessage::TScan::AddressUri(sv value, size_t open)
{
    if (open != sv::npos) {
        const sv rest = value.substr(open + 1, KMaxValue);
        const size_t close = Find(rest, '>');
        return close == sv::npos ? sv() : rest.substr(0, close);
    }
    value = Trim(value.substr(0, KMaxValue));
    // A bare value is an address only when it starts with a scheme ("sip:", "tel:").
    const size_t colon = Find(value, ':');
    if (colon == sv::npos || colon == 0 || FindAny(value.substr(0, colon), " \"\t") != sv::npos)
        return sv();
    return Trim(UpTo(value, ';'));
}

// "a=rtpmap:<type> <encoding>/<rate>[/<channels>]": kept for dynamic types only, as written
// (encoding names are compared without regard to case where they are used).
void TSipMessage::TScan::ParseRtpMap(sv line)
{
    // Most lines map a static type, written as one digit: they are left at once.
    const sv after = line.substr(KRtpMapLine.size());
    if (after.size() > 1 && IsDigit(after[0]) && after[1] == ' ')
        return;
    const sv rest = Trim(after);
    const size_t blank = Find(rest, ' ');
    if (blank == sv::npos)
        return;
    const std::optional<int32_t> type = ParseDecimal(rest.substr(0, blank));
    if (!type || *type < KFirstDynamicType || *type > KLastDynamicType)
        return;
    RtpMaps.Add(*type, Trim(rest.substr(blank + 1, KMaxValue)));
}

// "a=sendrecv" and the like, with nothing after the word but blanks.
void TSipMessage::TScan::ParseDirection(sv line)
{
    const sv word = Trim(line).substr(2); // the line starts with "a", so only its end is trimmed
    if (word.size() != KDirectionLine - 2)
        return;
    for (const sv direction : KDirections)
        if (word == direction)
            SdpDirection = direction;
}

// Via lines are kept whole, each ended by CR LF. They usually stand one after the other in
// the text, each ended by CR LF already: then they are one piece of the text, and only its end
// moves. Otherwise (a header between them, a bare LF) they are copied line by line from then on.
// Expanded in ParseVia, its only caller: the common case is a few instructions.
[[gnu::always_inline]] inline void TSipMessage::TScan::AddVia(sv line)
{
    const char* const end = line.data() + line.size();
    const bool crLf = Text.end() - end >= 2 && end[0] == '\r' && end[1] == '\n';
    if (Vias.empty() && crLf && (ViaLines.empty() || line.data() == ViaLines.data() + ViaLines.size())) {
        ViaLines = sv(ViaLines.empty() ? line.data() : ViaLines.data(), ViaLines.size() + line.size() + 2);
        return;
    }
    if (Vias.empty()) {
        Vias.reserve(ViaLines.size() + 2 * (line.size() + 2));
        Vias.append(ViaLines);
    }
    Vias.append(line);
    Vias.append("\r\n");
}

void TSipMessage::TScan::AddStatusCode(sv code)
{
    if (++StatusLines == 1) {
        StatusCodes = code;
        return;
    }
    if (StatusLines == 2)
        StatusCode.assign(StatusCodes);
    StatusCode.append(code);
}

void TSipMessage::TScan::ParseVia(sv line)
{
    AddVia(line);

    // "rport=" cannot span the CR LF between two Via lines, so the first Via line that
    // carries it decides, and later lines need not be searched once it was seen.
    if (!RPortSeen) {
        const size_t r = Find(line, KRPortParameter);
        if (r != sv::npos) {
            RPortSeen = true;
            const sv rest = line.substr(r + KRPortParameter.size());
            size_t n = 0;
            while (n < rest.size() && IsDigit(rest[n]))
                ++n;
            RPort = rest.substr(0, n);
        }
    }

    if (!ViaHost.empty())
        return;
    const size_t udp = Find(line, KUdpTransport);
    if (udp == sv::npos) {
        ViaHost = line;
        return;
    }
    // The character after "UDP" is the blank before the sent-by host; it is skipped unseen.
    sv host = UpTo(Trim(Mid(line, udp + KUdpTransport.size() + 1)), ';');
    const size_t colon = Find(host, ':');
    if (colon == sv::npos) {
        ViaPort = KDefaultViaPort;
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
        ContactPort = host.substr(colon + 1, KMaxContactPort);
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
    sv value = Trim(Mid(line, KRecordRoute.Text.size(), KMaxValue));
    for (size_t comma = Find(value, ','); comma != sv::npos; comma = Find(value, ',')) {
        RecordRoutes->emplace_back(Trim(value.substr(0, comma)));
        value.remove_prefix(comma + 1);
    }
    RecordRoutes->emplace_back(Trim(value));
}

void TSipMessage::TScan::ParseAudioMedia(sv line)
{
    const sv rest = Trim(Mid(line, KAudioLine.size(), KMaxValue));
    size_t n = 0;
    while (n < rest.size() && n < KMaxMediaPortDigits && IsDigit(rest[n]))
        ++n;
    MediaPort = rest.substr(0, n);

    // Each audio line replaces the payload list, so port and payload types always describe
    // the same (last) audio line. Telephone events are negotiated apart from codecs.
    Payloads.clear();
    // The payload list follows the profile, plain or secure (SRTP).
    size_t avp = Find(line, KAvpProfile);
    size_t profileSize = KAvpProfile.size();
    if (avp == sv::npos) {
        avp = Find(line, KSavpProfile);
        profileSize = KSavpProfile.size();
    }
    if (avp == sv::npos)
        return;
    sv list = Trim(line.substr(avp + profileSize));
    Payloads.reserve(8);
    while (!list.empty()) {
        const size_t blank = Find(list, ' ');
        const sv token = list.substr(0, blank);
        if (token != KTelephoneEventToken)
            if (const std::optional<int32_t> type = ParseDecimal(token))
                Payloads.push_back(*type);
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
        const size_t found = Find(line.substr(from), KQuotedValue);
        if (found == sv::npos)
            break;
        const size_t equals = from + found;
        const sv name = line.substr(0, equals);
        const sv value = UpTo(line.substr(equals + KQuotedValue.size()), '"');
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
        from = equals + KQuotedValue.size();
    }
    if (Qop == "auth,auth-int")
        Qop = "auth-int";
}

namespace {

constexpr sv KRecordRouteName = "Record-Route: ";
constexpr sv KLineEnd = "\r\n";

std::string RecordRouteLines(const std::optional<std::vector<std::string>>& routes)
{
    std::string lines;
    if (!routes)
        return lines;
    size_t size = 0;
    for (const std::string& r : *routes)
        size += KRecordRouteName.size() + r.size() + KLineEnd.size();
    lines.reserve(size);
    for (const std::string& r : *routes) {
        lines.append(KRecordRouteName);
        lines.append(r);
        lines.append(KLineEnd);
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
      FStatusCode(scan->StatusLines > 1 ? std::move(scan->StatusCode) : std::string(scan->StatusCodes)),
      FRealm(scan->Realm),
      FOpaque(scan->Opaque),
      FQop(scan->Qop),
      FCSeqMethod(scan->CSeqMethod),
      FFrom(scan->From.Whole),
      FTo(scan->To.Whole),
      FVias(scan->Vias.empty() ? std::string(scan->ViaLines) : std::move(scan->Vias)),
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
      FRecordRouteLines(RecordRouteLines(FRecordRoutes)),
      FRtpMaps(scan->RtpMaps),
      FSdpDirection(scan->SdpDirection),
      FRtcpMux(scan->RtcpMux),
      FReferToUri(scan->ReferToUri)
{
}

std::string TSipMessage::RecordRoute(int index) const
{
    if (!FRecordRoutes || index < 0 || static_cast<size_t>(index) >= FRecordRoutes->size())
        return {};
    return (*FRecordRoutes)[static_cast<size_t>(index)];
}

TSipMessage::TRtpEncoding::TRtpEncoding(std::string_view name)
    : FSize(static_cast<uint8_t>(std::min<size_t>(name.size(), 255)))
{
    std::memcpy(FText, name.data(), std::min(name.size(), KRoom));
}

std::string TSipMessage::TRtpEncoding::Lower() const
{
    std::string lower(View());
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c | 0x20);
    return lower;
}

bool operator==(const TSipMessage::TRtpEncoding& encoding, std::string_view name)
{
    if (encoding.FSize != name.size() || name.size() > TSipMessage::TRtpEncoding::KRoom)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char a = encoding.FText[i];
        const char b = name[i];
        if (a != b && ((a | 0x20) != (b | 0x20) || (a | 0x20) < 'a' || (a | 0x20) > 'z'))
            return false;
    }
    return true;
}

TSipMessage::TRtpMaps::TRtpMaps(const TRtpMaps& other)
    : FCount(other.FCount)
{
    std::copy(other.begin(), other.end(), FMaps);
}

TSipMessage::TRtpMaps& TSipMessage::TRtpMaps::operator=(const TRtpMaps& other)
{
    FCount = other.FCount;
    std::copy(other.begin(), other.end(), FMaps);
    return *this;
}

void TSipMessage::TRtpMaps::Add(int type, std::string_view encoding)
{
    if (FCount == KCapacity)
        return;
    FMaps[FCount].Type = type;
    FMaps[FCount].Encoding = TRtpEncoding(encoding);
    ++FCount;
}

std::string TSipMessage::ContactTarget() const
{
    if (FContactUri.empty())
        return FContactUri;
    // The parameters follow the URI where it stands in the Contact line, up to its end.
    const size_t at = FText.find(FContactUri + ";");
    if (at == std::string::npos)
        return FContactUri;
    const size_t start = at + FContactUri.size();
    std::string parameters = FText.substr(start, std::min(FText.find_first_of(">\r\n ,", start), FText.size()) - start);
    for (char& c : parameters)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* transport : {"tcp", "tls"}) {
        const std::string parameter = std::string(";transport=") + transport;
        const size_t p = parameters.find(parameter);
        if (p != std::string::npos && (p + parameter.size() == parameters.size() || parameters[p + parameter.size()] == ';'))
            return FContactUri + parameter;
    }
    return FContactUri;
}

std::string TSipMessage::RtpMapOf(int type) const
{
    for (const TRtpMap& map : FRtpMaps)
        if (map.Type == type)
            return map.Encoding.Lower();
    return {};
}

bool TSipMessage::RtpMapIs(int type, std::string_view encoding) const
{
    for (const TRtpMap& map : FRtpMaps)
        if (map.Type == type)
            return map.Encoding == encoding;
    return false;
}

} // namespace talvo
