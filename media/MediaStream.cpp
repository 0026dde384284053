#include "media/MediaStream.h"
#include "media/PayloadType.h"
#include "media/CallQuality.h"
#include "media/RtcpPacket.h"
#include "media/AudioBackend.h"
#include "media/CodecRegistry.h"
#include "media/DtmfDetector.h"
#include "media/IAudioCodec.h"
#include "media/IMediaStreamObserver.h"
#include "media/ISipConference.h"
#include "media/ISipMicrophone.h"
#include "media/ISipRecorder.h"
#include "media/ISipSpeaker.h"
#include "media/SilenceDetector.h"
#include "base/Identifiers.h"
#include "sound/IWavFile.h"
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace talvo {

using Guard = TLockGuard<TRecursiveMutex>;
using RemoteGuard = TLockGuard<TMutex>;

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

const int16_t TMediaStream::kMuteFrame[kFrameSamples] = {
    -8, -16, 0, -8, -8, -8, -8, 0, -8, 0, -8, -8, 0, 0, 0, 0, 0, 0, 0, -8,
    -16, 0, -8, -8, -8, -8, 0, -8, 0, 0, -8, -8, -8, 0, 0, -8, -8, -8, -8, 0,
    0, -8, -8, 0, 0, -8, 0, 0, 0, 0, -8, 0, 0, 0, 0, 0, 0, -8, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -8, -8, -8,
    8, 0, 0, 0, -8, 0, -8, 0, 0, -8, 0, -8, -8, 0, 0, 0, 0, 0, 0, 8,
    0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 8, 0, 0, 8, 0, 8, 8, 0, 0, 8, 0, 8, 0, 0, 0, -8, -8, 8, 0,
    0, 0, -8, 0, 0, 0, -8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

TMediaStream::TMediaStream(IMediaStreamObserver& observer, const std::string& key, TOptions options)
    : FObserver(observer), FKey(key), FTickSource(options.Tick ? options.Tick : &TickCount)
{
    FSsrc = RandomBelow(5000) + TickCount();
    FCname = "talvo-" + std::to_string(WireSsrc()) + "@" + key;
    OpenRtpSocket();
}

TMediaStream::~TMediaStream()
{
    FActive = false;
    CloseRtpSocket();
}

void TMediaStream::OpenRtpSocket()
{
    Guard guard(FSocketLock);
    if (FRtpSocket)
        return;
    // The socket's thread ends before the socket is destroyed, and the socket before the
    // stream, so the callback never outlives this stream.
    FRtpSocket = std::make_unique<TRtpSocket>(
        FLocalRtpPort,
        [this](const std::string& fromAddress, int fromPort, const void* data, int len) {
            ReceiveRtp(fromAddress, fromPort, data, len);
        },
        FLoops > 0, [] { RaiseAudioThreadPriority(); });
    FLocalRtpPort = FRtpSocket->LocalPort();
}

void TMediaStream::OpenRtcpSocket()
{
    Guard guard(FSocketLock);
    if (FRtcpSocket || !FRtpSocket || FRtcpMux)
        return;
    try {
        // Reports come once in five seconds: the socket's own thread takes them as they come, which
        // costs a wake-up per report where the loop would pay a read every frame.
        FRtcpSocket = std::make_unique<TRtpSocket>(
            FLocalRtpPort + 1, [this](const std::string&, int, const void* data, int len) { ReceiveRtcp(data, len); },
            false);
    } catch (const std::exception& e) {
        // Somebody else holds the port above ours: this call goes without reports.
        LogAudio("call " + FKey + ": no RTCP on port " + std::to_string(FLocalRtpPort + 1) + ": " + e.what());
    }
}

int TMediaStream::GetLocalRtcpPort()
{
    Guard guard(FSocketLock);
    return FRtcpSocket ? FRtcpSocket->LocalPort() : 0;
}

uint32_t TMediaStream::WireSsrc() const
{
    // The header carries it least significant byte first (see SendAudioFrame).
    return ((FSsrc & 0xFF) << 24) | ((FSsrc & 0xFF00) << 8) | ((FSsrc >> 8) & 0xFF00) | (FSsrc >> 24);
}

void TMediaStream::CloseRtpSocket()
{
    std::unique_ptr<TRtpSocket> socket;
    std::unique_ptr<TRtpSocket> rtcp;
    {
        Guard guard(FSocketLock);
        socket = std::move(FRtpSocket);
        rtcp = std::move(FRtcpSocket);
    }
    // Destroyed outside the lock: it waits for the receive thread, which may itself be
    // about to take the lock.
    socket.reset();
    rtcp.reset();
}

bool TMediaStream::RtpSocketOpen()
{
    Guard guard(FSocketLock);
    return FRtpSocket != nullptr;
}

void TMediaStream::Start()
{
    {
        // A new media session learns its peer's source afresh.
        RemoteGuard guard(FRemoteLock);
        ForgetRtpSource();
    }
    // The receive thread is not running: its gap tracking starts afresh with the new session.
    FNewestSequence = -1;
    FConcealedCount = 0;
    // What the canceller learnt of the last session's echo path says nothing of this one's.
    FEchoCanceller.Reset();
    OpenRtpSocket();
    // RTCP's socket opens with media only: a call that never talks keeps one socket and thread.
    OpenRtcpSocket();
    FActive = true;
}

void TMediaStream::Stop()
{
    FActive = false;
    CloseRtpSocket();
    // The socket's thread has ended: the receive figures are settled.
    if (AudioStatsWanted() && FReceivedFrames > 0) {
        LogAudio("call " + FKey + " receive stats: " + std::to_string(FReceivedFrames) + " frames, " +
                 std::to_string(FJitterBuffer.GetSkipped()) + " skipped as lost, longest between two " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(FLongestArrivalGap).count()) +
                 " ms");
        FReceivedFrames = 0;
        FLongestArrivalGap = {};
    }
    // The stream holds its microphone and the microphone holds the stream it drives; the tie
    // is cut here, whoever stops media, so that stopped media is neither driven nor kept
    // alive by its microphone.
    if (const ISipMicrophonePtr microphone = GetMicrophone())
        if (microphone->GetStream().get() == this)
            microphone->SetStream(nullptr);
}

std::string TMediaStream::GetReceivedDtmf()
{
    Guard guard(FDtmfLock);
    return FReceivedDtmf;
}

void TMediaStream::SetReceivedDtmf(const std::string& value)
{
    Guard guard(FDtmfLock);
    FReceivedDtmf = value;
}

void TMediaStream::QueueDtmf(const std::string& digits)
{
    Guard guard(FDtmfLock);
    FDtmfQueue += digits;
}

std::shared_ptr<ISipSpeaker> TMediaStream::GetSpeaker()
{
    Guard guard(FSpeakerLock);
    return FSpeaker;
}

void TMediaStream::SetSpeaker(const std::shared_ptr<ISipSpeaker>& value)
{
    Guard guard(FSpeakerLock);
    FSpeaker = value;
}

std::shared_ptr<ISipMicrophone> TMediaStream::GetMicrophone()
{
    Guard guard(FMicrophoneLock);
    return FMicrophone;
}

void TMediaStream::SetMicrophone(const std::shared_ptr<ISipMicrophone>& value)
{
    Guard guard(FMicrophoneLock);
    FMicrophone = value;
}

void TMediaStream::SetConference(const std::shared_ptr<ISipConference>& value)
{
    Guard guard(FConferenceLock);
    FConference = value;
}

void TMediaStream::SetRecorder(const std::shared_ptr<ISipRecorder>& value)
{
    Guard guard(FRecorderLock);
    FRecorder = value;
}

std::shared_ptr<ISipRecorder> TMediaStream::GetRecorder()
{
    Guard guard(FRecorderLock);
    return FRecorder;
}

std::shared_ptr<IWavFile> TMediaStream::GetWavSource()
{
    Guard guard(FWavLock);
    return FWavSource;
}

void TMediaStream::SetWavSource(const std::shared_ptr<IWavFile>& value)
{
    Guard guard(FWavLock);
    FWavSource = value;
}

void TMediaStream::PlayWav(const std::shared_ptr<IWavFile>& source)
{
    FWavStoppedEvent.Reset();
    SetWavSource(source);
}

std::shared_ptr<IAudioCodec> TMediaStream::GetCodec()
{
    TLockGuard<TMutex> guard(FCodecLock);
    return FCodec;
}

void TMediaStream::SetCodec(const std::shared_ptr<IAudioCodec>& value)
{
    std::shared_ptr<IAudioCodec> old;
    {
        TLockGuard<TMutex> guard(FCodecLock);
        old = std::exchange(FCodec, value);
    }
    // The old codec is released outside the lock; a media thread may still hold its own copy.
}

// ---------------------------------------------------------------------------------------------
// Peer address and the accepted RTP source.

std::string TMediaStream::GetRemoteRtpAddress()
{
    RemoteGuard guard(FRemoteLock);
    return FRemoteRtpAddress;
}

void TMediaStream::SetRemoteRtpAddress(const std::string& value)
{
    RemoteGuard guard(FRemoteLock);
    if (value != FRemoteRtpAddress)
        ForgetRtpSource();
    FRemoteRtpAddress = value;
}

int TMediaStream::GetRemoteRtpPort()
{
    RemoteGuard guard(FRemoteLock);
    return FRemoteRtpPort;
}

void TMediaStream::SetRemoteRtpPort(int value)
{
    RemoteGuard guard(FRemoteLock);
    if (value != FRemoteRtpPort)
        ForgetRtpSource();
    FRemoteRtpPort = value;
}

void TMediaStream::ForgetRtpSource()
{
    FRtpSourceSettled = false;
    FRtpSourceLearnt = false;
    FLearntRtpAddress.clear();
    FLearntRtpPort = 0;
}

bool TMediaStream::AcceptRtpFrom(const std::string& fromAddress, int fromPort)
{
    RemoteGuard guard(FRemoteLock);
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
    if (FActive && !FRtpSourceSettled && !fromAddress.empty()) {
        FRtpSourceLearnt = true;
        FLearntRtpAddress.assign(fromAddress);
        FLearntRtpPort = fromPort;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Sending.

void TMediaStream::SendRtp(const void* data, int len)
{
    Guard guard(FSocketLock);
    if (!FRtpSocket)
        return;
    int port = 0;
    {
        RemoteGuard remote(FRemoteLock);
        FSendHost.assign(FRemoteRtpAddress);
        port = FRemoteRtpPort;
    }
    // Nothing goes out to an empty or "0.0.0.0" address; a malformed one raises.
    if (const void* wire = ProtectForSend(data, len, false))
        FRtpSocket->SendTo(FSendHost, port, wire, len);
}

void TMediaStream::SetSrtp(std::unique_ptr<TSrtpSession> session, bool keepSending, bool keepReceiving)
{
    TLockGuard<TMutex> guard(FSrtpLock);
    if (session && FSrtp && keepSending)
        session->AdoptSending(*FSrtp);
    if (session && FSrtp && keepReceiving)
        session->AdoptReceiving(*FSrtp);
    FSrtp = std::move(session);
}

bool TMediaStream::GetSrtpActive()
{
    TLockGuard<TMutex> guard(FSrtpLock);
    return FSrtp != nullptr;
}

const void* TMediaStream::ProtectForSend(const void* data, int& len, bool rtcp)
{
    TLockGuard<TMutex> guard(FSrtpLock);
    if (!FSrtp)
        return data;
    // The packet is protected in a copy: the send tick keeps its own to resend or rewrite.
    if (len < 0 || len > kMaxPacketBytes)
        return nullptr;
    std::memcpy(FSrtpPacket, data, static_cast<size_t>(len));
    const bool ok = rtcp ? FSrtp->ProtectRtcp(FSrtpPacket, len) : FSrtp->ProtectRtp(FSrtpPacket, len);
    return ok ? FSrtpPacket : nullptr;
}

bool TMediaStream::UnprotectReceived(uint8_t* packet, int& len, bool rtcp)
{
    TLockGuard<TMutex> guard(FSrtpLock);
    if (!FSrtp)
        return true;
    if (rtcp ? FSrtp->UnprotectRtcp(packet, len) : FSrtp->UnprotectRtp(packet, len))
        return true;
    ++FSrtpDropped;
    return false;
}

const uint8_t* TMediaStream::PendingRtpPacket(int& length) const
{
    if (FPacket[0] == 0) {
        length = 0;
        return nullptr;
    }
    length = kRtpHeaderBytes + FPayloadLength;
    return FPacket;
}

int TMediaStream::GetSampleRate()
{
    return CodecSampleRate(GetCodec());
}

void TMediaStream::AttachLoop()
{
    Guard guard(FSocketLock);
    if (FLoops++ > 0)
        return;
    FLoopDriven = true;
    if (FRtpSocket)
        FRtpSocket->Drive(true);
}

void TMediaStream::DetachLoop()
{
    {
        Guard guard(FSocketLock);
        if (FLoops == 0 || --FLoops > 0)
            return;
        FLoopDriven = false;
        if (FRtpSocket)
            FRtpSocket->Drive(false);
    }
    // Nobody pumps the speaker any more: its own thread plays again.
    if (const ISipSpeakerPtr speaker = GetSpeaker())
        speaker->ReleasePump();
}

void TMediaStream::SendAudioFrame(int16_t* frame, int samples)
{
    // The packet goes out first, at the frame's own time, as without a loop. A frame the
    // send tick could not use (an address that cannot be sent to) still lets the loop receive.
    try {
        SendTick(frame, samples);
    } catch (...) {
        if (FLoopDriven)
            ReceiveAndPlay();
        throw;
    }
    if (FLoopDriven)
        ReceiveAndPlay();
}

void TMediaStream::ReceiveAndPlay()
{
    {
        Guard guard(FSocketLock);
        if (FRtpSocket)
            FRtpSocket->Drain();
    }
    if (const ISipSpeakerPtr speaker = GetSpeaker())
        speaker->Pump();
}

void TMediaStream::SendTick(int16_t* frame, int samples)
{
    const IAudioCodecPtr codec = GetCodec();
    if (!codec || frame == nullptr || samples <= 0)
        return;
    const int rate = codec->GetSampleRate();
    // The RTP timestamp counts at the codec's clock, which is not always its sampling rate.
    const int frameTicks = codec->GetClockRate() / 50;
    // A frame captured at another rate than the call's (devices opened before a codec change)
    // is converted here; from now on the frame is the call's.
    if (samples != codec->GetFrameSamples()) {
        if (samples > kMaxFrameSamples || FCaptureToCall.Convert(frame, samples * 50, FSendFrame, rate) == 0)
            return;
        frame = FSendFrame;
    }

    // 1. The packet built at the previous tick goes out now, as audio or as a telephone event.
    // Sending one tick late is what lets a queued digit take the place of a packet that is
    // already built (same sequence number and timestamp), so events and audio never overlap
    // and the far end's timeline has no hole where the digit went.
    if (FPacket[0] != 0 && !SendQueuedDtmf(frameTicks)) {
        SendRtp(FPacket, kRtpHeaderBytes + FPayloadLength);
        ++FSentPackets;
        FSentOctets += static_cast<uint32_t>(FPayloadLength);
    }
    SendRtcpIfDue();

    // 2. The next header.
    FPacket[0] = kRtpVersion2;
    const int codecType = codec->GetPayloadType();
    FPacket[1] = static_cast<uint8_t>((codecType == kPayloadSpeex ? FSpeexWireType.load() : codec->GetWirePayloadType()) &
                                      0x7F);
    PutBigEndian16(FPacket + 2, FSequence);
    PutBigEndian32(FPacket + 4, FTimestamp);
    // The SSRC goes out least significant byte first. It is only an opaque label to the far
    // end, and peers already in calls with us have seen it written this way; sending it in
    // network order would change the label every call reports, for nothing.
    FPacket[8] = static_cast<uint8_t>(FSsrc);
    FPacket[9] = static_cast<uint8_t>(FSsrc >> 8);
    FPacket[10] = static_cast<uint8_t>(FSsrc >> 16);
    FPacket[11] = static_cast<uint8_t>(FSsrc >> 24);

    // 3. The microphone loses the echo of what the speaker played (after the packet went out,
    // so that the work does not delay it). A sound played into the call replaces the microphone.
    FEchoCanceller.ProcessNearEnd(frame, codec->GetFrameSamples(), rate);
    const bool playing = PlayWavSource(frame, rate);

    // 4, 5. A fresh payload; a muted microphone sends low noise rather than digital silence.
    std::memset(FPacket + kRtpHeaderBytes, 0, kMaxPayloadBytes);
    if (!FMicrophoneEnabled && !playing)
        for (int at = 0; at < codec->GetFrameSamples(); at += kFrameSamples)
            std::memcpy(frame + at, kMuteFrame, sizeof(int16_t) * size_t(std::min(kFrameSamples, codec->GetFrameSamples() - at)));

    // 6. The conference may mix into the frame, the recorder keeps it.
    DispatchSentAudio(frame, rate);

    // 7. Encode; sequence and timestamp count every tick, sent or not.
    FPayloadLength = std::clamp(codec->Encode(frame, FPacket + kRtpHeaderBytes), 0, kMaxPayloadBytes);
    ++FSequence;
    FTimestamp += static_cast<uint32_t>(frameTicks);

    // 8. On hold nothing leaves at the next tick, not even queued digits.
    if (FOnHold)
        FPacket[0] = 0;
}

bool TMediaStream::PlayWavSource(int16_t* frame, int rate)
{
    IWavFilePtr source;
    {
        Guard guard(FWavLock);
        source = FWavSource;
    }
    if (!source)
        return false;

    // Sounds are 8 kHz: a frame of one is 160 samples whatever the call's rate.
    const int bytes = 2 * kFrameSamples;
    if (source->GetPosition() + bytes > source->GetSize()) {
        // The tail shorter than a frame is never played.
        FObserver.StreamWavStopped();
        {
            // Only the source that ended is dropped: one handed over meanwhile keeps playing.
            Guard guard(FWavLock);
            if (FWavSource == source)
                FWavSource.reset();
        }
        FWavStoppedEvent.Set();
        return false;
    }
    if (rate == kAudioSampleRate) {
        source->Read(frame, bytes);
        return true;
    }
    source->Read(FSend8k, bytes);
    FWavToCall.Convert(FSend8k, kAudioSampleRate, frame, rate);
    return true;
}

bool TMediaStream::SendQueuedDtmf(int frameTicks)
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
    packet[1] = static_cast<uint8_t>(FEventWireType & 0x7F);
    // Every packet of the event carries the timestamp of its first one.
    PutBigEndian32(packet + 4, GetBigEndian32(packet + 4) - static_cast<uint32_t>((k - 1) * frameTicks));
    uint8_t* payload = packet + kRtpHeaderBytes;
    payload[0] = static_cast<uint8_t>(CharToEvent(digit));
    payload[1] = last ? (kEventEndBit | kEventVolume) : kEventVolume;
    PutBigEndian16(payload + 2, static_cast<uint32_t>(k * frameTicks));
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

void TMediaStream::DispatchSentAudio(int16_t* frame, int rate)
{
    if (rate != kAudioSampleRate) {
        // The conference and the recorder take 8 kHz frames. Only a frame the conference mixed
        // comes back converted: our own wideband frame is sent as it was.
        if (!HasConferenceOrRecorder())
            return;
        FSendTo8k.Convert(frame, rate, FSend8k, kAudioSampleRate);
        std::memcpy(FSendMixed8k, FSend8k, sizeof FSend8k);
        DispatchSentAudio(FSendMixed8k, kAudioSampleRate);
        if (std::memcmp(FSendMixed8k, FSend8k, sizeof FSend8k) != 0)
            FMixToCall.Convert(FSendMixed8k, kAudioSampleRate, frame, rate);
        return;
    }
    {
        Guard guard(FConferenceLock);
        if (FConference)
            FConference->MixOutgoing(*this, frame);
    }
    {
        Guard guard(FRecorderLock);
        if (FRecorder)
            FRecorder->AddOutgoing(frame);
    }
}

bool TMediaStream::HasConferenceOrRecorder()
{
    {
        Guard guard(FConferenceLock);
        if (FConference)
            return true;
    }
    Guard guard(FRecorderLock);
    return FRecorder != nullptr;
}

// ---------------------------------------------------------------------------------------------
// RTCP.

void TMediaStream::CountReceived(const uint8_t* packet)
{
    const IAudioCodecPtr codec = GetCodec();
    const int clockRate = codec ? codec->GetClockRate() : 8000;
    // Arrival on a clock of the RTP clock's rate, for the jitter estimate.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const uint32_t arrival = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now).count() * clockRate / 1000000);
    RemoteGuard guard(FRtcpLock);
    FPeerSsrc = GetBigEndian32(packet + 8);
    FReceiveClockRate = clockRate;
    FReceiveStats.OnPacket(static_cast<uint16_t>((packet[2] << 8) | packet[3]), GetBigEndian32(packet + 4), arrival);
}

namespace {

// Now as NTP seconds and fraction.
void NtpNow(uint32_t& seconds, uint32_t& fraction)
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    constexpr uint64_t kNtpFromUnix = 2208988800u;
    seconds = static_cast<uint32_t>(uint64_t(micros / 1000000) + kNtpFromUnix);
    fraction = static_cast<uint32_t>((uint64_t(micros % 1000000) << 32) / 1000000);
}

} // namespace

void TMediaStream::SendRtcpIfDue()
{
    if (--FTicksToReport > 0)
        return;
    FTicksToReport = kReportTicks;
    TRtcpReport report;
    report.Ssrc = WireSsrc();
    report.Sender = !FOnHold && FSentPackets > 0;
    NtpNow(report.NtpSeconds, report.NtpFraction);
    report.RtpTimestamp = FTimestamp;
    report.PacketCount = FSentPackets;
    report.OctetCount = FSentOctets;
    report.Cname = FCname;
    {
        RemoteGuard guard(FRtcpLock);
        if (FReceiveStats.HasPackets()) {
            TRtcpReportBlock block;
            block.Ssrc = FPeerSsrc;
            block.FractionLost = FReceiveStats.TakeFractionLost();
            block.CumulativeLost = static_cast<int32_t>(FReceiveStats.CumulativeLost());
            block.ExtendedHighest = FReceiveStats.ExtendedHighest();
            block.Jitter = FReceiveStats.Jitter();
            if (FLastSenderReport != 0) {
                block.LastSenderReport = FLastSenderReport;
                const auto held = std::chrono::steady_clock::now() - FLastSenderReportAt;
                block.DelaySinceLastReport = static_cast<uint32_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(held).count() * 65536 / 1000000);
            }
            report.Block = block;
        }
    }
    const int length = BuildRtcp(report, FRtcpPacket, int(sizeof FRtcpPacket));
    int port = 0;
    {
        RemoteGuard remote(FRemoteLock);
        port = FRemoteRtpPort;
    }
    bool sent = false;
    {
        Guard guard(FSocketLock);
        // Multiplexed, the report shares the RTP socket and port.
        TRtpSocket* const socket = FRtcpMux ? FRtpSocket.get() : FRtcpSocket.get();
        if (socket && port > 0 && length > 0) {
            {
                RemoteGuard remote(FRemoteLock);
                FSendHost.assign(FRemoteRtpAddress);
            }
            try {
                int wireLength = length;
                if (const void* wire = ProtectForSend(FRtcpPacket, wireLength, true))
                    sent = socket->SendTo(FSendHost, FRtcpMux ? port : port + 1, wire, wireLength);
            } catch (const std::exception&) {
                // A report that cannot go costs nothing but itself: the frame is still sent.
            }
        }
    }
    if (sent) {
        RemoteGuard guard(FRtcpLock);
        ++FReportsSent;
    }
}

void TMediaStream::ReceiveRtcp(const void* data, int len)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (!IsRtcp(bytes, len))
        return;
    alignas(4) uint8_t plain[kMaxPacketBytes + TSrtpSession::kMaxTrailer];
    if (GetSrtpActive()) {
        if (len > int(sizeof plain))
            return;
        std::memcpy(plain, bytes, static_cast<size_t>(len));
        if (!UnprotectReceived(plain, len, true))
            return;
        bytes = plain;
    }
    uint32_t nowSeconds = 0;
    uint32_t nowFraction = 0;
    NtpNow(nowSeconds, nowFraction);
    const uint32_t nowMiddle = NtpMiddle(nowSeconds, nowFraction);
    const std::vector<TRtcpReport> reports = ParseRtcp(bytes, len, WireSsrc());
    RemoteGuard guard(FRtcpLock);
    for (const TRtcpReport& report : reports) {
        ++FReportsReceived;
        if (report.Sender) {
            FLastSenderReport = NtpMiddle(report.NtpSeconds, report.NtpFraction);
            FLastSenderReportAt = std::chrono::steady_clock::now();
        }
        if (!report.Block)
            continue;
        const TRtcpReportBlock& block = *report.Block;
        FPeerLossPercent = 100.0 * block.FractionLost / 256.0;
        if (block.LastSenderReport != 0) {
            // Round trip: now, less when our report left, less what the far end held it.
            const uint32_t units = nowMiddle - block.LastSenderReport - block.DelaySinceLastReport;
            if (units < 65536u * 10) // a negative or absurd result is a clock step, not a trip
                FRttMs = units * 1000.0 / 65536.0;
        }
    }
}

TStreamQuality TMediaStream::GetQuality()
{
    TStreamQuality quality;
    const IAudioCodecPtr codec = GetCodec();
    RemoteGuard guard(FRtcpLock);
    quality.Received = FReceiveStats.Received();
    quality.Lost = std::max<int64_t>(FReceiveStats.CumulativeLost(), 0);
    const int64_t expected = FReceiveStats.Expected();
    quality.LossPercent = expected > 0 ? 100.0 * double(quality.Lost) / double(expected) : 0;
    quality.JitterMs = 1000.0 * FReceiveStats.Jitter() / std::max(FReceiveClockRate, 1);
    quality.RttMs = FRttMs;
    quality.PeerLossPercent = FPeerLossPercent;
    quality.ReportsSent = FReportsSent;
    quality.ReportsReceived = FReportsReceived;
    if (quality.Received > 0) {
        // Mouth to ear: half the round trip (none known: a LAN's few ms), the frame and the
        // jitter buffer's usual two frames.
        const double delay = std::max(FRttMs, 0.0) / 2 + 20 + 40 + 2 * quality.JitterMs;
        quality.Mos = TCallQuality::EstimateMos(quality.LossPercent, delay,
                                               codec ? codec->GetPayloadType() : kPayloadPCMU);
    }
    return quality;
}

// ---------------------------------------------------------------------------------------------
// Receiving.

void TMediaStream::DispatchReceivedAudio(int16_t* frame, int rate)
{
    if (rate == kAudioSampleRate) {
        DispatchReceivedAudio(frame);
        return;
    }
    if (!HasConferenceOrRecorder())
        return;
    FReceiveTo8k.Convert(frame, rate, FReceive8k, kAudioSampleRate);
    std::memcpy(FReceiveMixed8k, FReceive8k, sizeof FReceive8k);
    DispatchReceivedAudio(FReceiveMixed8k);
    if (std::memcmp(FReceiveMixed8k, FReceive8k, sizeof FReceive8k) != 0)
        FMixToReceived.Convert(FReceiveMixed8k, kAudioSampleRate, frame, rate);
}

void TMediaStream::DispatchReceivedAudio(int16_t* frame)
{
    {
        Guard guard(FConferenceLock);
        if (FConference)
            FConference->MixIncoming(*this, frame);
    }
    {
        Guard guard(FRecorderLock);
        if (FRecorder)
            FRecorder->AddIncoming(frame);
    }
}

void TMediaStream::ReceiveRtp(const std::string& fromAddress, int fromPort, const void* data, int len)
{
    // Shorter than a header is no RTP at all.
    if (data == nullptr || len < kRtpHeaderBytes || !AcceptRtpFrom(fromAddress, fromPort))
        return;
    if (IsRtcp(static_cast<const uint8_t*>(data), len)) {
        ReceiveRtcp(data, len); // a peer that multiplexes RTCP on the RTP port
        return;
    }
    // SRTP's trailer fits beyond the largest packet; what is left once it is checked and
    // removed is cut to that packet.
    len = std::min(len, int(sizeof FReceiveBuffer));
    std::memcpy(FReceiveBuffer, data, static_cast<size_t>(len));
    if (!UnprotectReceived(FReceiveBuffer, len, false))
        return;
    len = std::min(len, kMaxPacketBytes);
    std::memset(FReceiveBuffer + len, 0, sizeof FReceiveBuffer - static_cast<size_t>(len));
    const uint8_t* packet = FReceiveBuffer;
    CountReceived(packet);

    int payloadType = packet[1] & 0x7F;
    if (payloadType == FEventWireType) {
        if (len >= kRtpHeaderBytes + kTelephoneEventBytes)
            ReceiveTelephoneEvent(packet + kRtpHeaderBytes);
        return;
    }

    if (payloadType == FSpeexWireType)
        payloadType = kPayloadSpeex; // under the number the peer gave it
    // The peer may switch among u-law, GSM and A-law at any time; both directions follow.
    IAudioCodecPtr codec = GetCodec();
    if (codec && payloadType >= 96 && payloadType == codec->GetWirePayloadType())
        payloadType = codec->GetPayloadType(); // Opus under the peer's number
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

    const int sequence = (packet[2] << 8) | packet[3];
    const int ahead = FNewestSequence < 0 ? 1 : static_cast<int16_t>(sequence - FNewestSequence);
    if (ahead > 1)
        ConcealGap(*codec, sequence, packet + kRtpHeaderBytes, payloadLength);
    else if (ahead <= 0 && FConcealedCount > 0 &&
             static_cast<uint16_t>(sequence - FConcealedFirst) < static_cast<uint16_t>(FConcealedCount))
        return; // came after its stand-in: the decoder has moved past it

    // A decoded frame longer than a jitter slot (a G.711 payload over 512 bytes) is cut: the
    // first 64 ms, or the codec's whole frame, are played rather than none.
    const int rate = codec->GetSampleRate();
    const int frameBytes = 2 * codec->GetFrameSamples();
    const int length = std::min(codec->Decode(packet + kRtpHeaderBytes, FDecodeBuffer, payloadLength),
                                std::max(frameBytes, int{kMaxPayloadBytes}));
    if (length <= 0)
        return;
    // A jump back of more than 10 is a restarted peer, as the jitter buffer takes it.
    if (ahead > 0 || ahead < -10)
        FNewestSequence = sequence;
    FJitterBuffer.Push(FDecodeBuffer, length, sequence);
    const auto now = std::chrono::steady_clock::now();
    if (FReceivedFrames++ > 0)
        FLongestArrivalGap = std::max(FLongestArrivalGap, now - FLastArrival);
    FLastArrival = now;

    // Digits and silence are looked for on whole frames only.
    if (length >= frameBytes)
        DetectInband(FDecodeBuffer, rate);

    PlayInOrder(rate);
}

void TMediaStream::DetectInband(const int16_t* frame, int rate)
{
    if (rate != kAudioSampleRate) {
        FDetectTo8k.Convert(frame, rate, FReceive8k, kAudioSampleRate);
        frame = FReceive8k;
    }
    const char digit = TDtmfDetector::Detect(frame);
    if (digit != '\0') {
        ReportInband(digit);
    } else {
        FInbandRun = 0;
        DetectSilence(frame);
    }
}

void TMediaStream::ConcealGap(IAudioCodec& codec, int sequence, const uint8_t* payload, int payloadLength)
{
    // A gap of more than three frames is no loss to repair (a peer's telephone event or hold
    // took those numbers, or the peer restarted): the jitter buffer starts afresh there.
    constexpr int kMostConcealed = 3;
    const int gap = static_cast<int16_t>(sequence - FNewestSequence) - 1;
    if (gap <= 0 || gap > kMostConcealed)
        return;
    const int frameBytes = 2 * codec.GetFrameSamples();
    FConcealedCount = 0;
    for (int missing = 1; missing <= gap; ++missing) {
        const bool last = missing == gap;
        const int length = codec.Conceal(last ? payload : nullptr, last ? payloadLength : 0, FDecodeBuffer);
        if (length <= 0)
            return; // the codec cannot: the gap is skipped as it always was
        const int missingSequence = (FNewestSequence + missing) & 0xFFFF;
        if (FConcealedCount++ == 0)
            FConcealedFirst = missingSequence;
        FJitterBuffer.Push(FDecodeBuffer, std::min(length, frameBytes), missingSequence);
        ++FConcealedFrames;
    }
}

void TMediaStream::PlayInOrder(int rate)
{
    // Playback is driven by arrivals: whatever is in order goes to the speaker now.
    ISipSpeakerPtr speaker;
    {
        Guard guard(FSpeakerLock);
        speaker = FSpeaker;
    }
    if (!speaker)
        return;
    const int frameBytes = 2 * (rate / 50);
    const int speakerRate = speaker->GetSampleRate();
    int frameLength = 0;
    while (speaker->CanPlay() && FJitterBuffer.Pop(FPlayBuffer, frameLength)) {
        // A short frame is completed with silence for the conference and the recorder, which
        // take whole frames.
        if (frameLength < frameBytes)
            std::memset(reinterpret_cast<uint8_t*>(FPlayBuffer) + frameLength, 0,
                        static_cast<size_t>(frameBytes - frameLength));
        if (!FSpeakerEnabled)
            std::memset(FPlayBuffer, 0, static_cast<size_t>(std::max(frameLength, frameBytes)));
        DispatchReceivedAudio(FPlayBuffer, rate);
        // What the speaker is given, conference mix and all, is the echo to expect.
        FEchoCanceller.AnalyzeFarEnd(FPlayBuffer, rate / 50, rate);
        if (speakerRate != rate && speakerRate > 0 && speakerRate / 50 <= kMaxFrameSamples) {
            // A speaker opened before the codec changed keeps its rate: the frame is converted.
            const int samples = FCallToSpeaker.Convert(FPlayBuffer, rate, FSpeakerFrame, speakerRate);
            speaker->Play(FSpeakerFrame, 2 * samples);
        } else {
            speaker->Play(FPlayBuffer, frameLength);
        }
    }
}

void TMediaStream::ReceiveTelephoneEvent(const uint8_t* payload)
{
    const bool end = (payload[1] & kEventEndBit) != 0;
    const int event = payload[0];
    // Only the first packet of an event reports it; an end packet readies the next event.
    if (!FInEvent && !end)
        ReportDtmf(event < 16 ? kEventDigits[event] : '\0');
    FInEvent = !end;
}

void TMediaStream::ReportInband(char digit)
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

void TMediaStream::DetectSilence(const int16_t* frame)
{
    const uint32_t now = Tick();
    if (!TSilenceDetector::IsSilent(frame, FSilenceThreshold)) {
        FLastSoundTime = now;
        return;
    }
    const int timeout = std::max(FSilenceTimeout.load(), 0);
    if (now - FLastSoundTime >= static_cast<uint32_t>(timeout)) {
        FObserver.StreamSilence();
        // The next report needs another full timeout of silence.
        FLastSoundTime = now;
    }
}

void TMediaStream::ReportDtmf(char digit)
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

void TMediaStream::DtmfReceived(char digit)
{
    FObserver.StreamDtmf(digit);
    if (!IsKey(digit))
        return;
    {
        Guard guard(FDtmfLock);
        FReceivedDtmf += digit;
    }
    FDtmfEvent.Pulse();
}

} // namespace talvo
