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

} // namespace

void TSipEngine::HandleInfoRequest(const TSipMessage& request)
{
    const ISipCallPtr call = FindCall(request.FCallId);
    if (!call)
        return;
    {
        // INFO is honoured only while the call's account is registered.
        AccountGuard accountGuard(*call->GetAccount());
        if (call->GetAccount()->GetState() != TRegistrationState::rsRegistered)
            return;
    }
    CallGuard guard(*call);
    call->SetRemoteCSeq(ParseIntOr(request.FCSeq, 0));
    SendToServer(*call->GetAccount(), BuildOk(request));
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
        SendToServer(*account, BuildOptionsOk(request));
}

void TSipEngine::HandleNotifyRequest(const TSipMessage& request)
{
    const ISipAccountPtr account = FirstAccount(request);
    if (!account)
        return;
    const ISipCallPtr call = FindCall(request.FCallId);
    const TCallState state = call ? call->GetState() : csIdle;
    if (call && (state == csReferSent || state == csReferAuthSent)) {
        // The transfer target took over: whatever the NOTIFY reports, our leg ends.
        SendToServer(*account, BuildResponse(request, "200 OK"));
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
    } else {
        SendToServer(*account, BuildResponse(request, "200 OK"));
    }
}

} // namespace talvo
