// The STUN Binding Request that learns an account's public address over the SIP socket, and
// its answer. One request per registration, no retransmission.
#include "sip/SipEngine.h"
#include "sip/Stun.h"

namespace talvo {

void TSipEngine::SendStunRequest(ISipAccount& account)
{
    SendText(BuildStunRequest(StunKey(account.GetCallId())), account.GetStunAddress(), kStunPort);
}

void TSipEngine::HandleStunResponse(std::string_view datagram)
{
    const std::optional<TStunAnswer> answer = ParseStunAnswer(datagram);
    if (!answer)
        return;
    const ISipAccountPtr account = FAccounts.FindByCallId(answer->Key);
    if (!account)
        return;
    // A late or repeated answer finds the account no longer waiting and changes nothing.
    if (account->GetState() != TRegistrationState::rsStunSent)
        return;
    if (!answer->MappedAddress.empty())
        account->SetPublicAddress(answer->MappedAddress);
    SendRegister(account);
}

} // namespace talvo
