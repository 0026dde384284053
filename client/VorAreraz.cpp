/*
 * Stands between a SIP engine and its host: requests go straight to the engine, while the engine's
 * events come back through a queue and reach the host's callbacks when it calls DeliverEvents or
 * WaitAndDeliver. AnswerCall, RejectCall and TransferCall can also raise a callback before they
 * return. The end of a call can therefore be told by two paths, and FEndsRaised keeps it from
 * being raised twice. Requests that need the engine raise ESipError until SetActive(true) has
 * created one.
 */
#include "client/VorAreraz.h"
#include "client/VorArerazEventHandler.h"
#include "client/WaveInDeviceList.h"
#include "client/WaveOutDeviceList.h"
#include "media/SipConference.h"
#include "media/SipRecorder.h"
#include "base/SipError.h"
#include "sound/EmbeddedSounds.h"
#include "sound/WavHeader.h"
#include "sound/WavStream.h"

namespace talvo {

TVorAreraz::TVorAreraz(std::function<void()> wakeUp) : FQueue(std::make_shared<TEventQueue>(std::move(wakeUp))) {}

TVorAreraz::~TVorAreraz()
{
    // The engine is stopped and released before the queue is cleared, so events it posts while
    // stopping are dropped too.
    if (FEngine && FEngine->GetActive())
        FEngine->SetActive(false);
    FEngine.reset();
    // Events still queued are lost with the references they hold.
    FQueue->Clear();
}

ISipEngine& TVorAreraz::RequireEngine()
{
    // Tests the engine itself, not FActive. The reference returned is good only until SetActive
    // replaces or releases the engine.
    if (!FEngine)
        throw ESipError("The phone is not active: activate it first.");
    return *FEngine;
}

void TVorAreraz::SetActive(bool value)
{
    FActive = value;
    if (value) {
        FEngine = CreateSipEngine(LocalPort);
        FEngine->SetEventHandler(std::make_shared<TVorArerazEventHandler>(FQueue));
        // Values set while there was no engine were kept in the fields; they are handed over
        // before activation so that the engine starts with them.
        FEngine->SetSilenceThreshold(FSilenceThreshold);
        FEngine->SetSilenceTimeout(FSilenceTimeout);
        FEngine->SetAcceptTransfers(AcceptTransfers);
        FEngine->SetActive(true);
    } else if (FEngine) {
        FEngine->SetActive(false);
        // From here RequireEngine raises again. Events already queued stay there and can still be
        // delivered.
        FEngine.reset();
    }
}

void TVorAreraz::SetSilenceThreshold(int value)
{
    FSilenceThreshold = value;
    if (FEngine)
        FEngine->SetSilenceThreshold(value);
}

void TVorAreraz::SetSilenceTimeout(int value)
{
    FSilenceTimeout = value;
    if (FEngine)
        FEngine->SetSilenceTimeout(value);
}

int TVorAreraz::DeliverEvents()
{
    int raised = 0;
    TClientEvent event;
    // Runs until the queue is empty, so an event posted while a callback runs is delivered, and
    // counted, in the same call.
    while (FQueue->TryTake(event)) {
        Raise(event);
        event = TClientEvent{}; // release the carried reference before the next event
        ++raised;
    }
    return raised;
}

bool TVorAreraz::WaitAndDeliver(int timeoutMs)
{
    TClientEvent event;
    if (!FQueue->Take(event, timeoutMs))
        return false;
    // At most one event is raised per call, even if more are queued.
    Raise(event);
    return true;
}

void TVorAreraz::Raise(TClientEvent& event)
{
    const ISipCallPtr& call = event.Call;
    switch (event.Kind) {
    case TClientEvent::Log:
        if (OnLog)
            OnLog(event.Text);
        break;
    case TClientEvent::Invite: {
        // Offered only while it still rings: a call cancelled, taken elsewhere or answered
        // before the host got to the event is never offered (its other events follow).
        const bool offer = call->GetState() == TCallState::csRinging && !call->GetEnded();
        // Marking the end as raised makes RaiseBye swallow the Bye that follows. A call answered
        // meanwhile but not ended is not marked, so its Bye still reaches the host.
        if (!offer && call->GetEnded()) {
            // The host never heard of it, so its end is no news either.
            FEndsRaised.insert(call);
            break;
        }
        if (offer && OnInvite)
            OnInvite(call);
        break;
    }
    case TClientEvent::Bye:
        // Done here rather than in RaiseBye, which returns early when the end has already been
        // told; the speaker is cleared either way.
        call->SetSpeaker(nullptr);
        RaiseBye(call);
        break;
    case TClientEvent::InviteOk:
        if (OnInviteOk)
            OnInviteOk(call);
        break;
    case TClientEvent::RegistrationOk:
        if (OnRegistrationOk)
            OnRegistrationOk(event.Account);
        break;
    case TClientEvent::RegistrationBye:
        if (OnRegistrationBye)
            OnRegistrationBye(event.Account);
        break;
    case TClientEvent::Dtmf:
        if (OnDtmf)
            OnDtmf(call, event.Text);
        break;
    case TClientEvent::WavStopped:
        if (OnWavStopped)
            OnWavStopped(call);
        break;
    case TClientEvent::Ringback: {
        // The call itself is the lock, held while the host's callback runs, as RaiseBye does for
        // OnBye. The other cases here call the host without locking the call.
        std::lock_guard<ISipCall> guard(*call);
        if (OnRingback)
            OnRingback(call);
        break;
    }
    case TClientEvent::Silence:
        if (OnSilence)
            OnSilence(call);
        break;
    case TClientEvent::HeldByPeer:
        if (OnHeldByPeer)
            OnHeldByPeer(call);
        break;
    case TClientEvent::Message:
        if (OnMessage)
            OnMessage(event.From, event.Text);
        break;
    case TClientEvent::MessageFailed:
        if (OnMessageFailed)
            OnMessageFailed(event.From, event.Code, event.Text);
        break;
    case TClientEvent::TransferFailed:
        if (OnTransferFailed)
            OnTransferFailed(call, event.Code, event.Text);
        break;
    case TClientEvent::BeingTransferred:
        if (OnBeingTransferred)
            OnBeingTransferred(call, event.NewCall);
        break;
    case TClientEvent::TransferProgress:
        if (OnTransferProgress)
            OnTransferProgress(call, event.Code, event.Text);
        break;
    }
}

void TVorAreraz::RaiseBye(const ISipCallPtr& call)
{
    // Calls gone since are forgotten, so the set holds no more than the calls still alive.
    std::erase_if(FEndsRaised, [](const std::weak_ptr<ISipCall>& c) { return c.expired(); });
    // The set holds weak references, so it keeps no call alive. The call is entered before OnBye
    // runs, so a callback that leads back here for the same call does not raise its end again.
    if (!FEndsRaised.insert(call).second)
        return;
    std::lock_guard<ISipCall> guard(*call);
    if (OnBye)
        OnBye(call);
}

ISipAccountPtr TVorAreraz::AddAccount(const std::string& server, const std::string& user, const std::string& password,
                                      const std::string& proxy, const std::string& stun)
{
    // The engine takes the STUN server first, this method last. All five are strings, so the
    // compiler would not notice a swap.
    return RequireEngine().AddAccount(stun, server, user, password, proxy);
}

void TVorAreraz::Register(const ISipAccountPtr& account)
{
    // Asked for first, so that without an engine the account's state time is left untouched.
    ISipEngine& engine = RequireEngine();
    account->SetStateTime(Now());
    engine.Register(account);
}

void TVorAreraz::Unregister(const ISipAccountPtr& account) { RequireEngine().Unregister(account); }

ISipCallPtr TVorAreraz::MakeCall(const ISipAccountPtr& account, const std::string& number, int microphoneDevice,
                                 int speakerDevice)
{
    return RequireEngine().MakeCall(account, number, microphoneDevice, speakerDevice);
}

void TVorAreraz::AnswerCall(const ISipCallPtr& call)
{
    RequireEngine().AnswerCall(call);
    // A call that ended before it could be answered reports its end instead.
    if (OnInviteOk && !call->GetEnded())
        OnInviteOk(call);
}

void TVorAreraz::RejectCall(const ISipCallPtr& call)
{
    ISipEngine& engine = RequireEngine();
    // The end is raised below without waiting for the queue; should a Bye event for this call
    // arrive as well, RaiseBye finds it in the set and drops it.
    engine.RejectCall(call);
    engine.RemoveCall(call);
    RaiseBye(call);
}

// Raises nothing itself, unlike RejectCall: OnBye waits for a Bye event to be delivered.
void TVorAreraz::HangUp(const ISipCallPtr& call) { RequireEngine().HangUp(call); }

void TVorAreraz::HoldCall(const ISipCallPtr& call) { RequireEngine().HoldCall(call); }

void TVorAreraz::ResumeCall(const ISipCallPtr& call) { RequireEngine().ResumeCall(call); }

void TVorAreraz::TransferCall(const ISipCallPtr& call, const std::string& target)
{
    ISipEngine& engine = RequireEngine();
    // Read before the transfer, which may change the state. Only an incoming call that was still
    // ringing has its end raised here; for others it is left to a Bye event.
    const bool ringingIncoming = call->GetIncoming() && call->GetState() == TCallState::csRinging;
    engine.TransferCall(call, target);
    if (ringingIncoming)
        RaiseBye(call);
}

void TVorAreraz::SendDtmf(const ISipCallPtr& call, const std::string& digits)
{
    // Required for in-band tones too, although they go to the call directly, so each method fails
    // alike when the phone is not active.
    ISipEngine& engine = RequireEngine();
    switch (DtmfMethod) {
    case dtmfRFC2833:
        engine.QueueDtmf(call, digits);
        break;
    case dtmfSipInfo:
        engine.SendInfoDtmf(call, digits);
        break;
    case dtmfInBand: {
        // 0 stands for no tone: empty input, or a key without one, plays nothing and raises no
        // error.
        const int resource = digits.empty() ? 0 : KeyToneResource(digits[0]);
        if (resource == 0)
            return;
        IWavFilePtr tone = LoadTone(resource);
        tone->SetPosition(0);
        call->PlayWav(tone);
        break;
    }
    }
}

IWavFilePtr TVorAreraz::LoadTone(int index)
{
    std::lock_guard<std::mutex> guard(FLock);
    // Only the samples are played: the header bytes read as audio would make a loud click.
    const auto sound = EmbeddedSound(index);
    const TWavHeader header = ReadWavHeader(sound);
    // With a data offset of 44 and a size of 800, the stream covers bytes 44 to 843. Each call
    // makes a new stream, so two calls playing the same tone do not share a position.
    return std::make_shared<TWavStream>(sound.subspan(header.FDataOffset, header.FDataSize));
}

void TVorAreraz::SendMessage(const ISipAccountPtr& account, const std::string& to, const std::string& text)
{
    RequireEngine().SendMessage(account, to, text);
}

void TVorAreraz::PlayWavFile(const ISipCallPtr& call, const std::string& fileName)
{
    RequireEngine().PlayWavFile(call, fileName);
}

void TVorAreraz::SpeakText(const ISipCallPtr& call, const std::string& text, int voice)
{
    RequireEngine().SpeakText(call, text, voice);
}

// Neither this nor the three methods below ask for the engine, so the host can call them before
// activation, for instance to let the user choose a device.
ISipConferencePtr TVorAreraz::CreateConference() { return std::make_shared<TSipConference>(); }

ISipRecorderPtr TVorAreraz::CreateRecorder() { return std::make_shared<TSipRecorder>(); }

std::shared_ptr<IWaveDeviceList> TVorAreraz::GetWaveInDevices() { return std::make_shared<TWaveInDeviceList>(); }

std::shared_ptr<IWaveDeviceList> TVorAreraz::GetWaveOutDevices() { return std::make_shared<TWaveOutDeviceList>(); }

} // namespace talvo
