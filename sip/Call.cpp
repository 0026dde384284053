#include "sip/Call.h"
#include "media/AudioBackend.h"
#include "media/CodecRegistry.h"
#include "media/DtmfDetector.h"
#include "media/IAudioCodec.h"
#include "media/ISipConference.h"
#include "media/ISipRecorder.h"
#include "media/ISipSpeaker.h"
#include "media/SilenceDetector.h"
#include "base/Identifiers.h"
#include "sip/SipMessage.h"
#include "sound/IWavFile.h"
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace talvo {

using Guard = std::lock_guard<std::recursive_mutex>;

namespace {

constexpr uint8_t kRtpVersion2 = 0x80;
constexpr uint8_t kRtpPaddingBit = 0x20;
constexpr int kTelephoneEventBytes = 4;
constexpr uint8_t kEventVolume = 0x0A;
constexpr uint8_t kEventEndBit = 0x80;
constexpr int kEventPacketsPerDigit = 9;
constexpr int kNoEvent = 100;
constexpr uint32_t kDtmfDebounceMs = 120;
constexpr int64_t kInbandRepeatMs = 250;
constexpr int kInbandRunFrames = 5;
constexpr char kEventDigits[] = "0123456789*#ABCD";

void PutBigEndian16(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void PutBigEndian32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

uint32_t GetBigEndian32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The telephone-event number of a key, or kNoEvent for a character that is no key.
int CharToEvent(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c == '*')
        return 10;
    if (c == '#')
        return 11;
    return kNoEvent;
}

bool IsKey(char c)
{
    return CharToEvent(c) != kNoEvent;
}

} // namespace

const int16_t TCall::kMuteFrame[kFrameSamples] = {
    -8, -16, 0, -8, -8, -8, -8, 0, -8, 0, -8, -8, 0, 0, 0, 0, 0, 0, 0, -8,
    -16, 0, -8, -8, -8, -8, 0, -8, 0, 0, -8, -8, -8, 0, 0, -8, -8, -8, -8, 0,
    0, -8, -8, 0, 0, -8, 0, 0, 0, 0, -8, 0, 0, 0, 0, 0, 0, -8, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -8, -8, -8,
    8, 0, 0, 0, -8, 0, -8, 0, 0, -8, 0, -8, -8, 0, 0, 0, 0, 0, 0, 8,
    0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 8, 0, 0, 8, 0, 8, 8, 0, 0, 8, 0, 8, 0, 0, 0, -8, -8, 8, 0,
    0, 0, -8, 0, 0, 0, -8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

TCall::TCall(const std::shared_ptr<ISipAccount>& account, const std::shared_ptr<ISipEventHandler>& eventHandler,
             const std::string& callId)
    : FCallId(callId.empty() ? NewCallId() : callId), FLocalTag(NewTag()), FBranch(NewBranch()),
      FAccount(account), FCreated(Now()), FSdpSessionId(1234 + static_cast<int>(RandomBelow(55000))),
      FEventHandler(eventHandler)
{
    FSsrc = RandomBelow(5000) + TickCount();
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
    // The socket's thread ends before the socket is destroyed, and the socket before the call,
    // so the callback never outlives this call.
    FRtpSocket = std::make_unique<TUdpSocket>(
        FLocalRtpPort,
        [this](const std::string& fromAddress, int fromPort, const void* data, int len) {
            ReceiveRtp(fromAddress, fromPort, data, len);
        },
        nullptr, TUdpSocket::kTimerPeriodMs, true);
    FLocalRtpPort = FRtpSocket->LocalPort();
}

void TCall::CloseRtpSocket()
{
    std::unique_ptr<TUdpSocket> socket;
    {
        Guard guard(FSocketLock);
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

void TCall::SetState(TCallState value)
{
    if (value != FState) {
        if (value == TCallState::csEstablished) {
            Guard guard(FLock);
            if (FConnectTime == TDateTime{})
                FConnectTime = Now();
        }
        FState = value;
        if (value == TCallState::csIdle) {
            {
                Guard guard(FLock);
                if (FConnectTime != TDateTime{}) {
                    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Now() - FConnectTime);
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
    Guard guard(FLock);
    if (FDuration != 0)
        return FDuration;
    if (FConnectTime == TDateTime{})
        return 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Now() - FConnectTime);
    return static_cast<int>(elapsed.count() < 0 ? -elapsed.count() : elapsed.count());
}

void TCall::SetMediaActive(bool value)
{
    if (value) {
        {
            // A new media session learns its peer's source afresh.
            std::lock_guard<std::mutex> guard(FRemoteLock);
            ForgetRtpSource();
        }
        if (FEventHandler)
            FEventHandler->AttachAudio(shared_from_this());
        OpenRtpSocket();
        FMediaActive = true;
    } else {
        FMediaActive = false;
        CloseRtpSocket();
        if (FEventHandler)
            FEventHandler->DetachAudio(*this);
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
    for (int i = message.RecordRouteCount() - 1; i >= 0; --i)
        FRouteSet.push_back(message.RecordRoute(i));
}

int TCall::GetRouteCount()
{
    Guard guard(FLock);
    return static_cast<int>(FRouteSet.size());
}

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
    for (auto it = FRouteSet.rbegin(); it != FRouteSet.rend(); ++it)
        lines += "Record-Route: " + *it + "\r\n";
    return lines;
}

std::string TCall::GetRouteLines()
{
    Guard guard(FLock);
    std::string lines;
    for (auto it = FRouteSet.rbegin(); it != FRouteSet.rend(); ++it)
        lines += "Route: " + *it + "\r\n";
    return lines;
}

// ---------------------------------------------------------------------------------------------
// Peer address and the accepted RTP source.

std::string TCall::GetRemoteRtpAddress()
{
    std::lock_guard<std::mutex> guard(FRemoteLock);
    return FRemoteRtpAddress;
}

void TCall::SetRemoteRtpAddress(const std::string& value)
{
    std::lock_guard<std::mutex> guard(FRemoteLock);
    if (value != FRemoteRtpAddress)
        ForgetRtpSource();
    FRemoteRtpAddress = value;
}

int TCall::GetRemoteRtpPort()
{
    std::lock_guard<std::mutex> guard(FRemoteLock);
    return FRemoteRtpPort;
}

void TCall::SetRemoteRtpPort(int value)
{
    std::lock_guard<std::mutex> guard(FRemoteLock);
    if (value != FRemoteRtpPort)
        ForgetRtpSource();
    FRemoteRtpPort = value;
}

void TCall::ForgetRtpSource()
{
    FRtpSourceSettled = false;
    FRtpSourceLearnt = false;
    FLearntRtpAddress.clear();
    FLearntRtpPort = 0;
}

bool TCall::AcceptRtpFrom(const std::string& fromAddress, int fromPort)
{
    std::lock_guard<std::mutex> guard(FRemoteLock);
    // No description of the peer yet: nobody is expected to send.
    if (FRemoteRtpAddress.empty())
        return false;
    // The described address, from any port: some peers send from another port than the one
    // they receive on.
    if (fromAddress == FRemoteRtpAddress) {
        FRtpSourceSettled = true;
        return true;
    }
    if (FRtpSourceLearnt)
        return fromPort == FLearntRtpPort && fromAddress == FLearntRtpAddress;
    // A peer behind a NAT describes an address it cannot be reached at and sends from another:
    // the first source heard once media runs is taken for the peer, as long as the described
    // address has not been heard from.
    if (FMediaActive && !FRtpSourceSettled && !fromAddress.empty()) {
        FRtpSourceLearnt = true;
        FLearntRtpAddress.assign(fromAddress);
        FLearntRtpPort = fromPort;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Sending.

void TCall::SendRtp(const void* data, int len)
{
    Guard guard(FSocketLock);
    if (!FRtpSocket)
        return;
    int port = 0;
    {
        std::lock_guard<std::mutex> remote(FRemoteLock);
        FSendHost.assign(FRemoteRtpAddress);
        port = FRemoteRtpPort;
    }
    // Nothing goes out to an empty or "0.0.0.0" address; a malformed one raises.
    FRtpSocket->SendTo(FSendHost, port, data, len);
}

const uint8_t* TCall::PendingRtpPacket(int& length) const
{
    if (FPacket[0] == 0) {
        length = 0;
        return nullptr;
    }
    length = kRtpHeaderBytes + FPayloadLength;
    return FPacket;
}

void TCall::SendAudioFrame(int16_t* frame)
{
    const IAudioCodecPtr codec = GetCodec();
    if (!codec || frame == nullptr)
        return;
    const int frameSamples = codec->GetFrameSamples();

    // 1. The packet built at the previous tick goes out now, as audio or as a telephone event.
    if (FPacket[0] != 0 && !SendQueuedDtmf(frameSamples))
        SendRtp(FPacket, kRtpHeaderBytes + FPayloadLength);

    // 2. The next header.
    FPacket[0] = kRtpVersion2;
    FPacket[1] = static_cast<uint8_t>(codec->GetPayloadType() & 0x7F);
    PutBigEndian16(FPacket + 2, FSequence);
    PutBigEndian32(FPacket + 4, FTimestamp);
    FPacket[8] = static_cast<uint8_t>(FSsrc);
    FPacket[9] = static_cast<uint8_t>(FSsrc >> 8);
    FPacket[10] = static_cast<uint8_t>(FSsrc >> 16);
    FPacket[11] = static_cast<uint8_t>(FSsrc >> 24);

    // 3. A sound played into the call replaces the microphone.
    const bool playing = PlayWavSource(frame, frameSamples);

    // 4, 5. A fresh payload; a muted microphone sends low noise rather than digital silence.
    std::memset(FPacket + kRtpHeaderBytes, 0, kMaxPayloadBytes);
    if (!FMicrophoneEnabled && !playing)
        std::memcpy(frame, kMuteFrame, sizeof kMuteFrame);

    // 6. The conference may mix into the frame, the recorder keeps it.
    DispatchSentAudio(frame);

    // 7. Encode; sequence and timestamp count every tick, sent or not.
    FPayloadLength = std::clamp(codec->Encode(frame, FPacket + kRtpHeaderBytes), 0, kMaxPayloadBytes);
    ++FSequence;
    FTimestamp += static_cast<uint32_t>(frameSamples);

    // 8. On hold nothing leaves at the next tick, not even queued digits.
    if (FOnHold)
        FPacket[0] = 0;
}

bool TCall::PlayWavSource(int16_t* frame, int frameSamples)
{
    IWavFilePtr source;
    {
        Guard guard(FWavLock);
        source = FWavSource;
    }
    if (!source)
        return false;

    const int bytes = 2 * std::min(frameSamples, int{kFrameSamples});
    if (source->GetPosition() + bytes > source->GetSize()) {
        // The tail shorter than a frame is never played.
        if (FEventHandler)
            if (auto self = weak_from_this().lock())
                FEventHandler->NotifyWavStopped(self);
        {
            // Only the source that ended is dropped: one handed over meanwhile keeps playing.
            Guard guard(FWavLock);
            if (FWavSource == source)
                FWavSource.reset();
        }
        FWavStoppedEvent.Set();
        return false;
    }
    source->Read(frame, bytes);
    return true;
}

bool TCall::SendQueuedDtmf(int frameSamples)
{
    char digit = '\0';
    {
        Guard guard(FDtmfLock);
        if (FDtmfQueue.empty())
            return false;
        digit = FDtmfQueue.front();
        if (!IsKey(digit)) {
            // One character that is no key is dropped per tick; the audio goes out as usual.
            FDtmfQueue.erase(0, 1);
            return false;
        }
    }

    const int k = ++FDtmfPacketCount;
    const bool last = k >= kEventPacketsPerDigit;
    uint8_t* packet = FPacket;
    packet[1] = kTelephoneEventPayloadType;
    // Every packet of the event carries the timestamp of its first one.
    PutBigEndian32(packet + 4, GetBigEndian32(packet + 4) - static_cast<uint32_t>((k - 1) * frameSamples));
    uint8_t* payload = packet + kRtpHeaderBytes;
    payload[0] = static_cast<uint8_t>(CharToEvent(digit));
    payload[1] = last ? (kEventEndBit | kEventVolume) : kEventVolume;
    PutBigEndian16(payload + 2, static_cast<uint32_t>(k * kFrameSamples));
    SendRtp(packet, kRtpHeaderBytes + kTelephoneEventBytes);

    if (last) {
        // The end packet is sent three times in all, on sequence numbers of its own.
        for (int repeat = 0; repeat < 2; ++repeat) {
            ++FSequence;
            PutBigEndian16(packet + 2, FSequence - 1);
            SendRtp(packet, kRtpHeaderBytes + kTelephoneEventBytes);
        }
        FDtmfPacketCount = 0;
        Guard guard(FDtmfLock);
        FDtmfQueue.erase(0, 1);
    }
    return true;
}

void TCall::DispatchSentAudio(int16_t* frame)
{
    {
        Guard guard(FConferenceLock);
        if (FConference)
            FConference->MixOutgoing(this, frame);
    }
    {
        Guard guard(FRecorderLock);
        if (FRecorder)
            FRecorder->AddOutgoing(frame);
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving.

void TCall::DispatchReceivedAudio(int16_t* frame)
{
    {
        Guard guard(FConferenceLock);
        if (FConference)
            FConference->MixIncoming(this, frame);
    }
    {
        Guard guard(FRecorderLock);
        if (FRecorder)
            FRecorder->AddIncoming(frame);
    }
}

void TCall::ReceiveRtp(const std::string& fromAddress, int fromPort, const void* data, int len)
{
    // The socket's thread raised its priority for real sound devices; with file or memory
    // audio that only costs context switches, so it drops back once, on its first packet.
    thread_local bool priorityChecked = false;
    if (!priorityChecked) {
        priorityChecked = true;
        KeepMemoryAudioThreadPriority();
    }
    // Shorter than a header is no RTP at all.
    if (data == nullptr || len < kRtpHeaderBytes || !AcceptRtpFrom(fromAddress, fromPort))
        return;
    len = std::min(len, kMaxPacketBytes);
    std::memcpy(FReceiveBuffer, data, static_cast<size_t>(len));
    std::memset(FReceiveBuffer + len, 0, static_cast<size_t>(kMaxPacketBytes - len));
    const uint8_t* packet = FReceiveBuffer;

    const int payloadType = packet[1] & 0x7F;
    if (payloadType == kTelephoneEventPayloadType) {
        if (len >= kRtpHeaderBytes + kTelephoneEventBytes)
            ReceiveTelephoneEvent(packet + kRtpHeaderBytes);
        return;
    }

    // The peer may switch among u-law, GSM and A-law at any time; both directions follow.
    IAudioCodecPtr codec = GetCodec();
    if (codec && (payloadType == 0 || payloadType == 3 || payloadType == 8) &&
        payloadType != codec->GetPayloadType()) {
        if (IAudioCodecPtr next = CreateCodec(payloadType)) {
            SetCodec(next);
            codec = std::move(next);
        }
    }
    if (!codec || payloadType != codec->GetPayloadType())
        return;

    // The payload starts at byte 12 (CSRC count and extension are not looked at). Padding
    // longer than the payload marks a broken packet.
    int payloadLength = len - kRtpHeaderBytes;
    if (packet[0] & kRtpPaddingBit)
        payloadLength -= packet[len - 1];
    if (payloadLength <= 0)
        return;

    // A decoded frame longer than a jitter slot (a G.711 payload over 512 bytes) is cut to the
    // slot: the first 64 ms are played rather than none.
    const int length = std::min(codec->Decode(packet + kRtpHeaderBytes, FDecodeBuffer, payloadLength),
                                int{TJitterBuffer::kSlotBytes});
    if (length <= 0)
        return;
    const int sequence = (packet[2] << 8) | packet[3];
    FJitterBuffer.Push(FDecodeBuffer, length, sequence);

    // Digits and silence are looked for on whole frames only.
    if (length >= 2 * kFrameSamples) {
        const char digit = TDtmfDetector::Detect(FDecodeBuffer);
        if (digit != '\0') {
            ReportInband(digit);
        } else {
            FInbandRun = 0;
            DetectSilence(FDecodeBuffer);
        }
    }

    // Playback is driven by arrivals: whatever is in order goes to the speaker now.
    ISipSpeakerPtr speaker;
    {
        Guard guard(FSpeakerLock);
        speaker = FSpeaker;
    }
    if (!speaker)
        return;
    int frameLength = 0;
    while (speaker->CanPlay() && FJitterBuffer.Pop(FPlayBuffer, frameLength)) {
        // A short frame is completed with silence for the conference and the recorder, which
        // take whole frames.
        if (frameLength < 2 * kFrameSamples)
            std::memset(reinterpret_cast<uint8_t*>(FPlayBuffer) + frameLength, 0,
                        static_cast<size_t>(2 * kFrameSamples - frameLength));
        if (!FSpeakerEnabled)
            std::memset(FPlayBuffer, 0, static_cast<size_t>(std::max(frameLength, 2 * kFrameSamples)));
        DispatchReceivedAudio(FPlayBuffer);
        speaker->Play(FPlayBuffer, frameLength);
    }
}

void TCall::ReceiveTelephoneEvent(const uint8_t* payload)
{
    const bool end = (payload[1] & kEventEndBit) != 0;
    const int event = payload[0];
    // Only the first packet of an event reports it; an end packet readies the next event.
    if (!FInEvent && !end)
        ReportDtmf(event < 16 ? kEventDigits[event] : '\0');
    FInEvent = !end;
}

void TCall::ReportInband(char digit)
{
    const uint32_t now = Tick();
    if (FInbandRun > 0 && FInbandDigit != digit)
        FInbandRun = 0;
    FInbandDigit = digit;
    if (++FInbandRun < kInbandRunFrames)
        return;
    // Five frames (100 ms) of one key. A key held on is reported once: every further run
    // finds the last report less than 250 ms old and pushes it on.
    FInbandRun = 0;
    const int64_t sinceLast = std::llabs(static_cast<int64_t>(static_cast<int32_t>(now - FLastDtmfTime)));
    if (sinceLast >= kInbandRepeatMs)
        ReportDtmf(digit);
    FLastDtmfTime = now;
}

void TCall::DetectSilence(const int16_t* frame)
{
    const uint32_t now = Tick();
    if (!TSilenceDetector::IsSilent(frame, FSilenceThreshold)) {
        FLastSoundTime = now;
        return;
    }
    const int timeout = std::max(FSilenceTimeout.load(), 0);
    if (now - FLastSoundTime >= static_cast<uint32_t>(timeout)) {
        if (FState == TCallState::csEstablished)
            ReportSilence();
        // The next report needs another full timeout of silence.
        FLastSoundTime = now;
    }
}

void TCall::ReportDtmf(char digit)
{
    const uint32_t now = Tick();
    // Reports closer than 120 ms are one key seen twice (an event repeated, a tone heard both
    // in-band and as an event); each one starts the window anew.
    if (now - FLastDtmfTime < kDtmfDebounceMs) {
        FLastDtmfTime = now;
        return;
    }
    if (digit != '\0')
        DtmfReceived(digit);
    FLastDtmfTime = now;
}

void TCall::DtmfReceived(char digit)
{
    if (FEventHandler)
        if (auto self = weak_from_this().lock())
            FEventHandler->NotifyDtmf(self, digit);
    if (!IsKey(digit))
        return;
    {
        Guard guard(FDtmfLock);
        FReceivedDtmf += digit;
    }
    FDtmfEvent.Pulse();
}

void TCall::ReportSilence()
{
    if (FEventHandler)
        if (auto self = weak_from_this().lock())
            FEventHandler->NotifySilence(self);
    FSilenceEvent.Pulse();
}


} // namespace talvo
