/*
 * Keeps the record of one SIP call and hands it out through ISipCall. The engine stores what it
 * learns from messages, such as tags, sequence numbers, peer addresses and digest challenges, and
 * the request builders read it back for the next message; the media objects hang on the same
 * record. The accessors written in place copy one member and take no lock themselves, so reads or
 * writes that must fit together belong between one Lock and its matching Unlock. Waiting is done
 * on event members, which live inside the call and are handed out by reference.
 */
#pragma once
#include "media/WaitableEvent.h"
#include "sip/ISipCall.h"
#include "sip/ISipEventHandler.h"
#include "sip/UdpSocket.h"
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
class TCall : public ISipCall, public std::enable_shared_from_this<TCall> {
public:
    // An empty CallId makes the call draw its own (outgoing calls). Raises the socket errors
    // ("bind failed", ...) when the RTP port cannot be opened.
    TCall(const std::shared_ptr<ISipAccount>& account, const std::shared_ptr<ISipEventHandler>& eventHandler,
          const std::string& callId);
    // Members are destroyed in reverse order of declaration: the locks and events go first, the
    // media objects after them. Whatever still uses a lock or an event must therefore have ended
    // before the destructor's body returns.
    ~TCall() override;

    int GetDuration() override;
    std::string GetReceivedDtmf() override;
    void SetReceivedDtmf(const std::string& value) override;
    // The event getters return references to members, so a waiter must keep its own shared_ptr to
    // the call for as long as it waits; otherwise the event could be destroyed under it.
    TWaitableEvent& GetRingbackEvent() override { return FRingbackEvent; }
    TWaitableEvent& GetSilenceEvent() override { return FSilenceEvent; }
    TWaitableEvent& GetDtmfEvent() override { return FDtmfEvent; }
    TWaitableEvent& GetAnsweredEvent() override { return FAnsweredEvent; }
    TWaitableEvent& GetEndedEvent() override { return FEndedEvent; }
    TWaitableEvent& GetWavStoppedEvent() override { return FWavStoppedEvent; }
    // The result shares ownership, so a thread that has fetched the speaker can finish with it
    // although SetSpeaker puts another in its place meanwhile. Fetch it once per piece of work,
    // since two calls may return different objects.
    std::shared_ptr<ISipSpeaker> GetSpeaker() override;
    void SetSpeaker(const std::shared_ptr<ISipSpeaker>& value) override;
    std::shared_ptr<ISipMicrophone> GetMicrophone() override;
    void SetMicrophone(const std::shared_ptr<ISipMicrophone>& value) override;
    std::string GetFailureCode() override { return FFailureCode; }
    void SetFailureCode(const std::string& value) override { FFailureCode = value; }
    int GetLastStatus() override { return FLastStatus; }
    void SetLastStatus(int value) override { FLastStatus = value; }
    int GetUserData2() override { return FUserData2; }
    void SetUserData2(int value) override { FUserData2 = value; }
    int GetUserData1() override { return FUserData1; }
    void SetUserData1(int value) override { FUserData1 = value; }
    std::string GetTransferTarget() override { return FTransferTarget; }
    void SetTransferTarget(const std::string& value) override { FTransferTarget = value; }
    void SetConference(const std::shared_ptr<ISipConference>& value) override;
    void SetRecorder(const std::shared_ptr<ISipRecorder>& value) override;
    std::shared_ptr<ISipRecorder> GetRecorder() override;
    int GetRouteCount() override;
    int GetRemoteCSeq() override { return FRemoteCSeq; }
    void SetRemoteCSeq(int value) override { FRemoteCSeq = value; }
    // Get and Set are separate steps, so drawing the next number needs Lock around both. Two
    // threads that each read 4 would otherwise both send 5, while SIP wants a higher number for a
    // new request in the dialog (ACK and CANCEL repeat the INVITE's).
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
    // The value is unsigned, so a uint32_t difference stays right across one wrap of the counter:
    // 5 - 4294967290 gives 11. Compare differences, not the times themselves.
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
    // This is not the same as RtpSocketOpen: a new call already has its socket bound while this
    // flag is still false.
    bool GetMediaActive() override { return FMediaActive; }
    void SetMediaActive(bool value) override;
    std::string GetRecordRouteLines() override;
    std::string GetRouteLines() override;
    bool GetIncoming() override { return FIncoming; }
    void SetIncoming(bool value) override { FIncoming = value; }
    // The lock is recursive, so a method that locks may be called with it held, but it takes as
    // many Unlocks as Locks, on the same thread, to let others in. Nothing unlocks by itself when
    // an exception passes between the two, so the caller has to see to that.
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
    // Read the port anew for each offer or answer: after media has stopped and started again the
    // socket may be bound to another one.
    int GetLocalRtpPort() override { return FLocalRtpPort; }
    void SetLocalRtpPort(int value) override { FLocalRtpPort = value; }
    int GetRemoteRtpPort() override { return FRemoteRtpPort; }
    void SetRemoteRtpPort(int value) override { FRemoteRtpPort = value; }
    // The address and GetRemoteRtpPort form one destination. Read or write both under a single
    // Lock, or audio could go to the new host at the old port.
    std::string GetRemoteRtpAddress() override { return FRemoteRtpAddress; }
    void SetRemoteRtpAddress(const std::string& value) override { FRemoteRtpAddress = value; }
    std::string GetCallId() override { return FCallId; }
    std::string GetLocalTag() override { return FLocalTag; }
    void SetLocalTag(const std::string& value) override { FLocalTag = value; }
    std::string GetRemoteTag() override { return FRemoteTag; }
    void SetRemoteTag(const std::string& value) override { FRemoteTag = value; }
    void SetCallId(const std::string& value) override { FCallId = value; }
    void SetBranch(const std::string& value) override { FBranch = value; }
    bool GetOnHold() override { return FOnHold; }
    void SetOnHold(bool value) override { FOnHold = value; }
    // A lone read needs no lock because the state is atomic, but it may be out of date at once.
    // Code that acts on the state, such as answering only while the call still rings, has to hold
    // Lock from the check to the end of the action.
    uint8_t GetState() override { return FState; }
    void SetState(uint8_t value) override;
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

private:
    void OpenRtpSocket();
    void CloseRtpSocket();

    // Identity and dialog.
    std::string FCallId;
    // In SIP the Call-ID and the two tags together name the dialog. An outgoing call cannot know
    // the remote tag until a response carries one, so FRemoteTag starts empty.
    std::string FLocalTag;
    std::string FRemoteTag;
    std::string FBranch;
    // SIP numbers the requests of each direction on their own, so the two counters are never
    // compared with each other.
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
    // Values that stand in the message as A, B, C are held as C, B, A. SIP has the caller send its
    // Route headers in this reversed order, while the called side uses the order of the message.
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
    // Realm, nonce, opaque and qop belong to one challenge and must be replaced together under
    // FLock. A digest worked out from a new nonce and an old realm would be refused.
    std::string FAuthRealm;
    std::string FAuthNonce;
    std::string FAuthOpaque;
    std::string FAuthQop;
    std::string FAuthParam;
    std::string FAuthorization;

    // Outcome and timing.
    std::atomic<uint8_t> FState{0};
    int FLastStatus = 0;
    std::string FFailureCode;
    std::string FTransferTarget;
    TDateTime FCreated;
    TDateTime FConnectTime{}; // zero: never established
    int FDuration = 0;
    int FUserData1 = 0;
    int FUserData2 = 0;

    // Session description.
    std::atomic<int> FSdpSessionId;
    // In SDP the session id stays the same while the version goes up by one with each changed
    // description. The atomic protects a single read or write only; raising the version through
    // GetSdpVersion and SetSdpVersion still needs FLock, or two changes could both turn 3 into 4.
    std::atomic<int> FSdpVersion{0};
    // The direction SDP assumes when a description names none.
    std::string FMediaDirection = "sendrecv";
    std::atomic<int> FLocalRtpPort{0};
    std::string FRemoteRtpAddress;
    int FRemoteRtpPort = 0;
    std::atomic<bool> FOnHold{false};

    // Media objects and settings.
    std::shared_ptr<IAudioCodec> FCodec;
    // Owned by the call alone, unlike the shared references around it. Replacing or resetting it
    // destroys the socket at once, so a raw pointer taken from it must not be used after
    // FSocketLock is released.
    std::unique_ptr<TUdpSocket> FRtpSocket;
    std::shared_ptr<ISipMicrophone> FMicrophone;
    std::shared_ptr<ISipSpeaker> FSpeaker;
    std::shared_ptr<ISipConference> FConference;
    std::shared_ptr<ISipRecorder> FRecorder;
    std::shared_ptr<IWavFile> FWavSource;
    std::atomic<bool> FMediaActive{false};
    int FMicrophoneDevice = -1;
    int FSpeakerDevice = -1;
    // Both directions start switched on, and the atomics let media threads test them for every
    // frame without a lock.
    std::atomic<bool> FMicrophoneEnabled{true};
    std::atomic<bool> FSpeakerEnabled{true};
    // A strong reference: the handler lives at least as long as the call holds it. A handler that
    // in turn holds the call by shared_ptr keeps both alive until one side lets go.
    std::shared_ptr<ISipEventHandler> FEventHandler;

    // DTMF.
    std::string FDtmfQueue;
    bool FInEvent = false;
    std::string FReceivedDtmf;

    // Silence.
    int FSilenceThreshold = 0;
    int FSilenceTimeout = 0;
    uint32_t FLastSoundTime = 0;

    TWaitableEvent FRingbackEvent;
    TWaitableEvent FSilenceEvent;
    TWaitableEvent FDtmfEvent;
    TWaitableEvent FAnsweredEvent;
    TWaitableEvent FEndedEvent;
    TWaitableEvent FWavStoppedEvent;

    // Guards dialog data and state. It is recursive because callers can hold it through Lock while
    // they call further methods of the call.
    std::recursive_mutex FLock;
    std::recursive_mutex FConferenceLock;
    std::recursive_mutex FRecorderLock;
    std::recursive_mutex FSocketLock;
    std::recursive_mutex FWavLock;
    std::recursive_mutex FSpeakerLock;
    std::recursive_mutex FMicrophoneLock;
    std::recursive_mutex FDtmfLock;
    // A plain mutex, unlike the recursive ones above: a thread that holds it must not lock it
    // again. Coding runs outside it, on a shared_ptr copy that keeps a replaced codec alive until
    // its user is done.
    std::mutex FCodecLock; // held only for the exchange of FCodec
};

} // namespace talvo
