/*
 * Builds the text of REGISTER requests from an account's current state, for registering and
 * unregistering, each with or without credentials. The four builders take their shared header
 * lines from CommonLines and add their own Contact, Expires and remaining headers. The two Auth
 * variants also call AuthLine, which answers the stored challenge and changes the account's digest
 * state. Nothing is sent here, and the CSeq and branch are used as the account gives them, not
 * advanced.
 */
#include "sip/RegistrationRequests.h"
#include "sip/Digest.h"
#include "sip/SipConstants.h"

namespace talvo {

namespace {

// Each string is a whole line with its line end, except Binding: it is the bare Contact value, and
// the builder that uses it adds the header name and CRLF.
struct TRegisterLines {
    std::string RequestLine, Via, From, To, CallId, CSeq, Binding;
};

TRegisterLines CommonLines(ISipAccount& a)
{
    const std::string scheme(UriScheme(a.GetTransport()));
    const std::string aor = "<" + scheme + ":" + a.GetUserName() + "@" + a.GetDomain() + ">";
    TRegisterLines l;
    l.RequestLine = "REGISTER " + scheme + ":" + a.GetDomain() + " SIP/2.0\r\n";
    l.Via = "Via: SIP/2.0/" + std::string(ViaTransportName(a.GetTransport())) + " " + a.GetLocalIp() + ":" + std::to_string(a.GetLocalPort()) +
            ";rport;branch=" + a.GetBranch() + "\r\n";
    l.From = "From: " + a.GetQuotedDisplayName() + aor + ";tag=" + a.GetTag() + "\r\n";
    l.To = "To: " + a.GetQuotedDisplayName() + aor + "\r\n";
    l.CallId = "Call-ID: " + a.GetCallId() + "\r\n";
    l.CSeq = "CSeq: " + std::to_string(a.GetCSeq()) + " REGISTER\r\n";
    // With an expiry of 300 the value ends in ">;expires=300;q=0.90"; the same number goes into
    // the Expires header.
    l.Binding = "<" + a.GetContactUri() + ">;expires=" + std::to_string(a.GetExpires()) + ";q=0.90";
    return l;
}

std::string AuthLine(ISipAccount& a, TAuthRequest request)
{
    TChallengeData challenge{a.GetChallengeCode(), a.GetRealm(), a.GetNonce(),       a.GetOpaque(),
                             a.GetQop(),           a.GetCnonce(), a.GetNonceCount()};
    const std::string line =
        AuthorizationLine(request, "REGISTER", std::string(UriScheme(a.GetTransport())) + ":" + a.GetDomain(), "", a.GetUserName(), a.GetPassword(), challenge);
    // Stored back so that the next request answering the same nonce goes on from this client nonce
    // and count.
    a.SetCnonce(challenge.Cnonce);
    a.SetNonceCount(challenge.NonceCount);
    return line + kCrLf;
}

} // namespace

std::string BuildRegister(ISipAccount& a)
{
    const TRegisterLines l = CommonLines(a);
    return l.RequestLine + l.Via + l.From + l.To + l.CallId + l.CSeq + "Contact: " + l.Binding + kCrLf +
           "User-Agent: " + kUserAgent + kCrLf + "Allow: " + kAllow + kCrLf + "Max-Forwards: 70\r\n" +
           "Expires: " + std::to_string(a.GetExpires()) + kCrLf + "Content-Length: 0\r\n\r\n";
}

// "Contact: *" is valid only together with "Expires: 0", and asks the registrar to remove all
// bindings of the address, including those made by other devices.
std::string BuildUnregister(ISipAccount& a)
{
    const TRegisterLines l = CommonLines(a);
    return l.RequestLine + l.Via + l.From + l.To + l.CallId + l.CSeq + "Contact: *\r\n" + "Allow: " + kAllow +
           kCrLf + "Max-Forwards: 70\r\n" + "Expires: 0\r\n" + "Content-Length: 0\r\n\r\n";
}

std::string BuildRegisterAuth(ISipAccount& a)
{
    const TRegisterLines l = CommonLines(a);
    const std::string auth = AuthLine(a, TAuthRequest::Register);
    return l.RequestLine + l.Via + l.From + l.To + l.CallId + "User-Agent: " + kUserAgent + kCrLf + l.CSeq +
           "Contact: " + l.Binding + kCrLf + auth + "Allow: " + kAllow + kCrLf + "Max-Forwards: 70\r\n" +
           "Expires: " + std::to_string(a.GetExpires()) + kCrLf + "Content-Length: 0\r\n\r\n";
}

std::string BuildUnregisterAuth(ISipAccount& a)
{
    const TRegisterLines l = CommonLines(a);
    const std::string auth = AuthLine(a, TAuthRequest::RegisterExpiry0);
    // The auth text already ends in CRLF, so the next header follows it directly; a further line
    // end would close the header section early.
    return l.RequestLine + l.Via + l.From + l.To + l.CallId + l.CSeq + "Contact: *\r\n" + auth +
           "Max-Forwards: 70\r\n" + "Expires: 0\r\n" + "Content-Length: 0\r\n\r\n";
}

} // namespace talvo
