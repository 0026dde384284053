// Requests from peers that neither start nor end a call by themselves: INFO (keys pressed by
// the far end), OPTIONS (what we support) and NOTIFY (the progress of a transfer we asked for).
#include "sip/Call.h"
#include "sip/CallRequests.h"
#include "sip/Decimal.h"
#include "sip/Responses.h"
#include "sip/SipEngine.h"

namespace talvo {

using enum TCallState;

namespace {

using CallGuard = std::lock_guard<ISipCall>;
using AccountGuard = std::lock_guard<ISipAccount>;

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
    const ISipCallPtr call = FindCall(request.FCallId);
    if (!call) {
        AnswerUnknownDialog(request);
        return;
    }
    {
        // INFO is honoured only while the call's account is registered.
        AccountGuard accountGuard(*call->GetAccount());
        if (call->GetAccount()->GetState() != TRegistrationState::rsRegistered)
            return;
    }
    CallGuard guard(*call);
    call->SetRemoteCSeq(ParseIntOr(request.FCSeq, 0));
    SendForCall(*call, BuildOk(request));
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
    if (const ISipAccountPtr account = FirstAccount(request))
        SendAnswer(*account, request, BuildOptionsOk(request));
}

void TSipEngine::HandleNotifyRequest(const TSipMessage& request)
{
    const ISipAccountPtr account = FirstAccount(request);
    if (!account)
        return;
    SendAnswer(*account, request, BuildResponse(request, "200 OK"));
    const ISipCallPtr call = FindCall(request.FCallId);
    const TCallState state = call ? call->GetState() : csIdle;
    if (!call || (state != csReferSent && state != csReferAuthSent))
        return;
    // Phones report the progress of the transfer as the status line of the new call
    // ("message/sipfrag": "SIP/2.0 100 Trying", then "SIP/2.0 200 OK"). While the target is
    // still being reached our leg stays; a refusal gives the call back. A NOTIFY that reports
    // no status completes the transfer, as it always did.
    const int status = SipFragStatus(request.FBody);
    if (status >= 100 && status < 200)
        return;
    if (status >= 300) {
        CallGuard guard(*call);
        call->SetState(csEstablished);
        return;
    }
    // The transfer target took over: our leg ends.
    {
        CallGuard guard(*call);
        call->SetState(csEstablished);
    }
    HangUp(call);
    {
        CallGuard guard(*call);
        call->SetFailureCode(std::string());
        call->SetState(csIdle);
    }
    RemoveCall(call);
}

void TSipEngine::HandleReferRequest(const TSipMessage& request)
{
    // We do not follow a transfer asked by the far end: the host has no way to take over the
    // new call. The request is refused plainly rather than left unanswered, in either form of
    // its Refer-To.
    const ISipCallPtr call = FindCall(request.FCallId);
    if (!call) {
        AnswerUnknownDialog(request);
        return;
    }
    const std::string status = request.FReferToUri.empty() ? "400 Bad Request" : "603 Decline";
    SendToVia(*call->GetAccount(), request, BuildResponse(request, status));
}

} // namespace talvo
