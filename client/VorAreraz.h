#pragma once
#include "client/EventQueue.h"
#include "media/ISipConference.h"
#include "media/ISipRecorder.h"
#include "sip/ISipEngine.h"
#include "sound/IWavFile.h"
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace talvo {

enum TDtmfMethod { dtmfInBand = 0, dtmfRFC2833 = 1, dtmfSipInfo = 2 };

class IWaveDeviceList;

// The SIP phone an application embeds. It owns the engine while active and forwards the
// application's commands to it. Events arising on the engine's signalling thread or on media
// threads are queued and raised on the host's thread, one at a time and in posting order, when
// the host calls DeliverEvents (or WaitAndDeliver). The host gives a wake-up callback that is
// called, from any thread and without blocking, each time an event is queued: a Qt host
// queues a call of DeliverEvents on its GUI thread; a console host may wait instead.
//
// Every operation runs on the host's thread. Operations that need the engine raise
// "The phone is not active: activate it first." while inactive.
class TVorAreraz {
public:
    explicit TVorAreraz(std::function<void()> wakeUp = nullptr);
    ~TVorAreraz();
    TVorAreraz(const TVorAreraz&) = delete;
    TVorAreraz& operator=(const TVorAreraz&) = delete;

    // Published properties.
    int LocalPort = 5075;
    TDtmfMethod DtmfMethod = dtmfInBand;
    // Whether a transfer the far end asks for is followed (the default) or declined with 603;
    // taken by the engine at activation.
    bool AcceptTransfers = true;
    int GetSilenceThreshold() const { return FSilenceThreshold; }
    void SetSilenceThreshold(int value);
    int GetSilenceTimeout() const { return FSilenceTimeout; }
    void SetSilenceTimeout(int value);

    // Published events, raised on the host's thread.
    std::function<void(const std::string& text)> OnLog;
    std::function<void(const ISipCallPtr& call)> OnInvite;
    std::function<void(const ISipCallPtr& call)> OnInviteOk;
    std::function<void(const ISipCallPtr& call, const std::string& digit)> OnDtmf;
    std::function<void(const ISipCallPtr& call)> OnWavStopped;
    std::function<void(const ISipCallPtr& call)> OnBye;
    std::function<void(const ISipCallPtr& call)> OnRingback;
    std::function<void(const ISipCallPtr& call)> OnSilence;
    std::function<void(const ISipAccountPtr& account)> OnRegistrationOk;
    std::function<void(const ISipAccountPtr& account)> OnRegistrationBye;
    // The far end put the call on hold, or took it off (the call's GetHeldByPeer tells which).
    std::function<void(const ISipCallPtr& call)> OnHeldByPeer;
    // An instant message arrived from From (user@host).
    std::function<void(const std::string& from, const std::string& text)> OnMessage;
    // A message we sent to To was refused or went unanswered: the status and its reason.
    std::function<void(const std::string& to, int code, const std::string& reason)> OnMessageFailed;
    // A transfer of Call that we asked for failed (the status and its reason); the call goes on.
    std::function<void(const ISipCallPtr& call, int code, const std::string& reason)> OnTransferFailed;

    // The far end of Call transferred us: NewCall, to the address it named, has been placed
    // on the same account and devices. Call ends once NewCall is answered.
    std::function<void(const ISipCallPtr& call, const ISipCallPtr& newCall)> OnBeingTransferred;
    // How our transfer of Call goes, as the far end reports it: the status of the call it
    // placed (100, 180, 200, or a failure) and its reason phrase.
    std::function<void(const ISipCallPtr& call, int status, const std::string& reason)> OnTransferProgress;

    // Raises every queued event; returns how many were raised.
    int DeliverEvents();
    // Waits up to timeoutMs for one event and raises it; false when none came.
    bool WaitAndDeliver(int timeoutMs);

    // True: a fresh engine on LocalPort, activated (its errors, such as "bind failed", reach
    // the caller with the client already marked active). False: the engine is deactivated and
    // dropped.
    void SetActive(bool value);
    bool Active() const { return FActive; }
    ISipEnginePtr Engine() const { return FEngine; }

    ISipAccountPtr AddAccount(const std::string& server, const std::string& user, const std::string& password,
                              const std::string& proxy, const std::string& stun);
    void Register(const ISipAccountPtr& account);
    void Unregister(const ISipAccountPtr& account);
    ISipCallPtr MakeCall(const ISipAccountPtr& account, const std::string& number, int microphoneDevice,
                         int speakerDevice);
    // Answers, then raises OnInviteOk before returning; a call that has already ended (the
    // caller gave up) is neither answered nor reported answered.
    void AnswerCall(const ISipCallPtr& call);
    // Refuses with "486 Busy here", forgets the call, then raises OnBye before returning.
    void RejectCall(const ISipCallPtr& call);
    void HangUp(const ISipCallPtr& call);
    void HoldCall(const ISipCallPtr& call);
    void ResumeCall(const ISipCallPtr& call);
    // An incoming call still ringing is redirected and OnBye raised at once; an established
    // call is transferred by REFER.
    void TransferCall(const ISipCallPtr& call, const std::string& target);
    // By DtmfMethod: in-band plays the key tone of the first digit into the call, RFC 2833
    // queues every digit as telephone events, SIP INFO sends one request carrying them all.
    void SendDtmf(const ISipCallPtr& call, const std::string& digits);
    void SendMessage(const ISipAccountPtr& account, const std::string& to, const std::string& text);
    void PlayWavFile(const ISipCallPtr& call, const std::string& fileName);
    void SpeakText(const ISipCallPtr& call, const std::string& text, int voice);

    ISipConferencePtr CreateConference();
    ISipRecorderPtr CreateRecorder();
    std::shared_ptr<IWaveDeviceList> GetWaveInDevices();
    std::shared_ptr<IWaveDeviceList> GetWaveOutDevices();

private:
    ISipEngine& RequireEngine();
    void Raise(TClientEvent& event);
    // Raises OnBye for Call unless its end has been raised before: a call can be ended twice
    // over (the host turns it away while the far end cancels it, a transfer of a ringing call
    // ends it both here and in the engine), and the host hears of each end once.
    void RaiseBye(const ISipCallPtr& call);
    IWavFilePtr LoadTone(int index);

    ISipEnginePtr FEngine;
    bool FActive = false;
    int FSilenceThreshold = 500;
    int FSilenceTimeout = 5000;
    std::shared_ptr<TEventQueue> FQueue;
    std::mutex FLock; // serialises loading of the key tones
    // The calls whose end OnBye has reported, held weakly; host's thread only.
    std::set<std::weak_ptr<ISipCall>, std::owner_less<std::weak_ptr<ISipCall>>> FEndsRaised;
};

} // namespace talvo
