#pragma once
#include <atomic>
#include "sip/ISipAccount.h"
#include "base/Mutex.h"

namespace talvo {

// The account behind ISipAccount: settings, the identifiers of its REGISTER dialog, the last
// challenge and the registration state. The engine changes it on its event loop; each field is
// guarded on its own, so the host may read any of them from another thread. Lock/Unlock is the
// host's alone (to read several fields as one), and the engine never waits for it.
class TAccount : public ISipAccount {
public:
    // Resolves the server (the proxy when given, else the domain) and the local address
    // toward it. A name that does not resolve is kept as it is. Clock gives the first state
    // time (the engine hands down its own).
    TAccount(const std::string& stunServer, const std::string& domain, const std::string& userName,
             const std::string& password, const std::string& proxy, const TClock& clock = &Now);

    std::string GetContactUri() override;
    int GetCSeq() override { return FCSeq; }
    void SetCSeq(int value) override { FCSeq = value; }
    std::string GetDisplayName() override { return Read(FDisplayName); }
    void SetDisplayName(const std::string& value) override { Write(FDisplayName, value); }
    std::string GetQuotedDisplayName() override;
    void Lock() override TALVO_ACQUIRE(FHostLock) { FHostLock.lock(); }
    void Unlock() override TALVO_RELEASE(FHostLock) { FHostLock.unlock(); }
    TRegistrationState GetState() override { return FState; }
    void SetState(TRegistrationState value) override { FState = value; }
    std::string GetDomain() override { return Read(FDomain); }
    void SetDomain(const std::string& value) override { Write(FDomain, value); }
    std::string GetProxy() override { return Read(FProxy); }
    void SetProxy(const std::string& value) override { Write(FProxy, value); }
    std::string GetStunServer() override { return Read(FStunServer); }
    void SetStunServer(const std::string& value) override { Write(FStunServer, value); }
    std::string GetUserName() override { return Read(FUserName); }
    void SetUserName(const std::string& value) override { Write(FUserName, value); }
    std::string GetPassword() override { return Read(FPassword); }
    void SetPassword(const std::string& value) override { Write(FPassword, value); }
    std::string GetStunAddress() override { return Read(FStunAddress); }
    void SetStunAddress(const std::string& value) override { Write(FStunAddress, value); }
    std::string GetLocalIp() override { return Read(FLocalIp); }
    void SetLocalIp(const std::string& value) override { Write(FLocalIp, value); }
    int GetLocalPort() override { return FLocalPort; }
    void SetLocalPort(int value) override { FLocalPort = value; }
    std::string GetContactAddress() override
    {
        TLockGuard<TMutex> guard(FFieldLock);
        return FPublicAddress.empty() ? FLocalIp : FPublicAddress;
    }
    void SetPublicAddress(const std::string& value) override { Write(FPublicAddress, value); }
    std::string GetTag() override { return Read(FTag); }
    void SetTag(const std::string& value) override { Write(FTag, value); }
    int GetPort() override { return FPort; }
    void SetPort(int value) override { FPort = value; }
    std::string GetChallengeCode() override { return Read(FChallengeCode); }
    void SetChallengeCode(const std::string& value) override { Write(FChallengeCode, value); }
    std::string GetRealm() override { return Read(FRealm); }
    void SetRealm(const std::string& value) override { Write(FRealm, value); }
    std::string GetNonce() override { return Read(FNonce); }
    void SetNonce(const std::string& value) override { Write(FNonce, value); }
    std::string GetOpaque() override { return Read(FOpaque); }
    void SetOpaque(const std::string& value) override { Write(FOpaque, value); }
    std::string GetQop() override { return Read(FQop); }
    void SetQop(const std::string& value) override { Write(FQop, value); }
    std::string GetCnonce() override { return Read(FCnonce); }
    void SetCnonce(const std::string& value) override { Write(FCnonce, value); }
    int GetNonceCount() override { return FNonceCount; }
    void SetNonceCount(int value) override { FNonceCount = value; }
    bool GetDirect() override { return FDirect; }
    void SetDirect(bool value) override { FDirect = value; }
    bool GetServerOnly() override { return FServerOnly; }
    void SetServerOnly(bool value) override { FServerOnly = value; }
    TMediaEncryption GetMediaEncryption() override { return FMediaEncryption; }
    void SetMediaEncryption(TMediaEncryption value) override { FMediaEncryption = value; }
    TSipTransport GetTransport() override { return FTransport; }
    void SetTransport(TSipTransport value) override { FTransport = value; }
    std::string GetCaFile() override { return Read(FCaFile); }
    void SetCaFile(const std::string& value) override { Write(FCaFile, value); }
    std::string GetLastRegisterAnswer() override { return Read(FLastRegisterAnswer); }
    void SetLastRegisterAnswer(const std::string& value) override { Write(FLastRegisterAnswer, value); }
    std::string GetPendingMessage() override { return Read(FPendingMessage); }
    void SetPendingMessage(const std::string& value) override { Write(FPendingMessage, value); }
    void SetStateTime(TDateTime value) override { Write(FStateTime, value); }
    TDateTime GetStateTime() override { return Read(FStateTime); }
    std::string GetBranch() override { return Read(FBranch); }
    void SetBranch(const std::string& value) override { Write(FBranch, value); }
    std::string GetCallId() override { return Read(FCallId); }
    void SetCallId(const std::string& value) override { Write(FCallId, value); }
    std::string GetServerAddress() override { return Read(FServerAddress); }
    void SetServerAddress(const std::string& value) override { Write(FServerAddress, value); }
    int GetExpires() override { return FExpires; }
    void SetExpires(int value) override { FExpires = value; }

private:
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

    // The host's own (Lock/Unlock); the engine never takes it.
    TMutex FHostLock;
    // Guards the fields below that are not atomic, for one read or write at a time: a leaf
    // lock, never held while anything else is called.
    TMutex FFieldLock;
    std::string FDomain;
    std::string FProxy;
    std::string FServerAddress;
    std::atomic<int> FPort = 5060;
    std::string FUserName;
    std::string FPassword;
    std::string FCallId;
    std::string FBranch;
    std::atomic<TRegistrationState> FState{TRegistrationState::rsIdle};
    TDateTime FStateTime;
    std::string FRealm;
    std::string FNonce;
    std::string FOpaque;
    std::string FQop;
    std::string FCnonce;
    std::atomic<int> FNonceCount = 0;
    std::string FChallengeCode;
    std::string FTag;
    std::string FLocalIp;
    std::atomic<int> FLocalPort = 0;
    std::string FPublicAddress;
    std::string FStunServer;
    std::string FStunAddress;
    std::string FPendingMessage;
    std::string FLastRegisterAnswer;
    std::atomic<bool> FDirect{false};
    std::atomic<bool> FServerOnly{false};
    std::atomic<TMediaEncryption> FMediaEncryption{TMediaEncryption::Default};
    std::atomic<TSipTransport> FTransport{TSipTransport::Udp};
    std::string FCaFile;
    std::atomic<int> FExpires = 3600;
    std::string FDisplayName;
    std::atomic<int> FCSeq = 1;
};

} // namespace talvo
