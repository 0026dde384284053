#include "sip/Responses.h"
#include "sip/CallRequests.h"
#include "sip/Digest.h"
#include "base/Identifiers.h"
#include "sip/SipConstants.h"

namespace talvo {

namespace {

std::string CSeqLine(const TSipMessage& r)
{
    return "CSeq: " + r.FCSeq + " " + r.FCSeqMethod + "\r\n";
}

// Status line, Via lines and the dialog lines 3 to 7 shared by the call responses.
std::string CallResponseHead(ISipCall& call, const std::string& status)
{
    // From and To as the caller wrote them (a display name may hold any character), To with
    // our tag: the dialog is named the same in every answer, the ringing included.
    return "SIP/2.0 " + status + "\r\n" + call.GetViaHeaders() + call.GetToHeader() + ";tag=" + call.GetLocalTag() +
           "\r\n" + call.GetFromHeader() + "\r\n" + call.GetRecordRouteLines() + "Call-ID: " + call.GetCallId() + "\r\n" + "CSeq: " +
           std::to_string(call.GetRemoteCSeq()) + " INVITE\r\n";
}

// A trailing CR LF of the typed text is not part of the message.
std::string MessageBody(const std::string& text)
{
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        return text.substr(0, text.size() - 2);
    return text;
}

std::string MessageTarget(ISipAccount& a, const std::string& target)
{
    return std::string(UriScheme(a.GetTransport())) + ":" + target + "@" + a.GetDomain();
}

std::string MessageFrom(ISipAccount& a)
{
    return "From: " + a.GetQuotedDisplayName() + "<" + std::string(UriScheme(a.GetTransport())) + ":" + a.GetUserName() + "@" + a.GetDomain() + ">;tag=" +
           a.GetTag() + "\r\n";
}

// The Record-Route lines of a request are copied only into the answers that set up a dialog
// (a provisional or successful answer to an INVITE outside one): anywhere else they mean
// nothing, and copying them lets a small request bring a large answer.
std::string DialogRoute(const TSipMessage& r, const std::string& status)
{
    const bool creating = r.FCSeqMethod == "INVITE" && r.FToTag.empty() && !status.empty() &&
                          (status[0] == '1' || status[0] == '2');
    return creating ? r.FRecordRouteLines : std::string();
}

} // namespace

std::string BuildResponse(const TSipMessage& r, const std::string& status)
{
    return "SIP/2.0 " + status + "\r\n" + r.FVias + r.FTo + "\r\n" + r.FFrom + "\r\n" + DialogRoute(r, status) +
           "Call-ID: " + r.FCallId + "\r\n" + CSeqLine(r) + "Content-Length: 0\r\n\r\n";
}

std::string BuildOk(const TSipMessage& r)
{
    return "SIP/2.0 200 OK\r\n" + r.FVias + r.FFrom + "\r\n" + r.FTo + "\r\n" + DialogRoute(r, "200") +
           "Call-ID: " + r.FCallId + "\r\n" + CSeqLine(r) + "Content-Length: 0\r\n\r\n";
}

std::string BuildMethodRefused(const TSipMessage& r, const std::string& status)
{
    return "SIP/2.0 " + status + "\r\n" + r.FVias + r.FTo + "\r\n" + r.FFrom + "\r\n" + "Call-ID: " + r.FCallId +
           "\r\n" + CSeqLine(r) + "Allow: " + kAllow + kCrLf + "Content-Length: 0\r\n\r\n";
}

std::string BuildUnsupported(const TSipMessage& r, const std::string& extensions)
{
    return "SIP/2.0 420 Bad Extension\r\n" + r.FVias + r.FTo + "\r\n" + r.FFrom + "\r\n" + "Call-ID: " +
           r.FCallId + "\r\n" + CSeqLine(r) + "Unsupported: " + extensions + "\r\n" + "Content-Length: 0\r\n\r\n";
}

std::string BuildOptionsOk(const TSipMessage& r)
{
    return "SIP/2.0 200 OK\r\n" + r.FVias + r.FTo + "\r\n" + r.FFrom + "\r\n" + CSeqLine(r) + "Accept: application/sdp\r\n" + "Allow: " + kAllow + kCrLf + "Call-ID: " + r.FCallId +
           "\r\n" + "Content-Length: 0\r\n\r\n";
}

std::string BuildNotAcceptable(const TSipMessage& r)
{
    // A final answer gives the dialog its To tag, or the caller cannot match it to its INVITE.
    const std::string to = r.FToTag.empty() ? r.FTo + ";tag=" + NewTag() : r.FTo;
    return "SIP/2.0 488 Not Acceptable Here\r\n" + r.FVias + r.FFrom + "\r\n" + to + "\r\n" + "Call-ID: " +
           r.FCallId + "\r\n" + CSeqLine(r) + "Content-Length: 0\r\n\r\n";
}

std::string BuildCallResponse(ISipCall& call, const std::string& status)
{
    return CallResponseHead(call, status) + "Content-Length: 0\r\n\r\n";
}

std::string BuildRedirect(ISipCall& call, const std::string& target)
{
    return CallResponseHead(call, "302 Moved Temporarily") + "Contact: <" +
           TransferTargetUri(*call.GetAccount(), target) + ">\r\n" + "Allow: " + kAllow + kCrLf + "Content-Length: 0\r\n\r\n";
}

std::string BuildMessage(ISipAccount& a, const std::string& target, const std::string& text)
{
    const std::string body = MessageBody(text);
    const std::string uri = MessageTarget(a, target);
    return "MESSAGE " + uri + " SIP/2.0\r\n" + "Via: SIP/2.0/" + std::string(ViaTransportName(a.GetTransport())) + " " + a.GetLocalIp() + ":" +
           std::to_string(a.GetLocalPort()) + ";rport;branch=" + NewBranch() + "\r\n" + MessageFrom(a) + "To: <" +
           uri + ">\r\n" + "Call-ID: " + NewCallId() + "\r\n" + "CSeq: " + std::to_string(a.GetCSeq()) +
           " MESSAGE\r\n" + "Contact: <" + a.GetContactUri() + ">\r\n" + "Allow: " + kAllow + kCrLf +
           "Max-Forwards: 70\r\n" + "Content-Type: text/plain\r\n" + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string BuildMessageAuth(const TSipMessage& challenge, ISipAccount& a, const std::string& target)
{
    const std::string body = MessageBody(a.GetPendingMessage());
    const std::string uri = MessageTarget(a, target);
    TChallengeData data{challenge.FStatusCode, challenge.FRealm, challenge.FNonce, challenge.FOpaque,
                        challenge.FQop};
    const std::string auth =
        AuthorizationLine(TAuthRequest::Message, "MESSAGE", uri, "", a.GetUserName(), a.GetPassword(), data);
    // A request of its own: a new branch, and nothing of the challenge's routing (a MESSAGE
    // makes no dialog, so a Record-Route there means nothing).
    return "MESSAGE " + uri + " SIP/2.0\r\n" + "Via: SIP/2.0/" + std::string(ViaTransportName(a.GetTransport())) + " " + a.GetLocalIp() + ":" +
           std::to_string(a.GetLocalPort()) + ";rport;branch=" + NewBranch() + "\r\n" + MessageFrom(a) + "To: <" +
           uri + ">\r\n" + "CSeq: " + std::to_string(a.GetCSeq()) + " MESSAGE\r\n" + "Call-ID: " +
           challenge.FCallId + "\r\n" + "Allow: " + kAllow + kCrLf + "Contact: <" + a.GetContactUri() + ">\r\n" +
           "Max-Forwards: 70\r\n" + auth + kCrLf + "Content-Type: text/plain\r\n" + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace talvo
