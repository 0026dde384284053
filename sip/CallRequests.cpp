#include "sip/CallRequests.h"
#include "sip/CallSdes.h"
#include "media/CodecRegistry.h"
#include "media/IAudioCodec.h"
#include "media/PayloadType.h"
#include "sip/Digest.h"
#include "sip/ISipAccount.h"
#include "base/Identifiers.h"
#include "sip/Decimal.h"
#include "sip/SipConstants.h"

#include <algorithm>
#include <cctype>

namespace talvo {

namespace {

std::string ContactLine(ISipAccount& a)
{
    return "Contact: <" + a.GetContactUri() + ">\r\n";
}

// "Via: SIP/2.0/UDP <local ip>:<port>" without parameters. The Via and Contact of a call's
// messages name what carries the call: its account's transport, or the TCP connection a peer
// called us on (we listen on the same port).
std::string CallVia(ISipCall& call)
{
    ISipAccount& a = *call.GetAccount();
    return "Via: SIP/2.0/" + std::string(ViaTransportName(call.GetTransport())) + " " + a.GetLocalIp() + ":" +
           std::to_string(a.GetLocalPort());
}

std::string CallContactLine(ISipCall& call)
{
    ISipAccount& a = *call.GetAccount();
    if (call.GetTransport() == TSipTransport::Tcp && a.GetTransport() == TSipTransport::Udp)
        return "Contact: <" + a.GetContactUri() + ";transport=tcp>\r\n";
    return ContactLine(a);
}

// "sip" or, for an account over TLS, "sips".
std::string Scheme(ISipAccount& a)
{
    return std::string(UriScheme(a.GetTransport()));
}

std::string ContentLength(const std::string& body)
{
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

// The call's Authorization line for Method; the client nonce and the count go back to the call.
std::string CallAuthLine(ISipCall& call, TAuthRequest request, const std::string& method, const std::string& body,
                         const std::string& uri)
{
    ISipAccount& a = *call.GetAccount();
    TChallengeData challenge{call.GetAuthStatus(), call.GetAuthRealm(), call.GetAuthNonce(),    call.GetAuthOpaque(),
                             call.GetAuthQop(),    call.GetAuthCnonce(), call.GetAuthNonceCount()};
    const std::string line =
        AuthorizationLine(request, method, uri, body, a.GetUserName(), a.GetPassword(), challenge);
    call.SetAuthCnonce(challenge.Cnonce);
    call.SetAuthNonceCount(challenge.NonceCount);
    return line + kCrLf;
}

// The telephone-event payload type closes the audio line's list and has two lines of its own;
// EventRange is the range of events they declare. An offer promises only the sixteen keys we
// send (0-15); an answer also accepts the flash event 16, which some phones send on a hook
// flash, so that its packets are not taken for an unknown payload. A dynamic payload type
// means nothing without its rtpmap line, so Speex (when listed) gets one before the events'.
std::string TelephoneEventLines(int eventType, const std::string& eventRange, int speexType)
{
    const std::string type = std::to_string(eventType);
    std::string lines = " " + type + "\r\n";
    if (speexType >= 0)
        lines += "a=rtpmap:" + std::to_string(speexType) + " speex/8000\r\n";
    return lines + "a=rtpmap:" + type + " telephone-event/8000\r\n" + "a=fmtp:" + type + " " + eventRange +
           "\r\n";
}

bool ListsPayload(const std::string& codecList, int type)
{
    const std::string number = std::to_string(type);
    size_t at = 0;
    while ((at = codecList.find(number, at)) != std::string::npos) {
        const size_t end = at + number.size();
        if ((at == 0 || codecList[at - 1] == ' ') && (end == codecList.size() || codecList[end] == ' '))
            return true;
        at = end;
    }
    return false;
}

bool ListsSpeex(const std::string& codecList)
{
    return ListsPayload(codecList, kPayloadSpeex);
}

// The rtpmap and fmtp lines of a wideband codec under payload type WireType.
std::string WidebandLines(IAudioCodec& codec, int wireType)
{
    const std::string type = std::to_string(wireType);
    std::string lines = "a=rtpmap:" + type + " " + codec.GetRtpMap() + "\r\n";
    if (!codec.GetFormatParameters().empty())
        lines += "a=fmtp:" + type + " " + codec.GetFormatParameters() + "\r\n";
    return lines;
}

// The wideband codecs an offer lists need lines of their own (Opus is dynamic; G.722's clock
// is not what its name suggests, so it is spelled out too). Older offers, without them, stay
// as they were.
std::string OfferedWidebandLines(const std::string& codecList)
{
    std::string lines;
    for (const int type : kWidebandPayloads)
        if (ListsPayload(codecList, type))
            if (const IAudioCodecPtr codec = CreateCodec(type))
                lines += WidebandLines(*codec, type);
    return lines;
}

std::string OriginLine(ISipCall& call, ISipAccount& a)
{
    return "o=- " + std::to_string(call.GetSdpSessionId()) + " " + std::to_string(call.GetSdpVersion()) +
           " IN IP4 " + a.GetContactAddress() + "\r\n";
}

// Once the far end has answered (the call knows its tag), an INVITE belongs to the dialog:
// like the ACK and the BYE it goes to the far end's contact, through the route set. A
// record-routing proxy knows no other way to the peer than the one it recorded.
bool InDialog(ISipCall& call)
{
    return !call.GetRemoteTag().empty();
}

std::string InviteTarget(ISipCall& call)
{
    if (InDialog(call) && !call.GetRemoteContact().empty())
        return call.GetRemoteContact();
    return call.GetRemoteUri();
}

// INVITE lines 1 to 9 (with the route set inside a dialog); the credentials, when any,
// follow them.
std::string InviteHead(ISipCall& call)
{
    ISipAccount& a = *call.GetAccount();
    std::string to = "To: <" + call.GetRemoteUri() + ">";
    if (!call.GetRemoteTag().empty())
        to += ";tag=" + call.GetRemoteTag();
    return "INVITE " + InviteTarget(call) + " SIP/2.0\r\n" + "From: " + a.GetQuotedDisplayName() + "<" + Scheme(a) + ":" +
           a.GetUserName() + "@" + a.GetDomain() + ">;tag=" + call.GetLocalTag() + "\r\n" + to + "\r\n" +
           CallVia(call) + ";rport;branch=" + call.GetBranch() + "\r\n" +
           (InDialog(call) ? call.GetRouteLines() : std::string()) + "CSeq: " +
           std::to_string(call.GetLocalCSeq()) + " INVITE\r\n" + "Call-ID: " + call.GetCallId() + "\r\n" +
           "Allow: " + kAllow + kCrLf + CallContactLine(call) + "Max-Forwards: 70\r\n";
}

std::string InviteTail(const std::string& body)
{
    return "Content-Type: application/sdp\r\n" + ContentLength(body) + body;
}

std::string AckTarget(const TSipMessage& response)
{
    if (!response.FContactUri.empty())
        return response.ContactTarget();
    return "sip:" + response.FToUser + "@" + response.FToHostPort;
}

} // namespace

std::string TransferTargetUri(ISipAccount& a, const std::string& target)
{
    // A full address is taken as it is; a number is one of the account's domain, at the port
    // the account reaches that domain on, or the transferee would try the default port.
    std::string uri = target;
    if (uri.starts_with("sip:"))
        uri.erase(0, 4);
    if (uri.find('@') != std::string::npos)
        return "sip:" + uri;
    const int port = a.GetPort();
    return "sip:" + uri + "@" + a.GetDomain() + (port > 0 && port != 5060 ? ":" + std::to_string(port) : "");
}

namespace {

// A REFER is sent within the dialog of the call it transfers, so it is routed like an INVITE
// of the dialog.
std::string ReferLines(ISipCall& call, const std::string& target, const std::string& authorization)
{
    ISipAccount& a = *call.GetAccount();
    return "REFER " + InviteTarget(call) + " SIP/2.0\r\n" + CallVia(call) + ";branch=" + call.GetBranch() +
           ";rport\r\n" + (InDialog(call) ? call.GetRouteLines() : std::string()) + "From: <" +
           call.GetLocalUri() + ">;tag=" + call.GetLocalTag() + "\r\n" + "To: <" +
           call.GetRemoteUri() + ">;tag=" + call.GetRemoteTag() + "\r\n" + "Call-ID: " + call.GetCallId() +
           "\r\n" + authorization + "Refer-To: <" + TransferTargetUri(a, target) + ">\r\n" +
           "Referred-By: <" + call.GetLocalUri() + ">\r\n" + CallContactLine(call) + "CSeq: " +
           std::to_string(call.GetLocalCSeq()) + " REFER\r\n" + "Content-Length: 0\r\n\r\n";
}

} // namespace

std::string BuildSdpOffer(ISipCall& call, const std::string& codecList)
{
    ISipAccount& a = *call.GetAccount();
    const std::string direction = call.GetMediaDirection();
    const std::string address = direction == "sendonly" ? "0.0.0.0" : a.GetContactAddress();
    return "v=0\r\n" + OriginLine(call, a) + "s=Ombra SIP component\r\n" + "c=IN IP4 " + address + "\r\n" +
           "t=0 0\r\n" + "m=audio " + std::to_string(call.GetLocalRtpPort()) + " " + OfferProfile(call) + " " +
           codecList + TelephoneEventLines(kPayloadTelephoneEvent, "0-15", ListsSpeex(codecList) ? kPayloadSpeex : -1) +
           OfferedWidebandLines(codecList) + OfferCryptoLines(call) + "a=ptime:20\r\n" +
           "a=" + direction + "\r\n";
}

std::string BuildSdpAnswer(ISipCall& call)
{
    ISipAccount& a = *call.GetAccount();
    const auto codec = call.GetCodec();
    // The answer names each payload by the number the offer gave it.
    const int type = codec ? codec->GetPayloadType() : -1;
    const int wireType = type == kPayloadSpeex ? call.GetSpeexPayloadType() : codec ? codec->GetWirePayloadType() : type;
    const std::string payload = codec ? std::to_string(wireType) : std::string();
    const std::string wideband = codec && !codec->GetRtpMap().empty() ? WidebandLines(*codec, wireType) : std::string();
    return "v=0\r\n" + OriginLine(call, a) + "s=Ombra SIP component\r\n" + "c=IN IP4 " + a.GetContactAddress() +
           "\r\n" + "t=0 0\r\n" + "m=audio " + std::to_string(call.GetLocalRtpPort()) + " " + AnswerProfile(call) +
           " " + payload + TelephoneEventLines(call.GetEventPayloadType(), "0-16", type == kPayloadSpeex ? wireType : -1) +
           wideband + AnswerCryptoLines(call) + (call.GetRtcpMux() ? "a=rtcp-mux\r\n" : "") + "a=" +
           call.GetAnswerDirection() + "\r\n";
}

std::string BuildInvite(ISipCall& call, const std::string& codecList)
{
    const std::string body = BuildSdpOffer(call, codecList);
    return InviteHead(call) + InviteTail(body);
}

std::string BuildInviteAuth(ISipCall& call, const std::string& codecList)
{
    const std::string body = BuildSdpOffer(call, codecList);
    const std::string auth = CallAuthLine(call, TAuthRequest::Invite, "INVITE", body, InviteTarget(call));
    // The builders keep no state of their own: what a later message of the dialog or the host
    // needs to know about this one (the credentials line, the client nonce) is kept on the call.
    call.SetAuthorization(auth.substr(0, auth.size() - 2));
    return InviteHead(call) + auth + InviteTail(body);
}

std::string BuildOkWithSdp(ISipCall& call)
{
    ISipAccount& a = *call.GetAccount();
    const std::string body = BuildSdpAnswer(call);
    return "SIP/2.0 200 OK\r\n" + call.GetViaHeaders() + call.GetToHeader() + ";tag=" + call.GetLocalTag() +
           "\r\n" + call.GetFromHeader() + "\r\n" + call.GetRecordRouteLines() + "Call-ID: " + call.GetCallId() +
           "\r\n" + "CSeq: " + std::to_string(call.GetRemoteCSeq()) + " INVITE\r\n" + CallContactLine(call) +
           "Allow: " + kAllow + kCrLf + "Content-Type: application/sdp\r\n" + ContentLength(body) + body;
}

std::string BuildAck(ISipCall& call, const TSipMessage& response)
{
    ISipAccount& a = *call.GetAccount();
    const std::string auth = CallAuthLine(call, TAuthRequest::Ack, "ACK", "", call.GetRemoteUri());
    return "ACK " + AckTarget(response) + " SIP/2.0\r\n" + response.FVias + "Max-Forwards: 70\r\n" +
           response.FFrom + "\r\n" + response.FTo + "\r\n" + call.GetRouteLines() + "Call-ID: " +
           response.FCallId + "\r\n" + "Contact: <" + a.GetContactUri() + ">\r\n" + "CSeq: " + response.FCSeq +
           " ACK\r\n" + auth + "Content-Length: 0\r\n\r\n";
}

std::string BuildAckForFailure(const TSipMessage& response)
{
    return "ACK " + AckTarget(response) + " SIP/2.0\r\n" + response.FVias + "Max-Forwards: 70\r\n" +
           response.FFrom + "\r\n" + response.FTo + "\r\n" + "Call-ID: " + response.FCallId + "\r\n" +
           "CSeq: " + response.FCSeq + " ACK\r\n" + "Content-Length: 0\r\n\r\n";
}

std::string BuildBye(ISipCall& call)
{
    ISipAccount& a = *call.GetAccount();
    return "BYE " + call.GetRemoteContact() + " SIP/2.0\r\n" + CallVia(call) + ";rport;branch=" +
           call.GetBranch() + "\r\n" + call.GetRouteLines() + "To: <" + call.GetRemoteUri() + ">;tag=" +
           call.GetRemoteTag() + "\r\n" + "From: <" + call.GetLocalUri() + ">;tag=" + call.GetLocalTag() +
           "\r\n" + "Call-ID: " + call.GetCallId() + "\r\n" + "Max-Forwards: 70\r\n" + "CSeq: " +
           std::to_string(call.GetLocalCSeq()) + " BYE\r\n" + "Content-Length: 0\r\n\r\n";
}

std::string BuildForkBye(ISipCall& call, const TSipMessage& ok)
{
    ISipAccount& a = *call.GetAccount();
    const std::string target = ok.FContactUri.empty() ? call.GetRemoteUri() : ok.ContactTarget();
    return "BYE " + target + " SIP/2.0\r\n" + CallVia(call) + ";rport;branch=" + NewBranch() + "\r\n" +
           call.GetRouteLines() + ok.FTo + "\r\n" + "From: <" + call.GetLocalUri() + ">;tag=" + call.GetLocalTag() +
           "\r\n" + "Call-ID: " + call.GetCallId() + "\r\n" + "Max-Forwards: 70\r\n" + "CSeq: " +
           std::to_string(call.GetLocalCSeq() + 1) + " BYE\r\n" + "Content-Length: 0\r\n\r\n";
}

std::string BuildCancel(ISipCall& call)
{
    ISipAccount& a = *call.GetAccount();
    std::string via = call.GetViaHeaders();
    if (via.empty())
        via = CallVia(call) + ";branch=" + call.GetBranch() + ";rport\r\n";
    const std::string auth = CallAuthLine(call, TAuthRequest::CancelOrRefer, "CANCEL", "", call.GetRemoteUri());
    return "CANCEL " + call.GetRemoteUri() + " SIP/2.0\r\n" + via + "From: " + a.GetQuotedDisplayName() + "<" +
           call.GetLocalUri() + ">;tag=" + call.GetLocalTag() + "\r\n" + "To: <" + call.GetRemoteUri() + ">\r\n" +
           "Call-ID: " + call.GetCallId() + "\r\n" + "CSeq: " + std::to_string(call.GetLocalCSeq()) +
           " CANCEL\r\n" + auth + "Max-Forwards: 70\r\n" + "Content-Length: 0\r\n\r\n";
}

std::string BuildRefer(ISipCall& call, const std::string& target)
{
    return ReferLines(call, target, "");
}

std::string BuildReferAuth(ISipCall& call, const std::string& target)
{
    return ReferLines(call, target, CallAuthLine(call, TAuthRequest::CancelOrRefer, "REFER", "", InviteTarget(call)));
}

TReferTarget ReadReferTarget(ISipAccount& a, const std::string& referToUri)
{
    TReferTarget target;
    const size_t colon = referToUri.find(':');
    std::string scheme = referToUri.substr(0, colon);
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (colon == std::string::npos || scheme != "sip") {
        target.SipScheme = false;
        return target;
    }
    std::string rest = referToUri.substr(colon + 1);
    // Headers after '?' would go into the new INVITE; the only one that changes what the call
    // is, Replaces, asks for a dialog swap we do not make.
    if (const size_t question = rest.find('?'); question != std::string::npos) {
        std::string headers = rest.substr(question + 1);
        for (char& c : headers)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        target.Replaces = headers.starts_with("replaces=") || headers.find("&replaces=") != std::string::npos;
        rest.erase(question);
    }
    // URI parameters (transport, user=phone, method) say nothing we act on: a call goes out
    // over UDP as every call does.
    const size_t at = rest.find('@');
    if (at == std::string::npos || at == 0)
        return target;
    rest.erase(std::min(rest.find(';', at), rest.size()));
    const std::string user = rest.substr(0, at);
    const std::string hostPort = rest.substr(at + 1);
    const size_t portColon = hostPort.find(':');
    const std::string host = hostPort.substr(0, portColon);
    const int port = portColon == std::string::npos ? 5060 : ParseIntOr(hostPort.substr(portColon + 1), -1);
    if (host.empty() || port <= 0 || port >= 65536)
        return target;
    for (const char c : rest)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"')
            return target;
    // Our own domain, without a port or at the port we reach it on, is where a number of ours
    // lives and is called as any number is; any other address is called as it is written,
    // its port kept.
    const bool ownDomain = host == a.GetDomain() && (portColon == std::string::npos || port == a.GetPort());
    target.Number = ownDomain ? user : user + "@" + hostPort;
    return target;
}

std::string BuildReferNotify(ISipCall& call, int cseq, int eventId, const std::string& fragment, bool final,
                             int expiresSeconds)
{
    ISipAccount& a = *call.GetAccount();
    const std::string body = fragment + "\r\n";
    const std::string state =
        final ? std::string("terminated;reason=noresource") : "active;expires=" + std::to_string(expiresSeconds);
    return "NOTIFY " + InviteTarget(call) + " SIP/2.0\r\n" + CallVia(call) + ";rport;branch=" + NewBranch() +
           "\r\n" + call.GetRouteLines() + "Max-Forwards: 70\r\n" + "From: <" + call.GetLocalUri() + ">;tag=" +
           call.GetLocalTag() + "\r\n" + "To: <" + call.GetRemoteUri() + ">;tag=" + call.GetRemoteTag() + "\r\n" +
           "Call-ID: " + call.GetCallId() + "\r\n" + "CSeq: " + std::to_string(cseq) + " NOTIFY\r\n" +
           CallContactLine(call) + "Event: refer;id=" + std::to_string(eventId) + "\r\n" + "Subscription-State: " + state +
           "\r\n" + "Content-Type: message/sipfrag;version=2.0\r\n" + ContentLength(body) + body;
}

std::string BuildInfoDtmf(ISipCall& call, const std::string& digit)
{
    ISipAccount& a = *call.GetAccount();
    const std::string body = "Signal= " + digit + "\r\nDuration= 160\r\n";
    return "INFO " + call.GetRemoteContact() + " SIP/2.0\r\n" + CallVia(call) + ";branch=" + NewBranch() +
           "\r\n" + call.GetRouteLines() + "From: " + a.GetQuotedDisplayName() + "<" + call.GetLocalUri() +
           ">;tag=" + call.GetLocalTag() + "\r\n" + "To: <" + call.GetRemoteUri() + ">;tag=" +
           call.GetRemoteTag() + "\r\n" + "Call-ID: " + call.GetCallId() + "\r\n" + "CSeq: " +
           std::to_string(call.GetLocalCSeq()) + " INFO\r\n" + "Max-Forwards: 70\r\n" + CallContactLine(call) +
           "Content-Type: application/dtmf-relay\r\n" + ContentLength(body) + body;
}

} // namespace talvo
