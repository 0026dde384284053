#pragma once
#include "media/JitterBuffer.h"
#include "base/WaitableEvent.h"
#include "sip/ISipCall.h"
#include "sip/ISipEventHandler.h"
#include "base/UdpSocket.h"
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace talvo {

// The call behind ISipCall: dialog data written by the engine and read by the request
// builders, the call's state with its connect time and duration, and its media objects.
//
// Threads and locks: the engine and the host's thread change dialog data and state under
// FLock (Lock/Unlock). Each media reference (speaker, microphone, conference, recorder, WAV
// source, RTP socket) is read and replaced under its own lock, so media threads never wait
// for FLock; the codec is exchanged under a lock held only for the exchange. The enabled
// flags and the SDP numbers are atomics. All locks are re-entrant.
//
// The RTP socket is bound at creation so that the SDP offer or answer knows its port before
// media runs; stopping media closes it and a later start binds a new free port.
//
// Media paths. The send tick (SendAudioFrame) runs on the microphone's capture thread once per
// 20 ms frame: it sends the packet prepared at the previous tick (or turns it into a telephone
// event), then builds the next one from the new frame. The receive path (ReceiveRtp) runs on
// the RTP socket's thread: it decodes, reorders through the jitter buffer, looks for in-band
// digits or silence, and feeds the speaker, the conference and the recorder. The packet being
// built belongs to the send tick alone; the jitter buffer and the receive buffers to the receive
// path alone. Neither path waits for FLock, and neither allocates per frame (fixed buffers,
// counted-reference copies only).
//
// RTP is accepted only from the peer: from the address of its session description, or, when the
// peer is behind a NAT that rewrites its address, from the first other source heard after media
// started (that source is then kept). While the call has no peer address, RTP is dropped.
//
// Reports from the media threads (digits, silence, end of a sound) hand the sink a counted
// reference to the call, taken for that report. Whoever owns the call keeps a reference of
// its own until media has stopped, so that the last one is never released on a media thread
// (a call cannot stop its RTP thread from inside it).
class TCall : public ISipCall, public std::enable_shared_from_this<TCall> {
public:
    // An empty CallId makes the call draw its own (outgoing calls). Raises the socket errors
    // ("bind failed", ...) when the RTP port cannot be opened.
    TCall(const std::shared_ptr<ISipAccount>& account, const std::shared_ptr<ISipEventHandler>& eventHandler,
          const std::string& callId);
    ~TCall() override;

    int GetDuration() override;
    std::string GetReceivedDtmf() override;
    void SetReceivedDtmf(const std::string& value) override;
    TWaitableEvent& GetRingbackEvent() override { return FRingbackEvent; }
    TWaitableEvent& GetSilenceEvent() override { return FSilenceEvent; }
    TWaitableEvent& GetDtmfEvent() override { return FDtmfEvent; }
    TWaitableEvent& GetAnsweredEvent() override { return FAnsweredEvent; }
    TWaitableEvent& GetEndedEvent() override { return FEndedEvent; }
    TWaitableEvent& GetWavStoppedEvent() override { return FWavStoppedEvent; }
    void SendAudioFrame(int16_t* frame) override;
    std::shared_ptr<ISipSpeaker> GetSpeaker() override;
    void SetSpeaker(const std::shared_ptr<ISipSpeaker>& value) override;
    std::shared_ptr<ISipMicrophone> GetMicrophone() override;
    void SetMicrophone(const std::shared_ptr<ISipMicrophone>& value) override;
    // The outcome is written on the engine's socket thread and read on the host's: under FLock.
    std::string GetFailureCode() override
    {
        std::lock_guard<std::recursive_mutex> guard(FLock);
        return FFailureCode;
    }
    void SetFailureCode(const std::string& value) override
    {
        std::lock_guard<std::recursive_mutex> guard(FLock);
        FFailureCode = value;
    }
    int GetLastStatus() override
    {
        std::lock_guard<std::recursive_mutex> guard(FLock);
        return FLastStatus;
    }
    void SetLastStatus(int value) override
    {
        std::lock_guard<std::recursive_mutex> guard(FLock);
        FLastStatus = value;
    }
    int GetUserData2() override { return FUserData2; }
    void SetUserData2(int value) override { FUserData2 = value; }
    int GetUserData1() override { return FUserData1; }
    void SetUserData1(int value) override { FUserData1 = value; }
    std::string GetTransferTarget() override { return FTransferTarget; }
    void SetTransferTarget(const std::string& value) override { FTransferTarget = value; }
    void DispatchReceivedAudio(int16_t* frame) override;
    void ReportDtmf(char digit) override;
    void ReportSilence() override;
    void SetConference(const std::shared_ptr<ISipConference>& value) override;
    void SetRecorder(const std::shared_ptr<ISipRecorder>& value) override;
    std::shared_ptr<ISipRecorder> GetRecorder() override;
    int GetRouteCount() override;
    int GetRemoteCSeq() override { return FRemoteCSeq; }
    void SetRemoteCSeq(int value) override { FRemoteCSeq = value; }
    int GetLocalCSeq() override { return FLocalCSeq; }
    void SetLocalCSeq(int value) override { FLocalCSeq = value; }
    std::string GetRemoteContact() override { return FRemoteContact; }
    void SetRemoteContact(const std::string& value) override { FRemoteContact = value; }
    std::string GetRemoteNumber() override { return FRemoteNumber; }
    void SetRemoteNumber(const std::string& value) override { FRemoteNumber = value; }
    std::string GetAuthorization() override { return FAuthorization; }
    void SetAuthorization(const std::string& value) override { FAuthorization = value; }
    std::string GetRouteLine() override;
    void SetRouteSet(const TSipMessage& message) override;
    std::string GetFromHeader() override { return FFromHeader; }
    void SetFromHeader(const std::string& value) override { FFromHeader = value; }
    std::string GetToHeader() override { return FToHeader; }
    void SetToHeader(const std::string& value) override { FToHeader = value; }
    int GetSilenceTimeout() override { return FSilenceTimeout; }
    void SetSilenceTimeout(int value) override { FSilenceTimeout = value; }
    int GetSilenceThreshold() override { return FSilenceThreshold; }
    void SetSilenceThreshold(int value) override { FSilenceThreshold = value; }
    uint32_t GetLastSoundTime() override { return FLastSoundTime; }
    void SetLastSoundTime(uint32_t value) override { FLastSoundTime = value; }
    std::string GetTargetPort() override { return FTargetPort; }
    void SetTargetPort(const std::string& value) override { FTargetPort = value; }
    std::string GetMediaDirection() override { return FMediaDirection; }
    void SetMediaDirection(const std::string& value) override { FMediaDirection = value; }
    std::string GetTargetHost() override { return FTargetHost; }
    void SetTargetHost(const std::string& value) override { FTargetHost = value; }
    std::shared_ptr<IWavFile> GetWavSource() override;
    void SetWavSource(const std::shared_ptr<IWavFile>& value) override;
    void QueueDtmf(const std::string& digits) override;
    int GetSdpVersion() override { return FSdpVersion; }
    void SetSdpVersion(int value) override { FSdpVersion = value; }
    int GetSdpSessionId() override { return FSdpSessionId; }
    void SetSdpSessionId(int value) override { FSdpSessionId = value; }
    bool GetInTelephoneEvent() override { return FInEvent; }
    void SetInTelephoneEvent(bool value) override { FInEvent = value; }
    TDateTime GetCreationTime() override { return FCreated; }
    std::shared_ptr<IAudioCodec> GetCodec() override;
    void SetCodec(const std::shared_ptr<IAudioCodec>& value) override;
    bool GetMediaActive() override { return FMediaActive; }
    void SetMediaActive(bool value) override;
    std::string GetRecordRouteLines() override;
    std::string GetRouteLines() override;
    bool GetIncoming() override { return FIncoming; }
    void SetIncoming(bool value) override { FIncoming = value; }
    void Lock() override { FLock.lock(); }
    void Unlock() override { FLock.unlock(); }
    std::string GetBranch() override { return FBranch; }
    std::string GetViaHeaders() override { return FViaHeaders; }
    void SetViaHeaders(const std::string& value) override { FViaHeaders = value; }
    std::string GetResponseHost() override { return FResponseHost; }
    void SetResponseHost(const std::string& value) override { FResponseHost = value; }
    std::string GetResponsePort() override { return FResponsePort; }
    void SetResponsePort(const std::string& value) override { FResponsePort = value; }
    std::string GetAuthStatus() override { return FAuthStatus; }
    void SetAuthStatus(const std::string& value) override { FAuthStatus = value; }
    int GetLocalRtpPort() override { return FLocalRtpPort; }
    void SetLocalRtpPort(int value) override { FLocalRtpPort = value; }
    int GetRemoteRtpPort() override;
    void SetRemoteRtpPort(int value) override;
    std::string GetRemoteRtpAddress() override;
    void SetRemoteRtpAddress(const std::string& value) override;
    std::string GetCallId() override { return FCallId; }
    std::string GetLocalTag() override { return FLocalTag; }
    void SetLocalTag(const std::string& value) override { FLocalTag = value; }
    std::string GetRemoteTag() override { return FRemoteTag; }
    void SetRemoteTag(const std::string& value) override { FRemoteTag = value; }
    void SetCallId(const std::string& value) override { FCallId = value; }
    void SetBranch(const std::string& value) override { FBranch = value; }
    bool GetOnHold() override { return FOnHold; }
    void SetOnHold(bool value) override { FOnHold = value; }
    TCallState GetState() override { return FState; }
    void SetState(TCallState value) override;
    std::string GetRemoteUri() override { return FRemoteUri; }
    void SetRemoteUri(const std::string& value) override { FRemoteUri = value; }
    std::string GetLocalUri() override { return FLocalUri; }
    void SetLocalUri(const std::string& value) override { FLocalUri = value; }
    std::string GetCalledHost() override { return FCalledHost; }
    void SetCalledHost(const std::string& value) override { FCalledHost = value; }
    bool GetSpeakerEnabled() override { return FSpeakerEnabled; }
    void SetSpeakerEnabled(bool value) override { FSpeakerEnabled = value; }
    int GetSpeakerDevice() override { return FSpeakerDevice; }
    void SetSpeakerDevice(int value) override { FSpeakerDevice = value; }
    int GetMicrophoneDevice() override { return FMicrophoneDevice; }
    void SetMicrophoneDevice(int value) override { FMicrophoneDevice = value; }
    bool GetMicrophoneEnabled() override { return FMicrophoneEnabled; }
    void SetMicrophoneEnabled(bool value) override { FMicrophoneEnabled = value; }
    std::shared_ptr<ISipAccount> GetAccount() override { return FAccount; }
    void SetAccount(const std::shared_ptr<ISipAccount>& value) override { FAccount = value; }
    std::string GetAuthQop() override { return FAuthQop; }
    void SetAuthQop(const std::string& value) override { FAuthQop = value; }
    std::string GetAuthOpaque() override { return FAuthOpaque; }
    void SetAuthOpaque(const std::string& value) override { FAuthOpaque = value; }
    std::string GetAuthNonce() override { return FAuthNonce; }
    void SetAuthNonce(const std::string& value) override { FAuthNonce = value; }
    std::string GetAuthParam() override { return FAuthParam; }
    void SetAuthParam(const std::string& value) override { FAuthParam = value; }
    std::string GetAuthRealm() override { return FAuthRealm; }
    void PlayWav(const std::shared_ptr<IWavFile>& source) override;
    void SetAuthRealm(const std::string& value) override { FAuthRealm = value; }

    // True while the RTP socket is open (from creation, or a media start, to a media stop).
    bool RtpSocketOpen();

    // The RTP socket's receive callback: one datagram from FromAddress:FromPort. Public so that
    // an in-process driver (the media benchmark) can feed packets without a network.
    void ReceiveRtp(const std::string& fromAddress, int fromPort, const void* data, int len);
    // The packet the next send tick will send (header and payload), or nullptr with Length 0
    // when none is pending. Valid until the next send tick; to be read on the thread that runs
    // the send tick.
    const uint8_t* PendingRtpPacket(int& length) const;

    // The millisecond tick the media timings (digit debounce, silence timeout) read; the
    // system's by default. Tests drive those rules with a clock of their own.
    using TTickSource = uint32_t (*)();
    void SetTickSource(TTickSource source) { FTickSource = source ? source : &TickCount; }

    static constexpr int kFrameSamples = 160;
    static constexpr int kRtpHeaderBytes = 12;
    static constexpr int kMaxPayloadBytes = 1024;
    static constexpr int kMaxPacketBytes = kRtpHeaderBytes + kMaxPayloadBytes;
    static constexpr int kTelephoneEventPayloadType = 101;
    // The low-noise frame sent instead of the microphone while it is muted.
    static const int16_t kMuteFrame[kFrameSamples];

private:
    void OpenRtpSocket();
    void CloseRtpSocket();
    void SendRtp(const void* data, int len);
    void DispatchSentAudio(int16_t* frame);
    // Step 1 of the send tick when digits are queued: true when the pending packet went out as
    // a telephone event, false when the pending audio packet is still to be sent.
    bool SendQueuedDtmf(int frameSamples);
    // Plays the WAV source into Frame; true when it replaced the microphone's audio.
    bool PlayWavSource(int16_t* frame, int frameSamples);
    bool AcceptRtpFrom(const std::string& fromAddress, int fromPort);
    void ReceiveTelephoneEvent(const uint8_t* payload);
    void ReportInband(char digit);
    void DetectSilence(const int16_t* frame);
    void DtmfReceived(char digit);
    void ForgetRtpSource(); // FRemoteLock held
    uint32_t Tick() const { return FTickSource.load(std::memory_order_relaxed)(); }

    // Identity and dialog.
    std::string FCallId;
    std::string FLocalTag;
    std::string FRemoteTag;
    std::string FBranch;
    int FLocalCSeq = 0;
    int FRemoteCSeq = 0;
    std::string FLocalUri;
    std::string FRemoteUri;
    std::string FRemoteNumber;
    std::string FCalledHost;
    std::string FRemoteContact;
    std::string FFromHeader;
    std::string FToHeader;
    std::string FViaHeaders;
    std::vector<std::string> FRouteSet; // Record-Route values, last first
    bool FIncoming = false;
    std::shared_ptr<ISipAccount> FAccount;

    // Peer addresses.
    std::string FTargetHost;
    std::string FTargetPort;
    std::string FResponseHost;
    std::string FResponsePort;

    // Last digest challenge to one of the call's requests.
    std::string FAuthStatus;
    std::string FAuthRealm;
    std::string FAuthNonce;
    std::string FAuthOpaque;
    std::string FAuthQop;
    std::string FAuthParam;
    std::string FAuthorization;

    // Outcome and timing.
    std::atomic<TCallState> FState{TCallState::csIdle};
    int FLastStatus = 0;      // guarded by FLock
    std::string FFailureCode; // guarded by FLock
    std::string FTransferTarget;
    TDateTime FCreated;
    TDateTime FConnectTime{}; // zero: never established
    int FDuration = 0;
    int FUserData1 = 0;
    int FUserData2 = 0;

    // Session description.
    std::atomic<int> FSdpSessionId;
    std::atomic<int> FSdpVersion{0};
    std::string FMediaDirection = "sendrecv";
    std::atomic<int> FLocalRtpPort{0};
    std::string FRemoteRtpAddress; // guarded by FRemoteLock
    int FRemoteRtpPort = 0;         // guarded by FRemoteLock
    std::atomic<bool> FOnHold{false};

    // Media objects and settings.
    std::shared_ptr<IAudioCodec> FCodec;
    std::unique_ptr<TUdpSocket> FRtpSocket;
    std::shared_ptr<ISipMicrophone> FMicrophone;
    std::shared_ptr<ISipSpeaker> FSpeaker;
    std::shared_ptr<ISipConference> FConference;
    std::shared_ptr<ISipRecorder> FRecorder;
    std::shared_ptr<IWavFile> FWavSource;
    std::atomic<bool> FMediaActive{false};
    int FMicrophoneDevice = -1;
    int FSpeakerDevice = -1;
    std::atomic<bool> FMicrophoneEnabled{true};
    std::atomic<bool> FSpeakerEnabled{true};
    std::shared_ptr<ISipEventHandler> FEventHandler;

    // RTP send state, owned by the send tick. FPacket[0] == 0: no packet pending.
    uint8_t FPacket[kMaxPacketBytes]{};
    int FPayloadLength = 0;
    uint32_t FSequence = 0;
    uint32_t FTimestamp = 0;
    uint32_t FSsrc = 0;
    // FRemoteRtpAddress copied for one send: a dotted IPv4 address fits the string's small
    // storage, so the copy allocates nothing.
    std::string FSendHost;

    // Receive buffers, owned by the receive path. A codec may write up to one sample per
    // payload byte, so the decode buffer holds 1024 samples; a decoded frame is then cut to the
    // 1024 bytes of a jitter slot.
    uint8_t FReceiveBuffer[kMaxPacketBytes]{};
    int16_t FDecodeBuffer[kMaxPayloadBytes]{};
    int16_t FPlayBuffer[TJitterBuffer::kSlotBytes / 2]{};
    TJitterBuffer FJitterBuffer;

    // The sender RTP is taken from (guarded by FRemoteLock): once a packet came from the
    // described address, or a source was learnt after media start, no other source is learnt.
    std::mutex FRemoteLock;
    bool FRtpSourceSettled = false;
    bool FRtpSourceLearnt = false;
    std::string FLearntRtpAddress;
    int FLearntRtpPort = 0;

    // DTMF.
    std::string FDtmfQueue;
    int FDtmfPacketCount = 0; // send tick only
    std::atomic<bool> FInEvent{false};
    std::string FReceivedDtmf;
    char FInbandDigit = '\0'; // the in-band detections in a row: FInbandRun times FInbandDigit
    int FInbandRun = 0;
    std::atomic<uint32_t> FLastDtmfTime{0};

    std::atomic<TTickSource> FTickSource{&TickCount};

    // Silence.
    std::atomic<int> FSilenceThreshold{0};
    std::atomic<int> FSilenceTimeout{0};
    std::atomic<uint32_t> FLastSoundTime{0};

    TWaitableEvent FRingbackEvent;
    TWaitableEvent FSilenceEvent;
    TWaitableEvent FDtmfEvent;
    TWaitableEvent FAnsweredEvent;
    TWaitableEvent FEndedEvent;
    TWaitableEvent FWavStoppedEvent;

    std::recursive_mutex FLock;
    std::recursive_mutex FConferenceLock;
    std::recursive_mutex FRecorderLock;
    std::recursive_mutex FSocketLock;
    std::recursive_mutex FWavLock;
    std::recursive_mutex FSpeakerLock;
    std::recursive_mutex FMicrophoneLock;
    std::recursive_mutex FDtmfLock;
    std::mutex FCodecLock; // held only for the exchange of FCodec
};

} // namespace talvo
