// Being transferred (RFC 3515): the far end of an established call sends a REFER naming
// someone else; we accept it, call that address ourselves, and report the new call's progress
// in NOTIFYs within the REFER's dialog until it is answered (then our old call ends) or fails
// (then the old call stays as it was).
#include "sip/Call.h"
#include "sip/CallRequests.h"
#include "sip/Responses.h"
#include "sip/SipEngine.h"
#include "base/SipError.h"

#include <algorithm>

namespace talvo {

using enum TCallState;

namespace {

// The subscription a REFER makes lasts, in the far end's eyes, as long as we say. It covers
// the set-up limit of a call, so that it cannot lapse while the new call still rings.
constexpr int kReferSubscriptionSeconds = 120;

bool Talking(TCallState state) { return state == csEstablished || state == csHeld; }

} // namespace

void TSipEngine::HandleReferRequest(const TSipMessage& request)
{
    const ISipCallPtr call = FindDialog(request);
    if (!call) {
        AnswerUnknownDialog(request);
        return;
    }
    const auto refuse = [&](const char* status) {
        SendReply(request, BuildResponse(request, status), TReplyScope::Dialog);
    };
    if (request.FReferToUri.empty()) {
        refuse("400 Bad Request");
        return;
    }
    if (!FAcceptTransfers) {
        refuse("603 Decline");
        return;
    }
    TCallState state;
    ISipAccountPtr account;
    int microphone;
    int speaker;
    {
        state = call->GetState();
        account = call->GetAccount();
        microphone = call->GetMicrophoneDevice();
        speaker = call->GetSpeakerDevice();
    }
    if (state == csReferSent || state == csReferAuthSent) {
        refuse("491 Request Pending"); // our own transfer of this call comes first
        return;
    }
    if (!Talking(state)) {
        refuse("603 Decline");
        return;
    }
    const TReferTarget target = ReadReferTarget(*account, request.FReferToUri);
    if (!target.SipScheme) {
        refuse("416 Unsupported URI Scheme");
        return;
    }
    if (target.Replaces) {
        refuse("603 Decline"); // an attended transfer: we do not swap one dialog for another
        return;
    }
    if (target.Number.empty()) {
        refuse("400 Bad Request");
        return;
    }
    bool pending;
    {
        TLockGuard guard(FReferralsLock);
        std::erase_if(FReferrals, [](const TReferral& r) { return r.NewCall.expired() || r.Referring.expired(); });
        pending = std::any_of(FReferrals.begin(), FReferrals.end(),
                              [&](const TReferral& r) { return r.Referring.lock() == call; });
    }
    if (pending) {
        refuse("491 Request Pending"); // one transfer at a time
        return;
    }

    SendReply(request, BuildResponse(request, "202 Accepted"), TReplyScope::Dialog);
    const int eventId = ParseIntOr(request.FCSeq, 0);
    SendReferNotify(call, eventId, "SIP/2.0 100 Trying", false);

    ISipCallPtr newCall;
    try {
        newCall = MakeCall(TransferAccount(account, target.Number), target.Number, microphone, speaker);
    } catch (const std::exception& e) {
        SendReferNotify(call, eventId, "SIP/2.0 503 Service Unavailable", true);
        if (const ISipEventHandlerPtr handler = GetEventHandler())
            handler->NotifyLog("transfer to " + target.Number + " not placed: " + e.what());
        return;
    }
    {
        TLockGuard guard(FReferralsLock);
        FReferrals.push_back(TReferral{call, newCall, eventId, 100});
    }
    // Told before anything else of the new call: its answers are handled on this thread,
    // after this returns.
    if (const ISipEventHandlerPtr handler = GetEventHandler())
        handler->NotifyBeingTransferred(call, newCall);
}

ISipAccountPtr TSipEngine::TransferAccount(const ISipAccountPtr& account, const std::string& number)
{
    const size_t at = number.find('@');
    if (!account->GetDirect() || at == std::string::npos)
        return account;
    // A direct account sends a call's INVITE to its "server", the phone it was made for; a
    // call to another phone needs one of that phone's own.
    const std::string hostPort = number.substr(at + 1);
    const size_t colon = hostPort.find(':');
    const std::string host = hostPort.substr(0, colon);
    const int port = colon == std::string::npos ? 5060 : ParseIntOr(hostPort.substr(colon + 1), 5060);
    for (const ISipAccountPtr& other : FAccounts.Items())
        if (other->GetDirect() && other->GetDomain() == host && other->GetPort() == port)
            return other;
    const ISipAccountPtr direct =
        AddAccount("", host + ":" + std::to_string(port), account->GetUserName(), account->GetPassword(), "");
    direct->SetDirect(true);
    return direct;
}

void TSipEngine::FollowReferral(const ISipCallPtr& newCall)
{
    if (!newCall)
        return;
    int status = 0;
    std::string fragment;
    bool final = false;
    {
        const TCallState state = newCall->GetState();
        if (state == csIdle || newCall->GetEnded()) {
            // Refused, unanswered, or given up by the host: the status that ended it, and a
            // cancelled call counts as its 487.
            std::string code = newCall->GetFailureCode();
            std::string reason = newCall->GetFailureReason();
            if (code.size() != 3 || code[0] < '3' || code[0] > '6') {
                code = "487";
                reason = "Request Terminated";
            }
            status = ParseIntOr(code, 487);
            fragment = "SIP/2.0 " + code + " " + reason;
            final = true;
        } else if (Talking(state)) {
            status = 200;
            fragment = "SIP/2.0 200 OK";
            final = true;
        } else if (state == csRinging) {
            // The first sign of the far phone is told, ringing or early media; whichever
            // follows it tells nothing new.
            const int last = newCall->GetLastStatus();
            if (last == 180)
                fragment = "SIP/2.0 180 Ringing";
            else if (last == 183)
                fragment = "SIP/2.0 183 Session Progress";
            else
                return;
            status = 180;
        } else {
            return; // still being placed: its 100 Trying has been told
        }
    }
    ISipCallPtr referring;
    int eventId = 0;
    {
        // Decided and marked in one step: the socket thread, the timer thread and the host
        // may each come here for the same call, and each status is told once.
        TLockGuard guard(FReferralsLock);
        const auto it = std::find_if(FReferrals.begin(), FReferrals.end(),
                                     [&](const TReferral& r) { return r.NewCall.lock() == newCall; });
        if (it == FReferrals.end() || (!final && status <= it->Told))
            return;
        referring = it->Referring.lock();
        eventId = it->EventId;
        if (final)
            FReferrals.erase(it);
        else
            it->Told = status;
    }
    if (!referring)
        return;
    SendReferNotify(referring, eventId, fragment, final);
    if (!final || status != 200)
        return;
    // The new call took over: the old one ends, unless the far end has ended it already.
    bool talking;
    {
        talking = Talking(referring->GetState()) && !referring->GetEnded();
    }
    if (talking)
        HangUp(referring);
}

void TSipEngine::SendReferNotify(const ISipCallPtr& call, int eventId, const std::string& fragment, bool final)
{
    if (call->GetState() == csIdle || call->GetEnded())
        return; // the dialog, and the subscription in it, is over
    try {
        SendForCall(*call,
                    BuildReferNotify(*call, NextCSeq(), eventId, fragment, final, kReferSubscriptionSeconds));
    } catch (const ESipError&) {
        // The server's name no longer resolves: the far end hears nothing more, as when the
        // NOTIFY is lost for good.
    }
}

} // namespace talvo
