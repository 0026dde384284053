#pragma once
#include "sip/ISipAccount.h"
#include "sip/ISipCall.h"
#include "sip/ISipEventHandler.h"
#include <memory>
#include <string>
#include <vector>

namespace talvo {

// The SIP user agent as the client component sees it: one socket, the accounts, the calls and
// one event sink. The engine does its work on a signalling thread of its own: an operation
// called from another thread is handed to it and waits for it; one called from an event
// handler (which runs on that thread) is done at once. Errors are ESipError ("not active",
// "Already active", "bind failed").
class ISipEngine {
public:
    virtual ~ISipEngine() = default;

    virtual ISipEventHandlerPtr GetEventHandler() = 0;
    virtual void SetEventHandler(const ISipEventHandlerPtr& handler) = 0;
    // Keeps, in the given order, the payload types that have a registered codec.
    virtual void SetCodecs(const std::vector<int>& payloadTypes) = 0;
    // The engine-wide CSeq counter; the first value is 1.
    virtual int NextCSeq() = 0;
    virtual void SendInfoDtmf(const ISipCallPtr& call, const std::string& digit) = 0;
    virtual int GetSilenceThreshold() = 0;
    virtual void SetSilenceThreshold(int value) = 0;
    virtual int GetSilenceTimeout() = 0;
    virtual void SetSilenceTimeout(int value) = 0;
    virtual int GetCodecCount() = 0;
    virtual int GetCodec(int index) = 0;
    // Hangs up a call whose media still runs, stops its media and forgets it.
    virtual void RemoveCall(const ISipCallPtr& call) = 0;
    // The payload types in preference order joined by single blanks ("0 8 3 110").
    virtual std::string GetCodecList() = 0;
    virtual void PlayWavFile(const ISipCallPtr& call, const std::string& fileName) = 0;
    virtual void SpeakText(const ISipCallPtr& call, const std::string& text, int voice) = 0;
    virtual void QueueDtmf(const ISipCallPtr& call, const std::string& digits) = 0;
    virtual void SendRegister(const ISipAccountPtr& account) = 0;
    // Registers the account, asking its STUN server for the public address first when it has one.
    virtual void Register(const ISipAccountPtr& account) = 0;
    virtual void Unregister(const ISipAccountPtr& account) = 0;
    virtual void AnswerCall(const ISipCallPtr& call) = 0;
    virtual void RejectCall(const ISipCallPtr& call) = 0;
    virtual void HangUp(const ISipCallPtr& call) = 0;
    virtual void HoldCall(const ISipCallPtr& call) = 0;
    virtual void ResumeCall(const ISipCallPtr& call) = 0;
    // Target is a user name at the call's account domain.
    virtual void TransferCall(const ISipCallPtr& call, const std::string& target) = 0;
    // Whether a transfer the far end asks for (REFER) is followed: answered 202, the new call
    // placed and its progress reported back. When not, it is declined with 603. Followed by
    // default.
    virtual bool GetAcceptTransfers() = 0;
    virtual void SetAcceptTransfers(bool value) = 0;
    virtual int GetLocalPort() = 0;
    // Takes effect at the next activation.
    virtual void SetLocalPort(int value) = 0;
    virtual bool GetActive() = 0;
    virtual void SetActive(bool value) = 0;
    // Server is "domain" or "domain:port" (5060 by default). Sends nothing.
    virtual ISipAccountPtr AddAccount(const std::string& stun, const std::string& server, const std::string& user,
                                      const std::string& password, const std::string& proxy) = 0;
    // Number is a user name at the account's domain, or a whole "user@host".
    virtual ISipCallPtr MakeCall(const ISipAccountPtr& account, const std::string& number, int inDevice,
                                 int outDevice) = 0;
    // One datagram through the SIP socket; nothing without a socket.
    virtual void SendData(const void* data, int len, const std::string& host, int port) = 0;
    // The account whose Call-ID, or STUN transaction id, is Key.
    virtual ISipAccountPtr FindAccount(const std::string& key) = 0;
    virtual void SendMessage(const ISipAccountPtr& account, const std::string& to, const std::string& text) = 0;
    // Registration retries, refresh and time-outs, and the set-up limit of calls; for a host
    // that wants them, to be called periodically.
    virtual void CheckTimers() = 0;
};

using ISipEnginePtr = std::shared_ptr<ISipEngine>;

// A new, inactive engine that will bind LocalPort (0: any free port) when activated.
ISipEnginePtr CreateSipEngine(int localPort);

} // namespace talvo
