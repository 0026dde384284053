// Instant messages: sending one (again with credentials when challenged), its answer, and
// messages from peers.
#include "sip/CallRequests.h"
#include "sip/Decimal.h"
#include "sip/Responses.h"
#include "sip/SipEngine.h"
#include "base/SipError.h"

#include <algorithm>

namespace talvo {

void TSipEngine::SendMessage(const ISipAccountPtr& account, const std::string& to, const std::string& text)
{
    if (!FLoop.IsCurrent())
        return FLoop.Call([&] { return SendMessage(account, to, text); });
    CheckActive();
    for (const char c : to)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '<' || c == '>')
            throw ESipError("invalid address");
    std::string message;
    {
        account->SetCSeq(NextCSeq());
        message = BuildMessage(*account, to, text);
        account->SetPendingMessage(text);
    }
    {
        TLockGuard guard(FMessagesLock);
        // The Call-ID the builder drew, read back from its own line rather than by parsing
        // the whole message again.
        const size_t at = message.find("\r\nCall-ID: ") + 11;
        FMessages.push_back({message.substr(at, message.find("\r\n", at) - at), account, to, text, true});
        if (FMessages.size() > kMaxPendingMessages)
            FMessages.erase(FMessages.begin());
    }
    SendToServer(*account, message);
}

void TSipEngine::SendMessageAuth(const TSipMessage& challenge, const ISipAccountPtr& account, const std::string& to)
{
    CheckActive();
    account->SetCSeq(NextCSeq());
    const std::string message = BuildMessageAuth(challenge, *account, to);
    account->SetPendingMessage(std::string());
    SendToServer(*account, message);
}

void TSipEngine::HandleMessageResponse(const TSipMessage& response)
{
    // The transactions let through only answers to a MESSAGE we sent; it is still looked up
    // by its Call-ID, so that a message forgotten meanwhile asks nothing more.
    TPendingMessage pending;
    const std::string& status = response.FStatusCode;
    const bool challenge = status == "401" || status == "407";
    const std::string unsupported = challenge ? UnsupportedDigest(response) : std::string();
    {
        TLockGuard guard(FMessagesLock);
        const auto it = std::find_if(FMessages.begin(), FMessages.end(),
                                     [&](const TPendingMessage& m) { return m.CallId == response.FCallId; });
        if (it == FMessages.end())
            return;
        if (!status.empty() && status[0] == '1') {
            // Someone is working on it: no credentials are sent after this (as before), but its
            // outcome is still awaited.
            it->MayResend = false;
            it->Account->SetPendingMessage(std::string());
            return;
        }
        // A stale nonce is no refusal of our credentials: one more resend with the new nonce.
        if (challenge && !it->MayResend && !it->Stale && StaleChallenge(response) && response.FNonce != it->Nonce) {
            it->MayResend = true;
            it->Stale = true;
        }
        pending = *it;
        if (challenge && pending.MayResend && unsupported.empty()) {
            it->MayResend = false;
            it->Nonce = response.FNonce;
        } else {
            FMessages.erase(it);
        }
    }
    if (challenge && pending.MayResend && unsupported.empty()) {
        // Sent again with credentials once, to the recipient we chose, under the same Call-ID.
        pending.Account->SetPendingMessage(pending.Text);
        SendMessageAuth(response, pending.Account, pending.To);
        return;
    }
    pending.Account->SetPendingMessage(std::string());
    if (status.empty() || status[0] != '2')
        if (const ISipEventHandlerPtr handler = GetEventHandler())
            handler->NotifyMessageFailed(pending.To, ParseIntOr(status, 0),
                                         unsupported.empty() ? ReasonPhrase(response)
                                                             : "unsupported digest algorithm " + unsupported);
}

void TSipEngine::MessageTimedOut(const std::string& callId)
{
    TPendingMessage pending;
    {
        TLockGuard guard(FMessagesLock);
        const auto it = std::find_if(FMessages.begin(), FMessages.end(),
                                     [&](const TPendingMessage& m) { return m.CallId == callId; });
        if (it == FMessages.end())
            return;
        pending = *it;
        FMessages.erase(it);
    }
    pending.Account->SetPendingMessage(std::string());
    if (const ISipEventHandlerPtr handler = GetEventHandler())
        handler->NotifyMessageFailed(pending.To, 408, "Request Timeout");
}

void TSipEngine::HandleMessageRequest(const TSipMessage& request)
{
    if (request.FRequestUser.empty())
        return;
    const ISipAccountPtr account = FirstAccount(request);
    if (!account)
        return;
    SendReply(request, BuildOk(request), TReplyScope::Stranger);
    if (const ISipEventHandlerPtr handler = GetEventHandler()) {
        std::string from = request.FFromUri;
        if (from.starts_with("sip:"))
            from.erase(0, 4);
        handler->NotifyMessage(from, request.FBody);
    }
}

} // namespace talvo
