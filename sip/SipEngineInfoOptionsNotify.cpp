// Requests from peers that neither start nor end a call by themselves: INFO (keys pressed by
// the far end), OPTIONS (what we support), NOTIFY (the progress of a transfer we asked for)
// and UPDATE. A REFER, which does start a call, is SipEngineTransferee.cpp's.
#include "sip/Call.h"
#include "sip/CallRequests.h"
#include "sip/Decimal.h"
#include "sip/Responses.h"
#include "sip/SipEngine.h"

#include <algorithm>
#include <cctype>

namespace talvo {

using enum TCallState;

namespace {

// The DTMF-relay signal values 10 to 15 name the keys that are not digits.
std::string SignalKey(const std::string& signal)
{
    static const char* const kNamed[] = {"*", "#", "A", "B", "C", "D"};
    for (int i = 0; i < 6; ++i)
        if (signal == std::to_string(10 + i))
            return kNamed[i];
    return signal;
}

// The status code of a "message/sipfrag" body ("SIP/2.0 180 Ringing"); 0 when the body does
// not start with a status line.
int SipFragStatus(const std::string& body)
{
    static const std::string kVersion = "SIP/2.0 ";
    if (body.compare(0, kVersion.size(), kVersion) != 0 || body.size() < kVersion.size() + 3)
        return 0;
    return ParseIntOr(body.substr(kVersion.size(), 3), 0);
}

} // namespace

void TSipEngine::HandleInfoRequest(const TSipMessage& request)
{
    const ISipCallPtr call = FindDialog(request);
    if (!call) {
        AnswerUnknownDialog(request);
        return;
    }
    // INFO is honoured only while the call's account is registered.
    if (call->GetAccount()->GetState() != TRegistrationState::rsRegistered)
        return;
    SendReply(request, BuildOk(request), TReplyScope::Dialog);
    const std::string key = SignalKey(request.FSignal);
    if (key.size() != 1)
        return;
    const char digit = key[0];
    if (const ISipEventHandlerPtr handler = GetEventHandler())
        handler->NotifyDtmf(call, digit);
    if ((digit >= '0' && digit <= '9') || digit == '*' || digit == '#') {
        call->SetReceivedDtmf(call->GetReceivedDtmf() + digit);
        call->GetDtmfEvent().Pulse();
    }
}

void TSipEngine::HandleOptionsRequest(const TSipMessage& request)
{
    if (!FirstAccount(request))
        return;
    // What we support is told when the answer is no larger than the question; otherwise the
    // bare 200 still tells a proxy's ping that we are here.
    const std::string full = BuildOptionsOk(request);
    SendReply(request, full.size() <= request.FText.size() ? full : BuildResponse(request, "200 OK"),
              TReplyScope::Stranger);
}

void TSipEngine::HandleNotifyRequest(const TSipMessage& request)
{
    // The only subscription we ever have is the one a REFER of ours makes: its NOTIFYs come
    // within the call's dialog and name the "refer" event.
    const ISipCallPtr call = FindDialog(request);
    if (!call) {
        AnswerUnknownDialog(request);
        return;
    }
    std::string event = HeaderValues(request, "event", 'o');
    event = event.substr(0, event.find_first_of("; \t"));
    for (char& c : event)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (event != "refer") {
        SendReply(request, BuildResponse(request, "489 Bad Event"), TReplyScope::Dialog);
        return;
    }
    SendReply(request, BuildResponse(request, "200 OK"), TReplyScope::Dialog);
    const TCallState state = call->GetState();
    if (state != csReferSent && state != csReferAuthSent)
        return;
    // Phones report the progress of the transfer as the status line of the new call
    // ("message/sipfrag": "SIP/2.0 100 Trying", then "SIP/2.0 200 OK"). While the target is
    // still being reached our leg stays; a refusal gives the call back. A NOTIFY that reports
    // no status completes the transfer, as it always did.
    const int status = SipFragStatus(request.FBody);
    const std::string_view body = request.FBody;
    const std::string reason = StatusLinePhrase(body.substr(0, std::min(body.find_first_of("\r\n"), body.size())));
    if (status > 0)
        if (const ISipEventHandlerPtr handler = GetEventHandler())
            handler->NotifyTransferProgress(call, status, reason);
    if (status >= 100 && status < 200)
        return;
    if (status >= 300) {
        call->SetState(csEstablished);
        ReportTransferFailed(call, status, reason);
        return;
    }
    // The transfer target took over: our leg ends.
    call->SetState(csEstablished);
    HangUp(call);
    call->SetFailureCode(std::string());
    call->SetState(csIdle);
    RemoveCall(call);
}

void TSipEngine::HandleUpdateRequest(const TSipMessage& request)
{
    // A session refresh without an offer asks nothing of the call; one that changes the media
    // is not something we take outside a re-INVITE.
    if (!FindDialog(request)) {
        AnswerUnknownDialog(request);
        return;
    }
    if (request.FMediaPort.empty() && request.FBody.empty())
        SendReply(request, BuildOk(request), TReplyScope::Dialog);
    else
        SendReply(request, BuildMethodRefused(request, "405 Method Not Allowed"), TReplyScope::Dialog);
}

} // namespace talvo
