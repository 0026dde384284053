// The STUN Binding Request that learns an account's public address over the SIP socket, and
// its answer. One request per registration, no retransmission.
#include "sip/SipEngine.h"
#include <cstdio>

namespace talvo {

namespace {

constexpr size_t kKeyLength = 16;
// Type, length, transaction id, then one attribute header and its IPv4 mapped address: an
// answer shorter than this cannot hold the address and is not read at all.
constexpr size_t kMinimumAnswer = 32;

} // namespace

std::string TSipEngine::StunKey(const std::string& callId)
{
    // The 16 characters ending one before the last; the account list finds the account by them.
    if (callId.size() < kKeyLength + 1)
        return std::string();
    return callId.substr(callId.size() - kKeyLength - 1, kKeyLength);
}

std::string TSipEngine::BuildStunRequest(const std::string& key)
{
    std::string request;
    request.reserve(28);
    request += std::string("\x00\x01\x00\x08", 4); // Binding Request, 8 bytes of attributes
    std::string id = key.substr(0, kKeyLength);
    id.resize(kKeyLength, '\0');
    request += id;
    request += std::string("\x00\x03\x00\x04\x00\x00\x00\x00", 8); // CHANGE-REQUEST: change nothing
    return request;
}

void TSipEngine::SendStunRequest(ISipAccount& account)
{
    SendText(BuildStunRequest(StunKey(account.GetCallId())), account.GetStunAddress(), kStunPort);
}

void TSipEngine::HandleStunResponse(const TSipMessage& message)
{
    const std::string& text = message.FText;
    if (text.size() < kMinimumAnswer || text[0] != '\x01' || text[1] != '\x01')
        return;
    const ISipAccountPtr account = FAccounts.FindByCallId(text.substr(4, kKeyLength));
    if (!account)
        return;
    std::lock_guard<ISipAccount> guard(*account);
    // A late or repeated answer finds the account no longer waiting and changes nothing.
    if (account->GetState() != TRegistrationState::rsStunSent)
        return;
    if (text[20] == '\x00' && text[21] == '\x01') {
        const auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(text[i])); };
        char address[16];
        std::snprintf(address, sizeof address, "%u.%u.%u.%u", byte(28), byte(29), byte(30), byte(31));
        account->SetPublicAddress(address);
    }
    SendRegister(account);
}

} // namespace talvo
