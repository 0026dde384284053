// Who hears what becomes of each request we send: the owners that the senders hand to the
// requests' client transactions. Each answer reaches the owner of the request it answers and
// nobody else; each time-out likewise.
#include "sip/SipEngine.h"

#include <algorithm>

namespace talvo {

using enum TCallState;

ISipCallPtr TSipEngine::LiveCall(const std::weak_ptr<ISipCall>& weak)
{
    // A call the host still holds but the engine has let go of has ended: its requests'
    // outcomes ask nothing of it any more.
    const ISipCallPtr call = weak.lock();
    if (!call)
        return nullptr;
    TLockGuard guard(FCallsLock);
    return std::find(FCalls.begin(), FCalls.end(), call) != FCalls.end() ? call : nullptr;
}

TClientOwner TSipEngine::CallOwner(const ISipCallPtr& call, TCallAnswer onAnswer, TCallTimeout onTimeout)
{
    const std::weak_ptr<ISipCall> weak = call;
    TClientOwner owner;
    if (onAnswer)
        owner.OnAnswer = [this, weak, onAnswer = std::move(onAnswer)](const TSipMessage& answer) {
            if (const ISipCallPtr live = LiveCall(weak))
                onAnswer(live, answer);
        };
    if (onTimeout)
        owner.OnTimeout = [this, weak, onTimeout = std::move(onTimeout)] {
            if (const ISipCallPtr live = LiveCall(weak))
                onTimeout(live);
        };
    return owner;
}

TClientOwner TSipEngine::InviteOwner(const ISipCallPtr& call, int cseq)
{
    return CallOwner(
        call,
        [this](const ISipCallPtr& live, const TSipMessage& answer) {
            HandleInviteResponse(live, answer);
            FollowReferral(live); // a call placed for a transfer tells the transferor
        },
        [this, cseq](const ISipCallPtr& live) { EndUnansweredInvite(live, cseq); });
}

TClientOwner TSipEngine::CancelOwner(const ISipCallPtr& call, int cseq)
{
    return CallOwner(
        call, [this](const ISipCallPtr& live, const TSipMessage& answer) { HandleCancelResponse(live, answer); },
        // Nobody stops ringing for us: the call ends here all the same.
        [this, cseq](const ISipCallPtr& live) { EndUnansweredInvite(live, cseq); });
}

TClientOwner TSipEngine::ByeOwner(const ISipCallPtr& call)
{
    return CallOwner(
        call, [this](const ISipCallPtr& live, const TSipMessage& answer) { HandleByeResponse(live, answer); },
        [this](const ISipCallPtr& live) { EndUnansweredBye(live); });
}

TClientOwner TSipEngine::ReferOwner(const ISipCallPtr& call, int cseq)
{
    return CallOwner(
        call, [this](const ISipCallPtr& live, const TSipMessage& answer) { HandleReferResponse(live, answer); },
        [this, cseq](const ISipCallPtr& live) { ReferTimedOut(live, cseq); });
}

TClientOwner TSipEngine::RegisterOwner(const ISipAccountPtr& account)
{
    // An account removed meanwhile (the engine deactivated) asks nothing more.
    const std::weak_ptr<ISipAccount> weak = account;
    const auto live = [this, weak]() -> ISipAccountPtr {
        const ISipAccountPtr account = weak.lock();
        return account && FAccounts.FindByCallId(account->GetCallId()) == account ? account : nullptr;
    };
    TClientOwner owner;
    owner.OnAnswer = [this, live](const TSipMessage& answer) {
        if (const ISipAccountPtr account = live())
            HandleRegisterResponse(account, answer);
    };
    owner.OnTimeout = [this, live] {
        if (const ISipAccountPtr account = live())
            RegisterTimedOut(account);
    };
    return owner;
}

TClientOwner TSipEngine::MessageOwner(const std::string& callId)
{
    // The pending message is looked up by its Call-ID each time: one forgotten meanwhile (the
    // list is bounded, and cleared with the engine) asks nothing more.
    TClientOwner owner;
    owner.OnAnswer = [this](const TSipMessage& answer) { HandleMessageResponse(answer); };
    owner.OnTimeout = [this, callId] { MessageTimedOut(callId); };
    return owner;
}

void TSipEngine::ReferTimedOut(const ISipCallPtr& call, int cseq)
{
    // Nobody took the transfer: the call goes on as it was.
    const TCallState state = call->GetState();
    if ((state == csReferSent || state == csReferAuthSent) && call->GetLocalCSeq() == cseq) {
        ChangeState(*call, csEstablished);
        ReportTransferFailed(call, 408, "Request Timeout");
    }
}

} // namespace talvo
