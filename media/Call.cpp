/*
 * Holds the state of one call that signalling, media and the host share: its progress, RTP socket,
 * audio devices, DTMF digits and route set. Separate locks guard the separate parts, and getters
 * return copies, so a caller can go on using an object after the call has swapped it. SetState
 * drives the life of the call and reports its end, while SetMediaActive brings the devices and the
 * socket up and down together.
 */
#include "media/Call.h"
#include "sip/Identifiers.h"
#include "sip/SipMessage.h"
#include <chrono>
#include <utility>

namespace talvo {

using Guard = std::lock_guard<std::recursive_mutex>;

TCall::TCall(const std::shared_ptr<ISipAccount>& account, const std::shared_ptr<ISipEventHandler>& eventHandler,
             const std::string& callId)
    : FCallId(callId.empty() ? NewCallId() : callId), FLocalTag(NewTag()), FBranch(NewBranch()),
      FAccount(account), FCreated(Now()), FSdpSessionId(1234 + static_cast<int>(RandomBelow(55000))),
      FEventHandler(eventHandler)
{
    // Opened at construction, so the local RTP port is known before media starts;
    // SetMediaActive(true) then finds the socket open and keeps that port.
    OpenRtpSocket();
}

TCall::~TCall()
{
    if (FMediaActive)
        SetMediaActive(false);
    CloseRtpSocket();
}

void TCall::OpenRtpSocket()
{
    Guard guard(FSocketLock);
    if (FRtpSocket)
        return;
    FRtpSocket = std::make_unique<TUdpSocket>(FLocalRtpPort, nullptr);
    // Read back because a request for port 0 leaves the choice to the system.
    FLocalRtpPort = FRtpSocket->LocalPort();
}

void TCall::CloseRtpSocket()
{
    std::unique_ptr<TUdpSocket> socket;
    {
        Guard guard(FSocketLock);
        // Once moved out, the member is null, so RtpSocketOpen reports false at once and a second
        // close does nothing.
        socket = std::move(FRtpSocket);
    }
    // Destroyed outside the lock: it waits for the receive thread, which may itself be
    // about to take the lock.
    socket.reset();
}

bool TCall::RtpSocketOpen()
{
    Guard guard(FSocketLock);
    return FRtpSocket != nullptr;
}

void TCall::SetState(uint8_t value)
{
    if (value != FState) {
        if (value == 4) {
            Guard guard(FLock);
            // Only the first entry into state 4 stamps the time; coming back to it later does not
            // restart the duration.
            if (FConnectTime == TDateTime{})
                FConnectTime = Now();
        }
        FState = value;
        if (value == 0) {
            {
                Guard guard(FLock);
                if (FConnectTime != TDateTime{}) {
                    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Now() - FConnectTime);
                    // A negative span, as after the clock is set back, is stored as positive: -3
                    // seconds gives 3.
                    FDuration = static_cast<int>(elapsed.count() < 0 ? -elapsed.count() : elapsed.count());
                }
            }
            // Bye is reported before FEndedEvent is set below, so a thread woken by this change
            // finds it already notified. Setting state 0 again reports nothing more.
            if (FEventHandler)
                if (auto self = weak_from_this().lock())
                    FEventHandler->NotifyBye(self);
        }
    }
    if (FState == 0)
        FEndedEvent.Set();
}

int TCall::GetDuration()
{
    Guard guard(FLock);
    if (FDuration != 0)
        return FDuration;
    // Never connected, so there is no start to count from.
    if (FConnectTime == TDateTime{})
        return 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Now() - FConnectTime);
    return static_cast<int>(elapsed.count() < 0 ? -elapsed.count() : elapsed.count());
}

// Starting needs the call to be owned by a shared pointer when there is a handler, as
// shared_from_this throws otherwise. Stopping does not, which lets the destructor use it.
void TCall::SetMediaActive(bool value)
{
    if (value) {
        if (FEventHandler)
            FEventHandler->AttachAudio(shared_from_this());
        OpenRtpSocket();
        FMediaActive = true;
    } else {
        FMediaActive = false;
        // Closing waits for the receive thread, so that thread is finished before the speaker is
        // taken away.
        CloseRtpSocket();
        if (FEventHandler)
            FEventHandler->DetachAudio(*this);
        // The next start asks for a new port instead of insisting on the old number.
        FLocalRtpPort = 0;
    }
}

std::string TCall::GetReceivedDtmf()
{
    Guard guard(FDtmfLock);
    return FReceivedDtmf;
}

void TCall::SetReceivedDtmf(const std::string& value)
{
    Guard guard(FDtmfLock);
    FReceivedDtmf = value;
}

void TCall::QueueDtmf(const std::string& digits)
{
    Guard guard(FDtmfLock);
    // Appends to what still waits: "12" and then "3" leaves "123".
    FDtmfQueue += digits;
}

std::shared_ptr<ISipSpeaker> TCall::GetSpeaker()
{
    Guard guard(FSpeakerLock);
    return FSpeaker;
}

void TCall::SetSpeaker(const std::shared_ptr<ISipSpeaker>& value)
{
    Guard guard(FSpeakerLock);
    FSpeaker = value;
}

std::shared_ptr<ISipMicrophone> TCall::GetMicrophone()
{
    Guard guard(FMicrophoneLock);
    return FMicrophone;
}

void TCall::SetMicrophone(const std::shared_ptr<ISipMicrophone>& value)
{
    Guard guard(FMicrophoneLock);
    FMicrophone = value;
}

void TCall::SetConference(const std::shared_ptr<ISipConference>& value)
{
    Guard guard(FConferenceLock);
    FConference = value;
}

void TCall::SetRecorder(const std::shared_ptr<ISipRecorder>& value)
{
    Guard guard(FRecorderLock);
    FRecorder = value;
}

std::shared_ptr<ISipRecorder> TCall::GetRecorder()
{
    Guard guard(FRecorderLock);
    return FRecorder;
}

std::shared_ptr<IWavFile> TCall::GetWavSource()
{
    Guard guard(FWavLock);
    return FWavSource;
}

void TCall::SetWavSource(const std::shared_ptr<IWavFile>& value)
{
    Guard guard(FWavLock);
    FWavSource = value;
}

void TCall::PlayWav(const std::shared_ptr<IWavFile>& source)
{
    // Reset before the source becomes visible, otherwise the stop signal of a very short one could
    // be wiped out.
    FWavStoppedEvent.Reset();
    SetWavSource(source);
}

std::shared_ptr<IAudioCodec> TCall::GetCodec()
{
    std::lock_guard<std::mutex> guard(FCodecLock);
    return FCodec;
}

void TCall::SetCodec(const std::shared_ptr<IAudioCodec>& value)
{
    std::shared_ptr<IAudioCodec> old;
    {
        std::lock_guard<std::mutex> guard(FCodecLock);
        old = std::exchange(FCodec, value);
    }
    // The old codec is released outside the lock; a media thread may still hold its own copy.
}

void TCall::SetRouteSet(const TSipMessage& message)
{
    Guard guard(FLock);
    FRouteSet.clear();
    // Stored last to first: Record-Route entries A, B, C become C, B, A.
    for (int i = message.RecordRouteCount() - 1; i >= 0; --i)
        FRouteSet.push_back(message.RecordRoute(i));
}

int TCall::GetRouteCount()
{
    Guard guard(FLock);
    return static_cast<int>(FRouteSet.size());
}

// Gives the stored order in a single header, "Route: C,B,A" for that example, or an empty string
// without routes.
std::string TCall::GetRouteLine()
{
    Guard guard(FLock);
    if (FRouteSet.empty())
        return {};
    std::string line = "Route: ";
    for (size_t i = 0; i < FRouteSet.size(); ++i) {
        if (i > 0)
            line += ",";
        line += FRouteSet[i];
    }
    return line + "\r\n";
}

std::string TCall::GetRecordRouteLines()
{
    Guard guard(FLock);
    std::string lines;
    // Walking backwards undoes the reversal of SetRouteSet, so the lines come out as received: A,
    // B, C.
    for (auto it = FRouteSet.rbegin(); it != FRouteSet.rend(); ++it)
        lines += "Record-Route: " + *it + "\r\n";
    return lines;
}

// Unlike GetRouteLine, gives one header per route and in the order of the original message.
std::string TCall::GetRouteLines()
{
    Guard guard(FLock);
    std::string lines;
    for (auto it = FRouteSet.rbegin(); it != FRouteSet.rend(); ++it)
        lines += "Route: " + *it + "\r\n";
    return lines;
}

} // namespace talvo
