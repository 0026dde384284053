// Instant messages: sending one (again with credentials when challenged), its answer, and
// messages from peers.
#include "sip/CallRequests.h"
#include "sip/Decimal.h"
#include "sip/Responses.h"
#include "sip/SipEngine.h"
#include "base/SipError.h"

namespace talvo {

namespace {

using AccountGuard = std::lock_guard<ISipAccount>;

} // namespace

void TSipEngine::SendMessage(const ISipAccountPtr& account, const std::string& to, const std::string& text)
{
    CheckActive();
    for (const char c : to)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '<' || c == '>')
            throw ESipError("invalid address");
    AccountGuard guard(*account);
    account->SetCSeq(NextCSeq());
    const std::string message = BuildMessage(*account, to, text);
    account->SetPendingMessage(text);
    SendToServer(*account, message);
}

void TSipEngine::SendMessageAuth(const TSipMessage& challenge, const ISipAccountPtr& account)
{
    CheckActive();
    AccountGuard guard(*account);
    account->SetCSeq(NextCSeq());
    const std::string message = BuildMessageAuth(challenge, *account, challenge.FToUser);
    account->SetPendingMessage(std::string());
    SendToServer(*account, message);
}

void TSipEngine::HandleMessageResponse(const TSipMessage& response)
{
    const ISipAccountPtr account = FirstAccount(response);
    if (!account)
        return;
    const std::string& status = response.FStatusCode;
    AccountGuard guard(*account);
    if (status == "401" || status == "407") {
        // Sent again with credentials once; the resend clears the pending text.
        if (!account->GetPendingMessage().empty())
            SendMessageAuth(response, account);
    } else {
        account->SetPendingMessage(std::string());
    }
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
