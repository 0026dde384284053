#pragma once
#include "client/EventQueue.h"
#include "sip/ISipEventHandler.h"
#include <memory>

namespace talvo {

// The engine's event sink inside the client: each Notify only queues an event (holding its
// call or account) for the host's thread and returns at once, whatever locks the calling
// thread holds. AttachAudio and DetachAudio run synchronously on the thread that starts or
// stops a call's media and give the call its speaker and microphone, or take them away.
class TVorArerazEventHandler : public ISipEventHandler {
public:
    explicit TVorArerazEventHandler(std::shared_ptr<TEventQueue> queue) : FQueue(std::move(queue)) {}

    void NotifyInvite(const ISipCallPtr& call) override;
    void NotifyRingback(const ISipCallPtr& call) override;
    void NotifySilence(const ISipCallPtr& call) override;
    void NotifyDtmf(const ISipCallPtr& call, char digit) override;
    void NotifyInviteOk(const ISipCallPtr& call) override;
    void NotifyBye(const ISipCallPtr& call) override;
    void NotifyWavStopped(const ISipCallPtr& call) override;
    void NotifyRegistrationOk(const ISipAccountPtr& account) override;
    void NotifyRegistrationBye(const ISipAccountPtr& account) override;
    void NotifyLog(const std::string& text) override;
    void NotifyHeldByPeer(const ISipCallPtr& call) override;
    void NotifyMessage(const std::string& from, const std::string& text) override;
    void NotifyMessageFailed(const std::string& to, int code, const std::string& reason) override;
    void NotifyTransferFailed(const ISipCallPtr& call, int code, const std::string& reason) override;
    void NotifyBeingTransferred(const ISipCallPtr& call, const ISipCallPtr& newCall) override;
    void NotifyTransferProgress(const ISipCallPtr& call, int status, const std::string& reason) override;
    void AttachAudio(const ISipCallPtr& call) override;
    void DetachAudio(ISipCall& call) override;

private:
    void PostCall(TClientEvent::TKind kind, const ISipCallPtr& call, std::string text = {});

    std::shared_ptr<TEventQueue> FQueue;
};

} // namespace talvo
