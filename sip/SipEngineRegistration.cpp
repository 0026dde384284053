// Registration of accounts: REGISTER, the authenticated resend after a challenge, removal of
// the binding, and the answers to all of them.
#include "base/Identifiers.h"
#include "sip/Digest.h"
#include "sip/NetAddress.h"
#include "sip/RegistrationRequests.h"
#include "sip/SipEngine.h"

#include <algorithm>

namespace talvo {

using enum TRegistrationState;

namespace {

// The first digit of a status code; anything that is not a digit counts as a failure.
int StatusClass(const std::string& status)
{
    if (status.empty() || status[0] < '0' || status[0] > '9')
        return 4;
    return status[0] - '0';
}

void StoreChallenge(ISipAccount& account, const TSipMessage& response)
{
    TChallengeData data{account.GetChallengeCode(), account.GetRealm(), account.GetNonce(),       account.GetOpaque(),
                        account.GetQop(),           account.GetCnonce(), account.GetNonceCount()};
    RenewChallenge(data, response.FStatusCode, response.FRealm, response.FNonce, response.FOpaque, response.FQop);
    account.SetChallengeCode(data.Code);
    account.SetOpaque(data.Opaque);
    account.SetQop(data.Qop);
    account.SetNonce(data.Nonce);
    account.SetRealm(data.Realm);
    account.SetCnonce(data.Cnonce);
    account.SetNonceCount(data.NonceCount);
}

} // namespace

void TSipEngine::Register(const ISipAccountPtr& account)
{
    const bool lookUp = account->GetStunAddress().empty() && !account->GetStunServer().empty();
    if (!FLoop.IsCurrent()) {
        // The names are looked up here: a slow resolver must not hold up signalling.
        if (lookUp)
            account->SetStunAddress(ResolveHost(account->GetStunServer()));
        const std::string server = account->GetServerAddress();
        if (IsUnicastIPv4(server))
            return FLoop.Run([&] { StartRegistration(account); });
        const std::string address = ResolveHostOrKeep(server);
        return FLoop.Run([&] {
            account->SetServerAddress(address);
            StartRegistration(account, server);
        });
    }
    if (!lookUp)
        return StartRegistration(account);
    // Asked on the loop (from an event): the name is looked up off it, and the registration
    // starts with the answer. A name that does not resolve means no STUN, as above.
    FResolver.Resolve(account->GetStunServer(), [this, account](const std::string& address) {
        if (!FActive)
            return;
        account->SetStunAddress(address);
        StartRegistration(account);
    });
}

void TSipEngine::StartRegistration(const ISipAccountPtr& account, const std::string& lookedUp)
{
    account->SetLocalPort(FLocalPort);
    if (!account->GetStunAddress().empty()) {
        // The REGISTER follows the STUN answer, or CheckTimers gives up waiting for it.
        account->SetStateTime(CurrentTime());
        account->SetState(rsStunSent);
        SendStunRequest(*account);
    } else if (!lookedUp.empty()) {
        // Looked up on the host's thread already: a name that did not resolve fails now.
        SendResolvedRegister(account, lookedUp);
    } else {
        SendRegister(account);
    }
}

void TSipEngine::SendRegister(const ISipAccountPtr& account)
{
    const std::string server = account->GetServerAddress();
    if (IsUnicastIPv4(server))
        return FLoop.Call([&] { SendResolvedRegister(account, server); });
    // The server's name could not be resolved when the account was made: it is looked up
    // again, on the caller's thread or, when the loop itself asks, off it.
    if (!FLoop.IsCurrent()) {
        const std::string address = ResolveHostOrKeep(server);
        return FLoop.Call([&] {
            account->SetServerAddress(address);
            SendResolvedRegister(account, server);
        });
    }
    CheckActive();
    // Counted as sent meanwhile, so that the registration's time-out covers the lookup too.
    account->SetStateTime(CurrentTime());
    account->SetState(rsRegisterSent);
    account->SetLastRegisterAnswer(std::string());
    FResolver.Resolve(server, [this, account, server](const std::string& address) {
        if (!FActive || account->GetState() != rsRegisterSent)
            return;
        if (!address.empty())
            account->SetServerAddress(address);
        SendResolvedRegister(account, server);
    });
}

void TSipEngine::SendResolvedRegister(const ISipAccountPtr& account, const std::string& name)
{
    CheckActive();
    if (!IsUnicastIPv4(account->GetServerAddress())) {
        // The registration fails at once, saying why, rather than raising from deep inside.
        account->SetStateTime(CurrentTime());
        account->SetState(rsIdle);
        account->SetLastRegisterAnswer("cannot resolve " + name);
        if (const ISipEventHandlerPtr handler = GetEventHandler())
            handler->NotifyRegistrationBye(account);
        return;
    }
    // Over a stream the connection is opened first: our Via and Contact name its port.
    ServerConnection(*account);
    account->SetBranch(NewBranch());
    account->SetCSeq(NextCSeq());
    const std::string text = BuildRegister(*account);
    account->SetStateTime(CurrentTime());
    account->SetState(rsRegisterSent);
    account->SetLastRegisterAnswer(std::string());
    SendToServer(*account, text);
}

void TSipEngine::Unregister(const ISipAccountPtr& account)
{
    if (!FLoop.IsCurrent())
        return FLoop.Call([&] { return Unregister(account); });
    account->SetBranch(NewBranch());
    if (TServerLink* link = LinkOf(*account)) {
        // Gone for good: a dropped connection is not to bring the registration back.
        link->Reconnecting = false;
        FLoop.Cancel(link->Retry);
        link->Retry = 0;
    }
    CheckActive();
    account->SetCSeq(NextCSeq());
    const std::string text = BuildUnregister(*account);
    account->SetStateTime(CurrentTime());
    account->SetState(rsUnregistering);
    account->SetLastRegisterAnswer(std::string());
    SendToServer(*account, text);
}

void TSipEngine::SendAuthRegister(const ISipAccountPtr& account, int expires)
{
    if (!FActive)
        return;
    account->SetBranch(NewBranch());
    account->SetCSeq(NextCSeq());
    // The state time stays that of the first request, so the time-out covers the whole attempt.
    const std::string text = expires != 0 ? BuildRegisterAuth(*account) : BuildUnregisterAuth(*account);
    SendToServer(*account, text);
}

void TSipEngine::HandleRegisterResponse(const TSipMessage& response)
{
    const ISipAccountPtr account = FAccounts.FindByCallId(response.FCallId);
    if (!account)
        return;
    const ISipEventHandlerPtr handler = GetEventHandler();
    const auto notifyOk = [&] {
        if (handler)
            handler->NotifyRegistrationOk(account);
    };
    const auto notifyBye = [&] {
        if (handler)
            handler->NotifyRegistrationBye(account);
    };

    const std::string& status = response.FStatusCode;
    {
        const std::string& text = response.FText;
        const std::string firstLine = text.substr(0, std::min(text.find_first_of("\r\n"), size_t{200}));
        account->SetLastRegisterAnswer(firstLine.size() > 8 ? firstLine.substr(8) : status);
    }
    const bool ok = status == "200";
    const bool challenge = status == "401" || status == "407";
    if (TServerLink* link = LinkOf(*account); link && ok) {
        link->Reconnecting = false;
        link->Failures = 0;
    }
    const int kind = StatusClass(status);
    switch (account->GetState()) {
    case rsRegisterSent:
        if (ok) {
            notifyOk();
            account->SetState(rsRegistered);
        } else if (challenge && !UnsupportedDigest(response).empty()) {
            // We answer MD5 digests only: saying so beats sending a response nobody can check.
            account->SetState(rsIdle);
            account->SetLastRegisterAnswer(response.FStatusCode + " unsupported digest algorithm " +
                                           UnsupportedDigest(response));
            notifyBye();
        } else if (challenge) {
            account->SetState(rsRegisterAuthSent);
            StoreChallenge(*account, response);
            account->SetTag(NewTag());
            SendAuthRegister(account, account->GetExpires());
        } else if (kind > 2) {
            account->SetState(rsIdle);
            notifyBye();
        }
        break;
    case rsRegisterAuthSent:
        if (ok) {
            account->SetState(rsRegistered);
            notifyOk();
        } else if (challenge && StaleChallenge(response) && response.FNonce != account->GetNonce() &&
                   UnsupportedDigest(response).empty()) {
            // Our credentials were right, their nonce had expired: answered again with the new one.
            StoreChallenge(*account, response);
            SendAuthRegister(account, account->GetExpires());
        } else if (kind > 2) {
            // The credentials were refused: a second challenge is not answered, and the host
            // hears that the registration failed (its last answer says why).
            account->SetState(rsIdle);
            notifyBye();
        }
        break;
    case rsUnregistering:
        if (ok) {
            notifyBye();
        } else if (challenge && UnsupportedDigest(response).empty()) {
            StoreChallenge(*account, response);
            account->SetTag(NewTag());
            account->SetState(rsUnregisteringAuth);
            SendAuthRegister(account, 0);
        } else if (kind > 2) {
            account->SetState(rsIdle);
        }
        break;
    case rsUnregisteringAuth:
        if (challenge && StaleChallenge(response) && response.FNonce != account->GetNonce() &&
            UnsupportedDigest(response).empty()) {
            StoreChallenge(*account, response);
            SendAuthRegister(account, 0);
        } else if (ok || kind > 2) {
            account->SetState(rsIdle);
            notifyBye();
        } else if (kind == 1) {
            notifyBye();
        }
        break;
    case rsIdle:
    case rsStunSent:
    case rsRegistered:
        // Nothing was asked.
        break;
    }
}

} // namespace talvo
