#pragma once
#include "base/Clock.h"
#include "sip/CallState.h"
#include "sip/TransportKind.h"
#include <cstdint>
#include <memory>
#include <string>

namespace talvo {

class ISipAccount;
class ISipSpeaker;
class ISipMicrophone;
class ISipConference;
class ISipRecorder;
class IWavFile;
class IAudioCodec;
class TSipMessage;
class TWaitableEvent;
class IMediaStream;
class TSrtpSession;
struct TCallSdes;

// One call: a SIP dialog and the audio that flows in it. Mostly a store that the engine
// fills and the request builders read. Its state is a TCallState.
//
// Threads: the engine changes dialog data on its signalling thread, and any thread may read
// it: each field is read and written whole (see TCall). Lock() is the host's, for keeping its
// own threads apart; the engine never takes it. Media references are read and replaced under
// locks of their own.
class ISipCall {
public:
    virtual ~ISipCall() = default;

    virtual int GetDuration() = 0;
    virtual std::string GetReceivedDtmf() = 0;
    virtual void SetReceivedDtmf(const std::string& value) = 0;
    virtual TWaitableEvent& GetRingbackEvent() = 0;
    virtual TWaitableEvent& GetSilenceEvent() = 0;
    virtual TWaitableEvent& GetDtmfEvent() = 0;
    virtual TWaitableEvent& GetAnsweredEvent() = 0;
    virtual TWaitableEvent& GetEndedEvent() = 0;
    virtual TWaitableEvent& GetWavStoppedEvent() = 0;
    // The 20 ms send tick, called by the call's microphone from its capture thread with one
    // captured frame of 160 samples. The call may replace the frame's content in place (a
    // sound played into the call, the mute frame, a conference mix) before encoding it.
    virtual void SendAudioFrame(int16_t* frame) = 0;
    virtual std::shared_ptr<ISipSpeaker> GetSpeaker() = 0;
    virtual void SetSpeaker(const std::shared_ptr<ISipSpeaker>& value) = 0;
    virtual std::shared_ptr<ISipMicrophone> GetMicrophone() = 0;
    virtual void SetMicrophone(const std::shared_ptr<ISipMicrophone>& value) = 0;
    virtual std::string GetFailureCode() = 0;
    // Setting the code clears the reason.
    virtual void SetFailureCode(const std::string& value) = 0;
    // The reason phrase that went with the failure code ("Not Found", "Request Timeout"),
    // as the network gave it; empty when the call did not fail or no phrase came.
    virtual std::string GetFailureReason() = 0;
    virtual void SetFailureReason(const std::string& value) = 0;
    virtual int GetLastStatus() = 0;
    virtual void SetLastStatus(int value) = 0;
    virtual int GetUserData2() = 0;
    virtual void SetUserData2(int value) = 0;
    virtual int GetUserData1() = 0;
    virtual void SetUserData1(int value) = 0;
    virtual std::string GetTransferTarget() = 0;
    virtual void SetTransferTarget(const std::string& value) = 0;
    // Hands one decoded received frame of 160 samples to the conference (which may replace
    // it by its mix) and then to the recorder. Called on the RTP receive thread.
    virtual void DispatchReceivedAudio(int16_t* frame) = 0;
    // A received digit. Reports closer than 120 ms to the previous one are swallowed, and each
    // one, reported or not, starts that window anew. '\0' reports nothing but moves the window.
    virtual void ReportDtmf(char digit) = 0;
    // Reports silence on the received audio to the event sink and pulses the silence event.
    virtual void ReportSilence() = 0;
    virtual void SetConference(const std::shared_ptr<ISipConference>& value) = 0;
    virtual void SetRecorder(const std::shared_ptr<ISipRecorder>& value) = 0;
    virtual std::shared_ptr<ISipRecorder> GetRecorder() = 0;
    virtual int GetRouteCount() = 0;
    virtual int GetRemoteCSeq() = 0;
    virtual void SetRemoteCSeq(int value) = 0;
    virtual int GetLocalCSeq() = 0;
    virtual void SetLocalCSeq(int value) = 0;
    virtual std::string GetRemoteContact() = 0;
    virtual void SetRemoteContact(const std::string& value) = 0;
    virtual std::string GetRemoteNumber() = 0;
    virtual void SetRemoteNumber(const std::string& value) = 0;
    virtual std::string GetAuthorization() = 0;
    virtual void SetAuthorization(const std::string& value) = 0;
    virtual std::string GetRouteLine() = 0;
    virtual void SetRouteSet(const TSipMessage& message) = 0;
    virtual std::string GetFromHeader() = 0;
    virtual void SetFromHeader(const std::string& value) = 0;
    virtual std::string GetToHeader() = 0;
    virtual void SetToHeader(const std::string& value) = 0;
    virtual int GetSilenceTimeout() = 0;
    virtual void SetSilenceTimeout(int value) = 0;
    virtual int GetSilenceThreshold() = 0;
    virtual void SetSilenceThreshold(int value) = 0;
    virtual uint32_t GetLastSoundTime() = 0;
    virtual void SetLastSoundTime(uint32_t value) = 0;
    virtual std::string GetTargetPort() = 0;
    virtual void SetTargetPort(const std::string& value) = 0;
    virtual std::string GetMediaDirection() = 0;
    virtual void SetMediaDirection(const std::string& value) = 0;
    // The direction our SDP answers with: "sendrecv", or "recvonly" / "inactive" while the far
    // end holds the call (its offer said "sendonly" / "inactive").
    virtual std::string GetAnswerDirection() = 0;
    virtual void SetAnswerDirection(const std::string& value) = 0;
    // True while the far end holds the call.
    virtual bool GetHeldByPeer() = 0;
    // The payload numbers the far end's SDP gave Speex and telephone events (110 and 101 until
    // it gives others); our answer and our packets use them.
    virtual void SetPeerPayloadTypes(int speex, int events) = 0;
    virtual int GetSpeexPayloadType() = 0;
    virtual int GetEventPayloadType() = 0;
    virtual std::string GetTargetHost() = 0;
    virtual void SetTargetHost(const std::string& value) = 0;
    virtual std::shared_ptr<IWavFile> GetWavSource() = 0;
    virtual void SetWavSource(const std::shared_ptr<IWavFile>& value) = 0;
    virtual void QueueDtmf(const std::string& digits) = 0;
    virtual int GetSdpVersion() = 0;
    virtual void SetSdpVersion(int value) = 0;
    virtual int GetSdpSessionId() = 0;
    virtual void SetSdpSessionId(int value) = 0;
    virtual bool GetInTelephoneEvent() = 0;
    virtual void SetInTelephoneEvent(bool value) = 0;
    virtual TDateTime GetCreationTime() = 0;
    virtual std::shared_ptr<IAudioCodec> GetCodec() = 0;
    virtual void SetCodec(const std::shared_ptr<IAudioCodec>& value) = 0;
    virtual bool GetMediaActive() = 0;
    virtual void SetMediaActive(bool value) = 0;
    virtual std::string GetRecordRouteLines() = 0;
    virtual std::string GetRouteLines() = 0;
    virtual bool GetIncoming() = 0;
    virtual void SetIncoming(bool value) = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual std::string GetBranch() = 0;
    virtual std::string GetViaHeaders() = 0;
    virtual void SetViaHeaders(const std::string& value) = 0;
    virtual std::string GetResponseHost() = 0;
    virtual void SetResponseHost(const std::string& value) = 0;
    virtual std::string GetResponsePort() = 0;
    virtual void SetResponsePort(const std::string& value) = 0;
    virtual std::string GetAuthStatus() = 0;
    virtual void SetAuthStatus(const std::string& value) = 0;
    virtual int GetLocalRtpPort() = 0;
    virtual void SetLocalRtpPort(int value) = 0;
    virtual int GetRemoteRtpPort() = 0;
    virtual void SetRemoteRtpPort(int value) = 0;
    virtual std::string GetRemoteRtpAddress() = 0;
    virtual void SetRemoteRtpAddress(const std::string& value) = 0;
    // The peer's SDP asked for RTCP on the RTP port (a=rtcp-mux): our answer says so too, and
    // the reports go both ways on the RTP port.
    virtual bool GetRtcpMux() { return false; }
    virtual void SetRtcpMux(bool) {}
    virtual std::string GetCallId() = 0;
    virtual std::string GetLocalTag() = 0;
    virtual void SetLocalTag(const std::string& value) = 0;
    virtual std::string GetRemoteTag() = 0;
    virtual void SetRemoteTag(const std::string& value) = 0;
    virtual void SetCallId(const std::string& value) = 0;
    virtual void SetBranch(const std::string& value) = 0;
    virtual bool GetOnHold() = 0;
    virtual void SetOnHold(bool value) = 0;
    virtual TCallState GetState() = 0;
    virtual void SetState(TCallState value) = 0;
    // True once the call has ended (set to idle), also when it was idle all along: a call
    // from a peer that was cancelled before the host heard of it is never offered.
    virtual bool GetEnded() = 0;
    virtual std::string GetRemoteUri() = 0;
    virtual void SetRemoteUri(const std::string& value) = 0;
    virtual std::string GetLocalUri() = 0;
    virtual void SetLocalUri(const std::string& value) = 0;
    virtual std::string GetCalledHost() = 0;
    virtual void SetCalledHost(const std::string& value) = 0;
    virtual bool GetSpeakerEnabled() = 0;
    virtual void SetSpeakerEnabled(bool value) = 0;
    virtual int GetSpeakerDevice() = 0;
    virtual void SetSpeakerDevice(int value) = 0;
    virtual int GetMicrophoneDevice() = 0;
    virtual void SetMicrophoneDevice(int value) = 0;
    virtual bool GetMicrophoneEnabled() = 0;
    virtual void SetMicrophoneEnabled(bool value) = 0;
    virtual std::shared_ptr<ISipAccount> GetAccount() = 0;
    virtual void SetAccount(const std::shared_ptr<ISipAccount>& value) = 0;
    virtual std::string GetAuthQop() = 0;
    virtual void SetAuthQop(const std::string& value) = 0;
    virtual std::string GetAuthOpaque() = 0;
    virtual void SetAuthOpaque(const std::string& value) = 0;
    virtual std::string GetAuthNonce() = 0;
    virtual void SetAuthNonce(const std::string& value) = 0;
    // Our client nonce for the call's last challenge, and how many requests its nonce counted.
    virtual std::string GetAuthCnonce() = 0;
    virtual void SetAuthCnonce(const std::string& value) = 0;
    virtual int GetAuthNonceCount() = 0;
    virtual void SetAuthNonceCount(int value) = 0;
    virtual std::string GetAuthParam() = 0;
    virtual void SetAuthParam(const std::string& value) = 0;
    virtual std::string GetAuthRealm() = 0;
    virtual void PlayWav(const std::shared_ptr<IWavFile>& source) = 0;
    virtual void SetAuthRealm(const std::string& value) = 0;

    // The call's audio: the stream its microphone drives (see media/MediaStream.h).
    virtual std::shared_ptr<IMediaStream> GetMediaStream() = 0;

    // SRTP. The keys the call's session descriptions carried (sip/CallSdes.h), under Lock();
    // the session its media runs with from now on (nullptr: plain RTP; a direction kept goes on
    // with the running session's state for it); and whether the media is encrypted now.
    virtual TCallSdes& GetSdes() = 0;
    virtual void SetSrtp(std::unique_ptr<TSrtpSession> session, bool keepSending = false,
                         bool keepReceiving = false) = 0;
    virtual bool GetMediaEncrypted() = 0;
    // What carries the call's signalling: its account's transport for a call we place, the
    // one its INVITE came by for a call we take (UDP until set).
    virtual TSipTransport GetTransport() = 0;
    virtual void SetTransport(TSipTransport value) = 0;
    // The stream connection a call we take came on, which its answers and our requests of its
    // dialog use while it lasts; 0 for none (UDP, or a call through the account's server,
    // whose connection the account keeps).
    virtual int GetConnection() = 0;
    virtual void SetConnection(int value) = 0;

    // BasicLockable, so that std::lock_guard<ISipCall> pairs every Lock with an Unlock.
    void lock() { Lock(); }
    void unlock() { Unlock(); }
};

using ISipCallPtr = std::shared_ptr<ISipCall>;

} // namespace talvo
