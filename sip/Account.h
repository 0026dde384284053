#pragma once
#include <atomic>
#include "sip/ISipAccount.h"
#include "base/Mutex.h"

namespace talvo {

// The account behind ISipAccount: settings, the identifiers of its REGISTER dialog, the last
// challenge and the registration state. Accessors take no lock; the engine holds FLock
// (Lock/Unlock) on its event loop around changing the account, and the host around reading
// it. The host never waits for the engine while it holds FLock, so the loop never waits long.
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
    std::string GetDisplayName() override { return FDisplayName; }
    void SetDisplayName(const std::string& value) override { FDisplayName = value; }
    std::string GetQuotedDisplayName() override;
    void Lock() override TALVO_ACQUIRE(FLock) { FLock.lock(); }
    void Unlock() override TALVO_RELEASE(FLock) { FLock.unlock(); }
    TRegistrationState GetState() override { return FState; }
    void SetState(TRegistrationState value) override { FState = value; }
    std::string GetDomain() override { return FDomain; }
    void SetDomain(const std::string& value) override { FDomain = value; }
    std::string GetProxy() override { return FProxy; }
    void SetProxy(const std::string& value) override { FProxy = value; }
    std::string GetStunServer() override { return FStunServer; }
    void SetStunServer(const std::string& value) override { FStunServer = value; }
    std::string GetUserName() override { return FUserName; }
    void SetUserName(const std::string& value) override { FUserName = value; }
    std::string GetPassword() override { return FPassword; }
    void SetPassword(const std::string& value) override { FPassword = value; }
    std::string GetStunAddress() override { return FStunAddress; }
    void SetStunAddress(const std::string& value) override { FStunAddress = value; }
    std::string GetLocalIp() override { return FLocalIp; }
    void SetLocalIp(const std::string& value) override { FLocalIp = value; }
    int GetLocalPort() override { return FLocalPort; }
    void SetLocalPort(int value) override { FLocalPort = value; }
    std::string GetContactAddress() override { return FPublicAddress.empty() ? FLocalIp : FPublicAddress; }
    void SetPublicAddress(const std::string& value) override { FPublicAddress = value; }
    std::string GetTag() override { return FTag; }
    void SetTag(const std::string& value) override { FTag = value; }
    int GetPort() override { return FPort; }
    void SetPort(int value) override { FPort = value; }
    std::string GetChallengeCode() override { return FChallengeCode; }
    void SetChallengeCode(const std::string& value) override { FChallengeCode = value; }
    std::string GetRealm() override { return FRealm; }
    void SetRealm(const std::string& value) override { FRealm = value; }
    std::string GetNonce() override { return FNonce; }
    void SetNonce(const std::string& value) override { FNonce = value; }
    std::string GetOpaque() override { return FOpaque; }
    void SetOpaque(const std::string& value) override { FOpaque = value; }
    std::string GetQop() override { return FQop; }
    void SetQop(const std::string& value) override { FQop = value; }
    std::string GetCnonce() override { return FCnonce; }
    void SetCnonce(const std::string& value) override { FCnonce = value; }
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
    std::string GetCaFile() override { return FCaFile; }
    void SetCaFile(const std::string& value) override { FCaFile = value; }
    std::string GetLastRegisterAnswer() override { return FLastRegisterAnswer; }
    void SetLastRegisterAnswer(const std::string& value) override { FLastRegisterAnswer = value; }
    std::string GetPendingMessage() override { return FPendingMessage; }
    void SetPendingMessage(const std::string& value) override { FPendingMessage = value; }
    void SetStateTime(TDateTime value) override { FStateTime = value; }
    TDateTime GetStateTime() override { return FStateTime; }
    std::string GetBranch() override { return FBranch; }
    void SetBranch(const std::string& value) override { FBranch = value; }
    std::string GetCallId() override { return FCallId; }
    void SetCallId(const std::string& value) override { FCallId = value; }
    std::string GetServerAddress() override { return FServerAddress; }
    void SetServerAddress(const std::string& value) override { FServerAddress = value; }
    int GetExpires() override { return FExpires; }
    void SetExpires(int value) override { FExpires = value; }

private:
    TRecursiveMutex FLock;
    std::string FDomain;
    std::string FProxy;
    std::string FServerAddress;
    int FPort = 5060;
    std::string FUserName;
    std::string FPassword;
    std::string FCallId;
    std::string FBranch;
    TRegistrationState FState = TRegistrationState::rsIdle;
    TDateTime FStateTime;
    std::string FRealm;
    std::string FNonce;
    std::string FOpaque;
    std::string FQop;
    std::string FCnonce;
    int FNonceCount = 0;
    std::string FChallengeCode;
    std::string FTag;
    std::string FLocalIp;
    int FLocalPort = 0;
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
    int FExpires = 3600;
    std::string FDisplayName;
    int FCSeq = 1;
};

} // namespace talvo
