#include "sip/Call.h"
#include "base/Identifiers.h"
#include "sip/SipMessage.h"
#include <chrono>
#include <utility>

namespace talvo {

using Guard = TLockGuard<TMutex>;

TCall::TCall(const std::shared_ptr<ISipAccount>& account, const std::shared_ptr<ISipEventHandler>& eventHandler,
             const std::string& callId, TMediaStream::TOptions mediaOptions, TClock clock)
    : FDialog(TDialog::ForInvite(callId.empty() ? NewCallId() : callId, NewTag(), {}, {}, 0)), FBranch(NewBranch()),
      FAccount(account), FClock(clock ? std::move(clock) : TClock(&Now)), FCreated(FClock()), FSdpSessionId(1234 + static_cast<int>(RandomBelow(55000))),
      FEventHandler(eventHandler), FMedia(std::make_shared<TMediaStream>(*this, FDialog.CallId, mediaOptions))
{
}

TCall::~TCall()
{
    if (FMedia->GetActive())
        SetMediaActive(false);
    // The stream may outlive the call for a moment in another holder's hands; its socket and
    // its reports end here.
    FMedia->Stop();
}

void TCall::SetState(TCallState value)
{
    // Every setting to idle is an ending, also of a call that never left idle.
    if (value == TCallState::csIdle)
        FEnded = true;
    if (value != FState) {
        if (value == TCallState::csEstablished) {
            Guard guard(FFieldLock);
            if (FConnectTime == TDateTime{})
                FConnectTime = FClock();
        }
        FState = value;
        if (value == TCallState::csIdle) {
            {
                Guard guard(FFieldLock);
                if (FConnectTime != TDateTime{}) {
                    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(FClock() - FConnectTime);
                    FDuration = static_cast<int>(elapsed.count() < 0 ? -elapsed.count() : elapsed.count());
                }
            }
            if (FEventHandler)
                if (auto self = weak_from_this().lock())
                    FEventHandler->NotifyBye(self);
        }
    }
    if (FState == TCallState::csIdle)
        FEndedEvent.Set();
}

int TCall::GetDuration()
{
    Guard guard(FFieldLock);
    if (FDuration != 0)
        return FDuration;
    if (FConnectTime == TDateTime{})
        return 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(FClock() - FConnectTime);
    return static_cast<int>(elapsed.count() < 0 ? -elapsed.count() : elapsed.count());
}

void TCall::SetMediaActive(bool value)
{
    if (value) {
        // The sink gives the stream its speaker and microphone (the client's sink opens the
        // call's devices); the stream then opens its socket and takes RTP.
        if (FEventHandler)
            FEventHandler->AttachAudio(shared_from_this());
        FMedia->Start();
    } else {
        FMedia->Stop();
        if (FEventHandler)
            FEventHandler->DetachAudio(*this);
        FMedia->SetLocalRtpPort(0);
    }
}

void TCall::SetRouteSet(const TSipMessage& message)
{
    Guard guard(FFieldLock);
    FDialog.TakeRouteSet(message);
}

int TCall::GetRouteCount()
{
    Guard guard(FFieldLock);
    return static_cast<int>(FDialog.RouteSet.size());
}

std::string TCall::GetRouteLine()
{
    Guard guard(FFieldLock);
    if (FDialog.RouteSet.empty())
        return {};
    std::string line = "Route: ";
    for (size_t i = 0; i < FDialog.RouteSet.size(); ++i) {
        if (i > 0)
            line += ",";
        line += FDialog.RouteSet[i];
    }
    return line + "\r\n";
}

std::string TCall::GetRecordRouteLines()
{
    Guard guard(FFieldLock);
    std::string lines;
    for (auto it = FDialog.RouteSet.rbegin(); it != FDialog.RouteSet.rend(); ++it)
        lines += "Record-Route: " + *it + "\r\n";
    return lines;
}

std::string TCall::GetRouteLines()
{
    Guard guard(FFieldLock);
    std::string lines;
    // The called side routes through the recorded proxies in the order they were recorded,
    // the calling side in the reverse order (its nearest proxy was recorded last).
    if (FIncoming) {
        for (auto it = FDialog.RouteSet.rbegin(); it != FDialog.RouteSet.rend(); ++it)
            lines += "Route: " + *it + "\r\n";
    } else {
        for (const std::string& route : FDialog.RouteSet)
            lines += "Route: " + route + "\r\n";
    }
    return lines;
}

void TCall::ReportSilence()
{
    if (FEventHandler)
        if (auto self = weak_from_this().lock())
            FEventHandler->NotifySilence(self);
    FMedia->GetSilenceEvent().Pulse();
}

void TCall::StreamDtmf(char digit)
{
    if (FEventHandler)
        if (auto self = weak_from_this().lock())
            FEventHandler->NotifyDtmf(self, digit);
}

void TCall::StreamSilence()
{
    // Silence matters only in an answered call.
    if (FState == TCallState::csEstablished)
        ReportSilence();
}

void TCall::StreamWavStopped()
{
    if (FEventHandler)
        if (auto self = weak_from_this().lock())
            FEventHandler->NotifyWavStopped(self);
}

} // namespace talvo
