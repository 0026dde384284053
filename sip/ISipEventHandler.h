#pragma once
#include <memory>
#include <string>

namespace talvo {

class ISipCall;
class ISipAccount;

// The engine's and the calls' event sink. The Notify operations are called from the engine's
// signalling thread and from media threads and must return at once (the client queues them for
// the host's thread); a handler may call the engine back from the signalling thread, but must
// never wait there for another thread that calls the engine. AttachAudio and DetachAudio are synchronous: they give a call its
// speaker and microphone, and take them away.
class ISipEventHandler {
public:
    virtual ~ISipEventHandler() = default;
    virtual void NotifyInvite(const std::shared_ptr<ISipCall>& call) = 0;
    virtual void NotifyRingback(const std::shared_ptr<ISipCall>& call) = 0;
    virtual void NotifySilence(const std::shared_ptr<ISipCall>& call) = 0;
    virtual void NotifyDtmf(const std::shared_ptr<ISipCall>& call, char digit) = 0;
    virtual void NotifyInviteOk(const std::shared_ptr<ISipCall>& call) = 0;
    virtual void NotifyBye(const std::shared_ptr<ISipCall>& call) = 0;
    virtual void NotifyWavStopped(const std::shared_ptr<ISipCall>& call) = 0;
    virtual void NotifyRegistrationOk(const std::shared_ptr<ISipAccount>& account) = 0;
    virtual void NotifyRegistrationBye(const std::shared_ptr<ISipAccount>& account) = 0;
    virtual void NotifyLog(const std::string& text) = 0;
    // The far end put the call on hold or took it off (read GetHeldByPeer).
    virtual void NotifyHeldByPeer(const std::shared_ptr<ISipCall>& call) { (void)call; }
    // An instant message arrived: the sender's address (user@host) and the text.
    virtual void NotifyMessage(const std::string& from, const std::string& text)
    {
        (void)from;
        (void)text;
    }
    // An instant message we sent to To was refused (Code and the reason phrase the network
    // gave) or never answered (408, "Request Timeout"); it will not be sent again.
    virtual void NotifyMessageFailed(const std::string& to, int code, const std::string& reason)
    {
        (void)to;
        (void)code;
        (void)reason;
    }
    // A transfer of Call that we asked for failed, and the call goes on as it was: the far end
    // refused the REFER, never answered it (408, "Request Timeout"), or its progress report
    // names the failure of the new call. Code and Reason are that status and its phrase.
    virtual void NotifyTransferFailed(const std::shared_ptr<ISipCall>& call, int code, const std::string& reason)
    {
        (void)call;
        (void)code;
        (void)reason;
    }
    // The far end of Call asked us (REFER) to call someone else instead, and NewCall is that
    // call, already placed on the same account and devices. Call ends by itself once NewCall
    // is answered; it stays when NewCall fails.
    virtual void NotifyBeingTransferred(const std::shared_ptr<ISipCall>& call, const std::shared_ptr<ISipCall>& newCall)
    {
        (void)call;
        (void)newCall;
    }
    // How our transfer of Call goes, as the far end reports it: the status of the call it
    // placed (100, 180, 200, or a failure with its reason phrase).
    virtual void NotifyTransferProgress(const std::shared_ptr<ISipCall>& call, int status, const std::string& reason)
    {
        (void)call;
        (void)status;
        (void)reason;
    }
    virtual void AttachAudio(const std::shared_ptr<ISipCall>& call) = 0;
    // Takes a plain reference: a call being destroyed stops its media and can no longer
    // hand out a counted reference to itself.
    virtual void DetachAudio(ISipCall& call) = 0;
};

using ISipEventHandlerPtr = std::shared_ptr<ISipEventHandler>;

} // namespace talvo
