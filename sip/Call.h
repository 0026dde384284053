#pragma once
#include "base/Mutex.h"
#include "base/WaitableEvent.h"
#include "media/IMediaStreamObserver.h"
#include "media/MediaStream.h"
#include "sip/CallSdes.h"
#include "sip/ISipCall.h"
#include "sip/ISipEventHandler.h"
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace talvo {

// The call behind ISipCall: the SIP dialog (identity, CSeqs, route set, peer addresses, the
// last digest challenge), its state with connect time and duration, and the media stream that
// carries its audio (media/MediaStream.h). The dialog data is written by the engine and read
// by the request builders; the media operations of ISipCall pass through to the stream.
//
// Threads and locks: the engine changes dialog data and state on its event loop; the host's
// thread reads them (and sets a few) at any time. Each field is read and written whole, under
// a leaf lock of its own or as an atomic, so a reader sees a value that was written, never a
// torn one. Lock/Unlock is the host's: the engine never takes it. The stream's media threads
// take neither: what they observe reaches the call through IMediaStreamObserver, which only
// reads atomics and calls the sink.
//
// Why the builders record data on the call: a request and the answer to it are built at
// different times on different threads (the INVITE on the host's thread, the ACK, the digest
// retry or the BYE on the SIP thread), and each must repeat what the other carried (tags,
// Via lines, CSeq, the challenge). The call is the one place both can reach.
//
// Reports from the media threads (digits, silence, end of a sound) hand the sink a counted
// reference to the call, taken for that report. Whoever owns the call keeps a reference of
// its own until media has stopped, so that the last one is never released on a media thread
// (a call cannot stop its RTP thread from inside it).
class TCall : public ISipCall, public IMediaStreamObserver, public std::enable_shared_from_this<TCall> {
public:
    // An empty CallId makes the call draw its own (outgoing calls). Raises the socket errors
    // ("bind failed", ...) when the RTP port cannot be opened. Clock gives the creation,
    // connect and end times (the engine hands down its own).
    TCall(const std::shared_ptr<ISipAccount>& account, const std::shared_ptr<ISipEventHandler>& eventHandler,
          const std::string& callId, TMediaStream::TOptions mediaOptions = {}, TClock clock = &Now);
    ~TCall() override;

    int GetDuration() override;
    std::string GetReceivedDtmf() override { return FMedia->GetReceivedDtmf(); }
    void SetReceivedDtmf(const std::string& value) override { FMedia->SetReceivedDtmf(value); }
    TWaitableEvent& GetRingbackEvent() override { return FRingbackEvent; }
    TWaitableEvent& GetSilenceEvent() override { return FMedia->GetSilenceEvent(); }
    TWaitableEvent& GetDtmfEvent() override { return FMedia->GetDtmfEvent(); }
    TWaitableEvent& GetAnsweredEvent() override { return FAnsweredEvent; }
    TWaitableEvent& GetEndedEvent() override { return FEndedEvent; }
    TWaitableEvent& GetWavStoppedEvent() override { return FMedia->GetWavStoppedEvent(); }
    void SendAudioFrame(int16_t* frame) override { FMedia->SendAudioFrame(frame); }
    std::shared_ptr<ISipSpeaker> GetSpeaker() override { return FMedia->GetSpeaker(); }
    void SetSpeaker(const std::shared_ptr<ISipSpeaker>& value) override { FMedia->SetSpeaker(value); }
    std::shared_ptr<ISipMicrophone> GetMicrophone() override { return FMedia->GetMicrophone(); }
    void SetMicrophone(const std::shared_ptr<ISipMicrophone>& value) override { FMedia->SetMicrophone(value); }
    // The outcome is written on the engine's loop and read on the host's thread.
    std::string GetFailureCode() override
    {
        TLockGuard<TMutex> guard(FFieldLock);
        return FFailureCode;
    }
    void SetFailureCode(const std::string& value) override
    {
        TLockGuard<TMutex> guard(FFieldLock);
        FFailureCode = value;
        FFailureReason.clear();
    }
    std::string GetFailureReason() override
    {
        TLockGuard<TMutex> guard(FFieldLock);
        return FFailureReason;
    }
    void SetFailureReason(const std::string& value) override
    {
        TLockGuard<TMutex> guard(FFieldLock);
        FFailureReason = value;
    }
    int GetLastStatus() override
    {
        TLockGuard<TMutex> guard(FFieldLock);
        return FLastStatus;
    }
    void SetLastStatus(int value) override
    {
        TLockGuard<TMutex> guard(FFieldLock);
        FLastStatus = value;
    }
    int GetUserData2() override { return FUserData2; }
    void SetUserData2(int value) override { FUserData2 = value; }
    int GetUserData1() override { return FUserData1; }
    void SetUserData1(int value) override { FUserData1 = value; }
    std::string GetTransferTarget() override { return Read(FTransferTarget); }
    void SetTransferTarget(const std::string& value) override { Write(FTransferTarget, value); }
    void DispatchReceivedAudio(int16_t* frame) override { FMedia->DispatchReceivedAudio(frame); }
    void ReportDtmf(char digit) override { FMedia->ReportDtmf(digit); }
    void ReportSilence() override;
    void SetConference(const std::shared_ptr<ISipConference>& value) override { FMedia->SetConference(value); }
    void SetRecorder(const std::shared_ptr<ISipRecorder>& value) override { FMedia->SetRecorder(value); }
    std::shared_ptr<ISipRecorder> GetRecorder() override { return FMedia->GetRecorder(); }
    int GetRouteCount() override;
    int GetRemoteCSeq() override { return FRemoteCSeq; }
    void SetRemoteCSeq(int value) override { FRemoteCSeq = value; }
    int GetLocalCSeq() override { return FLocalCSeq; }
    void SetLocalCSeq(int value) override { FLocalCSeq = value; }
    std::string GetRemoteContact() override { return Read(FRemoteContact); }
    void SetRemoteContact(const std::string& value) override { Write(FRemoteContact, value); }
    std::string GetRemoteNumber() override { return Read(FRemoteNumber); }
    void SetRemoteNumber(const std::string& value) override { Write(FRemoteNumber, value); }
    std::string GetAuthorization() override { return Read(FAuthorization); }
    void SetAuthorization(const std::string& value) override { Write(FAuthorization, value); }
    std::string GetRouteLine() override;
    void SetRouteSet(const TSipMessage& message) override;
    std::string GetFromHeader() override { return Read(FFromHeader); }
    void SetFromHeader(const std::string& value) override { Write(FFromHeader, value); }
    std::string GetToHeader() override { return Read(FToHeader); }
    void SetToHeader(const std::string& value) override { Write(FToHeader, value); }
    int GetSilenceTimeout() override { return FMedia->GetSilenceTimeout(); }
    void SetSilenceTimeout(int value) override { FMedia->SetSilenceTimeout(value); }
    int GetSilenceThreshold() override { return FMedia->GetSilenceThreshold(); }
    void SetSilenceThreshold(int value) override { FMedia->SetSilenceThreshold(value); }
    uint32_t GetLastSoundTime() override { return FMedia->GetLastSoundTime(); }
    void SetLastSoundTime(uint32_t value) override { FMedia->SetLastSoundTime(value); }
    std::string GetTargetPort() override { return Read(FTargetPort); }
    void SetTargetPort(const std::string& value) override { Write(FTargetPort, value); }
    std::string GetMediaDirection() override { return Read(FMediaDirection); }
    void SetMediaDirection(const std::string& value) override { Write(FMediaDirection, value); }
    std::string GetAnswerDirection() override
    {
        TLockGuard<TMutex> guard(FFieldLock);
        return FAnswerDirection;
    }
    void SetAnswerDirection(const std::string& value) override
    {
        TLockGuard<TMutex> guard(FFieldLock);
        FAnswerDirection = value;
    }
    // The peer holds the call when our answer says we must not send: it offered "sendonly"
    // or "inactive" (or the unspecified address). A "recvonly" offer wants our audio.
    bool GetHeldByPeer() override
    {
        const std::string direction = GetAnswerDirection();
        return direction == "recvonly" || direction == "inactive";
    }
    void SetPeerPayloadTypes(int speex, int events) override { FMedia->SetPeerPayloadTypes(speex, events); }
    int GetSpeexPayloadType() override { return FMedia->GetSpeexWireType(); }
    int GetEventPayloadType() override { return FMedia->GetEventWireType(); }
    std::string GetTargetHost() override { return Read(FTargetHost); }
    void SetTargetHost(const std::string& value) override { Write(FTargetHost, value); }
    std::shared_ptr<IWavFile> GetWavSource() override { return FMedia->GetWavSource(); }
    void SetWavSource(const std::shared_ptr<IWavFile>& value) override { FMedia->SetWavSource(value); }
    void QueueDtmf(const std::string& digits) override { FMedia->QueueDtmf(digits); }
    int GetSdpVersion() override { return FSdpVersion; }
    void SetSdpVersion(int value) override { FSdpVersion = value; }
    int GetSdpSessionId() override { return FSdpSessionId; }
    void SetSdpSessionId(int value) override { FSdpSessionId = value; }
    bool GetInTelephoneEvent() override { return FMedia->GetInTelephoneEvent(); }
    void SetInTelephoneEvent(bool value) override { FMedia->SetInTelephoneEvent(value); }
    TDateTime GetCreationTime() override { return FCreated; }
    std::shared_ptr<IAudioCodec> GetCodec() override { return FMedia->GetCodec(); }
    void SetCodec(const std::shared_ptr<IAudioCodec>& value) override { FMedia->SetCodec(value); }
    bool GetMediaActive() override { return FMedia->GetActive(); }
    TCallSdes& GetSdes() override { return FSdes; }
    void SetSrtp(std::unique_ptr<TSrtpSession> session, bool keepSending = false, bool keepReceiving = false) override
    {
        FMedia->SetSrtp(std::move(session), keepSending, keepReceiving);
    }
    bool GetMediaEncrypted() override { return FMedia->GetSrtpActive(); }
    TSipTransport GetTransport() override { return FTransport; }
    void SetTransport(TSipTransport value) override { FTransport = value; }
    int GetConnection() override { return FConnection; }
    void SetConnection(int value) override { FConnection = value; }
    void SetMediaActive(bool value) override;
    std::string GetRecordRouteLines() override;
    std::string GetRouteLines() override;
    bool GetIncoming() override { return FIncoming; }
    void SetIncoming(bool value) override { FIncoming = value; }
    // The host's own lock: the engine never takes it, so that a host thread that holds it
    // may still call the engine and wait for it.
    void Lock() override TALVO_ACQUIRE(FHostLock) { FHostLock.lock(); }
    void Unlock() override TALVO_RELEASE(FHostLock) { FHostLock.unlock(); }
    std::string GetBranch() override { return Read(FBranch); }
    std::string GetViaHeaders() override { return Read(FViaHeaders); }
    void SetViaHeaders(const std::string& value) override { Write(FViaHeaders, value); }
    std::string GetResponseHost() override { return Read(FResponseHost); }
    void SetResponseHost(const std::string& value) override { Write(FResponseHost, value); }
    std::string GetResponsePort() override { return Read(FResponsePort); }
    void SetResponsePort(const std::string& value) override { Write(FResponsePort, value); }
    std::string GetAuthStatus() override { return Read(FAuthStatus); }
    void SetAuthStatus(const std::string& value) override { Write(FAuthStatus, value); }
    int GetLocalRtpPort() override { return FMedia->GetLocalRtpPort(); }
    void SetLocalRtpPort(int value) override { FMedia->SetLocalRtpPort(value); }
    int GetRemoteRtpPort() override { return FMedia->GetRemoteRtpPort(); }
    void SetRemoteRtpPort(int value) override { FMedia->SetRemoteRtpPort(value); }
    std::string GetRemoteRtpAddress() override { return FMedia->GetRemoteRtpAddress(); }
    void SetRemoteRtpAddress(const std::string& value) override { FMedia->SetRemoteRtpAddress(value); }
    bool GetRtcpMux() override { return FMedia->GetRtcpMux(); }
    void SetRtcpMux(bool value) override { FMedia->SetRtcpMux(value); }
    std::string GetCallId() override { return Read(FCallId); }
    std::string GetLocalTag() override { return Read(FLocalTag); }
    void SetLocalTag(const std::string& value) override { Write(FLocalTag, value); }
    std::string GetRemoteTag() override { return Read(FRemoteTag); }
    void SetRemoteTag(const std::string& value) override { Write(FRemoteTag, value); }
    void SetCallId(const std::string& value) override { Write(FCallId, value); }
    void SetBranch(const std::string& value) override { Write(FBranch, value); }
    bool GetOnHold() override { return FMedia->GetOnHold(); }
    void SetOnHold(bool value) override { FMedia->SetOnHold(value); }
    TCallState GetState() override { return FState; }
    void SetState(TCallState value) override;
    bool GetEnded() override { return FEnded; }
    std::string GetRemoteUri() override { return Read(FRemoteUri); }
    void SetRemoteUri(const std::string& value) override { Write(FRemoteUri, value); }
    std::string GetLocalUri() override { return Read(FLocalUri); }
    void SetLocalUri(const std::string& value) override { Write(FLocalUri, value); }
    std::string GetCalledHost() override { return Read(FCalledHost); }
    void SetCalledHost(const std::string& value) override { Write(FCalledHost, value); }
    bool GetSpeakerEnabled() override { return FMedia->GetSpeakerEnabled(); }
    void SetSpeakerEnabled(bool value) override { FMedia->SetSpeakerEnabled(value); }
    int GetSpeakerDevice() override { return FMedia->GetSpeakerDevice(); }
    void SetSpeakerDevice(int value) override { FMedia->SetSpeakerDevice(value); }
    int GetMicrophoneDevice() override { return FMedia->GetMicrophoneDevice(); }
    void SetMicrophoneDevice(int value) override { FMedia->SetMicrophoneDevice(value); }
    bool GetMicrophoneEnabled() override { return FMedia->GetMicrophoneEnabled(); }
    void SetMicrophoneEnabled(bool value) override { FMedia->SetMicrophoneEnabled(value); }
    std::shared_ptr<ISipAccount> GetAccount() override { return Read(FAccount); }
    void SetAccount(const std::shared_ptr<ISipAccount>& value) override { Write(FAccount, value); }
    std::string GetAuthQop() override { return Read(FAuthQop); }
    void SetAuthQop(const std::string& value) override { Write(FAuthQop, value); }
    std::string GetAuthOpaque() override { return Read(FAuthOpaque); }
    void SetAuthOpaque(const std::string& value) override { Write(FAuthOpaque, value); }
    std::string GetAuthNonce() override { return Read(FAuthNonce); }
    void SetAuthNonce(const std::string& value) override { Write(FAuthNonce, value); }
    std::string GetAuthCnonce() override { return Read(FAuthCnonce); }
    void SetAuthCnonce(const std::string& value) override { Write(FAuthCnonce, value); }
    int GetAuthNonceCount() override { return FAuthNonceCount; }
    void SetAuthNonceCount(int value) override { FAuthNonceCount = value; }
    std::string GetAuthParam() override { return Read(FAuthParam); }
    void SetAuthParam(const std::string& value) override { Write(FAuthParam, value); }
    std::string GetAuthRealm() override { return Read(FAuthRealm); }
    void PlayWav(const std::shared_ptr<IWavFile>& source) override { FMedia->PlayWav(source); }
    void SetAuthRealm(const std::string& value) override { Write(FAuthRealm, value); }
    std::shared_ptr<IMediaStream> GetMediaStream() override { return FMedia; }

    // The call's media stream, for in-process drivers and tests (RTP fed without a network,
    // the packet the next tick will send).
    TMediaStream& Media() { return *FMedia; }

    // IMediaStreamObserver: what the stream saw, reported to the sink.
    void StreamDtmf(char digit) override;
    void StreamSilence() override;
    void StreamWavStopped() override;

private:
    // FFieldLock guards every field that is not atomic, each access on its own: the engine's
    // loop writes them, the host's thread reads them at any time. A leaf: nothing else is
    // taken or called while it is held. It is declared first so the fields below can name it.
    TMutex FFieldLock;
    TRecursiveMutex FHostLock;
    template <typename T>
    T Read(const T& field)
    {
        TLockGuard<TMutex> guard(FFieldLock);
        return field;
    }
    template <typename T>
    void Write(T& field, const T& value)
    {
        TLockGuard<TMutex> guard(FFieldLock);
        field = value;
    }

    // Identity and dialog.
    std::string FCallId;
    std::string FLocalTag;
    std::string FRemoteTag;
    std::string FBranch;
    std::atomic<int> FLocalCSeq{0};
    std::atomic<int> FRemoteCSeq{0};
    std::string FLocalUri;
    std::string FRemoteUri;
    std::string FRemoteNumber;
    std::string FCalledHost;
    std::string FRemoteContact;
    std::string FFromHeader;
    std::string FToHeader;
    std::string FViaHeaders;
    std::vector<std::string> FRouteSet TALVO_GUARDED_BY(FFieldLock); // Record-Route values, last first
    std::atomic<bool> FIncoming{false};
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
    std::string FAuthCnonce;
    std::atomic<int> FAuthNonceCount{0};
    std::string FAuthParam;
    std::string FAuthorization;

    // Outcome and timing.
    std::atomic<TCallState> FState{TCallState::csIdle};
    std::atomic<bool> FEnded{false}; // set by the first SetState(csIdle)
    int FLastStatus TALVO_GUARDED_BY(FFieldLock) = 0;
    std::string FFailureCode TALVO_GUARDED_BY(FFieldLock);
    std::string FFailureReason TALVO_GUARDED_BY(FFieldLock);
    std::string FTransferTarget;
    const TClock FClock;
    TDateTime FCreated;
    TDateTime FConnectTime TALVO_GUARDED_BY(FFieldLock){}; // zero: never established
    int FDuration TALVO_GUARDED_BY(FFieldLock) = 0;
    std::atomic<int> FUserData1{0};
    std::atomic<int> FUserData2{0};

    // Session description.
    std::atomic<int> FSdpSessionId;
    std::atomic<int> FSdpVersion{0};
    std::string FMediaDirection = "sendrecv";
    std::string FAnswerDirection TALVO_GUARDED_BY(FFieldLock) = "sendrecv"; // read by the host's thread
    TCallSdes FSdes; // the call's keys: only the signalling thread builds or takes a session description

    std::shared_ptr<ISipEventHandler> FEventHandler;

    TWaitableEvent FRingbackEvent;
    TWaitableEvent FAnsweredEvent;
    TWaitableEvent FEndedEvent;

    // Shared with the microphone that drives it, which may hold it a little longer than the
    // call; it reports to the call only while media runs, and the call stops media before it
    // goes.
    std::shared_ptr<TMediaStream> FMedia;
    std::atomic<TSipTransport> FTransport{TSipTransport::Udp};
    std::atomic<int> FConnection{0};
};

} // namespace talvo
