/*
 * Turns the engine's callbacks into TClientEvent records on the shared queue and wires a call to
 * its sound devices. Each notification fills the fields its kind uses and moves the record into
 * the queue. The attach and detach pair bypasses the queue: TCall::SetMediaActive calls it
 * directly and goes on once the devices are in place or gone.
 */
#include "client/VorArerazEventHandler.h"
#include "media/IAudioCodec.h"
#include "media/Microphone.h"
#include "media/Speaker.h"

namespace talvo {

// Shared path for events that carry a call and at most a text. The event holds its own reference,
// so the call outlives the engine's interest in it until the event is disposed of.
void TVorArerazEventHandler::PostCall(TClientEvent::TKind kind, const ISipCallPtr& call, std::string text)
{
    TClientEvent event;
    event.Kind = kind;
    event.Call = call;
    event.Text = std::move(text);
    FQueue->Post(std::move(event));
}

void TVorArerazEventHandler::NotifyInvite(const ISipCallPtr& call) { PostCall(TClientEvent::Invite, call); }
void TVorArerazEventHandler::NotifyRingback(const ISipCallPtr& call) { PostCall(TClientEvent::Ringback, call); }
void TVorArerazEventHandler::NotifySilence(const ISipCallPtr& call) { PostCall(TClientEvent::Silence, call); }
void TVorArerazEventHandler::NotifyInviteOk(const ISipCallPtr& call) { PostCall(TClientEvent::InviteOk, call); }
void TVorArerazEventHandler::NotifyBye(const ISipCallPtr& call) { PostCall(TClientEvent::Bye, call); }
void TVorArerazEventHandler::NotifyWavStopped(const ISipCallPtr& call) { PostCall(TClientEvent::WavStopped, call); }

void TVorArerazEventHandler::NotifyDtmf(const ISipCallPtr& call, char digit)
{
    // Count first, then character: '5' becomes the text "5". With braces, the 1 would be taken as
    // a character too.
    PostCall(TClientEvent::Dtmf, call, std::string(1, digit));
}

void TVorArerazEventHandler::NotifyRegistrationOk(const ISipAccountPtr& account)
{
    TClientEvent event;
    event.Kind = TClientEvent::RegistrationOk;
    event.Account = account;
    FQueue->Post(std::move(event));
}

void TVorArerazEventHandler::NotifyRegistrationBye(const ISipAccountPtr& account)
{
    TClientEvent event;
    event.Kind = TClientEvent::RegistrationBye;
    event.Account = account;
    FQueue->Post(std::move(event));
}

void TVorArerazEventHandler::NotifyLog(const std::string& text)
{
    TClientEvent event;
    event.Kind = TClientEvent::Log;
    event.Text = text;
    FQueue->Post(std::move(event));
}

void TVorArerazEventHandler::NotifyHeldByPeer(const ISipCallPtr& call) { PostCall(TClientEvent::HeldByPeer, call); }

void TVorArerazEventHandler::NotifyMessage(const std::string& from, const std::string& text)
{
    TClientEvent event;
    event.Kind = TClientEvent::Message;
    event.From = from;
    event.Text = text;
    FQueue->Post(std::move(event));
}

void TVorArerazEventHandler::NotifyMessageFailed(const std::string& to, int code, const std::string& reason)
{
    TClientEvent event;
    event.Kind = TClientEvent::MessageFailed;
    // The recipient travels in From, which holds the sender for a Message event, so a consumer
    // must look at Kind first.
    event.From = to;
    event.Code = code;
    event.Text = reason;
    FQueue->Post(std::move(event));
}

void TVorArerazEventHandler::NotifyTransferFailed(const ISipCallPtr& call, int code, const std::string& reason)
{
    TClientEvent event;
    event.Kind = TClientEvent::TransferFailed;
    event.Call = call;
    event.Code = code;
    event.Text = reason;
    FQueue->Post(std::move(event));
}

void TVorArerazEventHandler::NotifyBeingTransferred(const ISipCallPtr& call, const ISipCallPtr& newCall)
{
    TClientEvent event;
    event.Kind = TClientEvent::BeingTransferred;
    event.Call = call;
    event.NewCall = newCall;
    FQueue->Post(std::move(event));
}

void TVorArerazEventHandler::NotifyTransferProgress(const ISipCallPtr& call, int status, const std::string& reason)
{
    TClientEvent event;
    event.Kind = TClientEvent::TransferProgress;
    event.Call = call;
    event.Code = status;
    event.Text = reason;
    FQueue->Post(std::move(event));
}

// Codec, device numbers and media stream are read once here, so they must be set on the call
// beforehand.
void TVorArerazEventHandler::AttachAudio(const ISipCallPtr& call)
{
    // The devices run at the call's rate: its codec's.
    const int rate = CodecSampleRate(call->GetCodec());
    call->SetSpeaker(std::make_shared<TSpeaker>(call->GetSpeakerDevice(), rate));
    auto microphone = std::make_shared<TMicrophone>(call->GetMicrophoneDevice(), rate);
    call->SetMicrophone(microphone);
    // From here on every captured frame drives the send tick of the call's media stream.
    microphone->SetStream(call->GetMediaStream());
}

// Takes a plain reference because TCall's destructor can get here, when no shared pointer to the
// call can be made any more.
void TVorArerazEventHandler::DetachAudio(ISipCall& call)
{
    // The local copy keeps the microphone alive while its stream is cut and the call lets go of
    // it.
    if (auto microphone = call.GetMicrophone()) {
        microphone->SetStream(nullptr);
        call.SetMicrophone(nullptr);
    }
    // Outside the branch, so a call without a microphone still loses its speaker.
    call.SetSpeaker(nullptr);
}

} // namespace talvo
