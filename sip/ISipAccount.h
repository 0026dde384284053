#pragma once
#include "base/Clock.h"
#include "sip/MediaEncryption.h"
#include "sip/RegistrationState.h"
#include "sip/TransportKind.h"
#include <cstdint>
#include <memory>
#include <string>

namespace talvo {

// One SIP identity registered with one registrar. Getters and setters are single reads and
// writes, safe from any thread; the engine changes the account on its own thread only.
// Lock()/Unlock() belong to the host (to read several fields as one): the engine never takes
// them, so a host may hold them while it calls the engine. Its registration state is a
// TRegistrationState.
class ISipAccount {
public:
    virtual ~ISipAccount() = default;

    virtual std::string GetContactUri() = 0;
    virtual int GetCSeq() = 0;
    virtual void SetCSeq(int value) = 0;
    virtual std::string GetDisplayName() = 0;
    virtual void SetDisplayName(const std::string& value) = 0;
    virtual std::string GetQuotedDisplayName() = 0;
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual TRegistrationState GetState() = 0;
    virtual void SetState(TRegistrationState value) = 0;
    virtual std::string GetDomain() = 0;
    virtual void SetDomain(const std::string& value) = 0;
    virtual std::string GetProxy() = 0;
    virtual void SetProxy(const std::string& value) = 0;
    virtual std::string GetStunServer() = 0;
    virtual void SetStunServer(const std::string& value) = 0;
    virtual std::string GetUserName() = 0;
    virtual void SetUserName(const std::string& value) = 0;
    virtual std::string GetPassword() = 0;
    virtual void SetPassword(const std::string& value) = 0;
    virtual std::string GetStunAddress() = 0;
    virtual void SetStunAddress(const std::string& value) = 0;
    virtual std::string GetLocalIp() = 0;
    virtual void SetLocalIp(const std::string& value) = 0;
    virtual int GetLocalPort() = 0;
    virtual void SetLocalPort(int value) = 0;
    virtual std::string GetContactAddress() = 0;
    virtual void SetPublicAddress(const std::string& value) = 0;
    virtual std::string GetTag() = 0;
    virtual void SetTag(const std::string& value) = 0;
    virtual int GetPort() = 0;
    virtual void SetPort(int value) = 0;
    virtual std::string GetChallengeCode() = 0;
    virtual void SetChallengeCode(const std::string& value) = 0;
    virtual std::string GetRealm() = 0;
    virtual void SetRealm(const std::string& value) = 0;
    virtual std::string GetNonce() = 0;
    virtual void SetNonce(const std::string& value) = 0;
    virtual std::string GetOpaque() = 0;
    virtual void SetOpaque(const std::string& value) = 0;
    virtual std::string GetQop() = 0;
    virtual void SetQop(const std::string& value) = 0;
    // Our client nonce for the challenge above, and how many requests its nonce has counted.
    virtual std::string GetCnonce() = 0;
    virtual void SetCnonce(const std::string& value) = 0;
    virtual int GetNonceCount() = 0;
    virtual void SetNonceCount(int value) = 0;
    // The status line of the registrar's last answer to a REGISTER ("403 Forbidden"), empty
    // before any; a host tells a refused registration from an unanswered one by it.
    // True for an account without a server (a phone called directly): the messages of its
    // calls go straight to the peer instead of to the server address.
    virtual bool GetDirect() = 0;
    virtual void SetDirect(bool value) = 0;
    // True when requests that do not come from the account's server (its address) are
    // refused with 403: a desk phone that strangers on the network must not ring. Off by
    // default.
    virtual bool GetServerOnly() = 0;
    virtual void SetServerOnly(bool value) = 0;
    // SRTP for the account's calls (see TMediaEncryption); Default until set.
    virtual TMediaEncryption GetMediaEncryption() = 0;
    virtual void SetMediaEncryption(TMediaEncryption value) = 0;
    // How the account reaches its server (UDP until set).
    virtual TSipTransport GetTransport() = 0;
    virtual void SetTransport(TSipTransport value) = 0;
    // A PEM file of the authorities trusted for the server's TLS certificate in place of the
    // system's store (a company PBX with its own authority); empty: the system's store.
    virtual std::string GetCaFile() = 0;
    virtual void SetCaFile(const std::string& value) = 0;
    virtual std::string GetLastRegisterAnswer() = 0;
    virtual void SetLastRegisterAnswer(const std::string& value) = 0;
    virtual std::string GetPendingMessage() = 0;
    virtual void SetPendingMessage(const std::string& value) = 0;
    virtual void SetStateTime(TDateTime value) = 0;
    virtual TDateTime GetStateTime() = 0;
    virtual std::string GetBranch() = 0;
    virtual void SetBranch(const std::string& value) = 0;
    virtual std::string GetCallId() = 0;
    virtual void SetCallId(const std::string& value) = 0;
    virtual std::string GetServerAddress() = 0;
    virtual void SetServerAddress(const std::string& value) = 0;
    virtual int GetExpires() = 0;
    virtual void SetExpires(int value) = 0;

    // BasicLockable, so that std::lock_guard<ISipAccount> pairs every Lock with an Unlock.
    void lock() { Lock(); }
    void unlock() { Unlock(); }
};

using ISipAccountPtr = std::shared_ptr<ISipAccount>;

} // namespace talvo
