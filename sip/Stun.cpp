#include "sip/Stun.h"

#include <cstdio>

namespace talvo {

namespace {

constexpr size_t kKeyLength = 16;
constexpr std::string_view kBindingRequestHeader("\x00\x01\x00\x08", 4); // type, 8 bytes of attributes
constexpr std::string_view kChangeNothing("\x00\x03\x00\x04\x00\x00\x00\x00", 8); // CHANGE-REQUEST attribute
constexpr size_t kRequestLength = kBindingRequestHeader.size() + kKeyLength + kChangeNothing.size();

// Where an answer's fields lie: type (2 bytes), length (2), transaction id (16), then the
// first attribute's type (2), length (2), reserved byte, family, port (2) and IPv4 address.
constexpr size_t kKeyOffset = 4;
constexpr size_t kAttributeTypeOffset = kKeyOffset + kKeyLength;
constexpr size_t kAddressOffset = kAttributeTypeOffset + 8;
// An answer shorter than this cannot hold the address and is not read at all.
constexpr size_t kMinimumAnswer = kAddressOffset + 4;

} // namespace

std::string StunKey(const std::string& callId)
{
    // The 16 characters ending one before the last; the account list finds the account by them.
    if (callId.size() < kKeyLength + 1)
        return std::string();
    return callId.substr(callId.size() - kKeyLength - 1, kKeyLength);
}

std::string BuildStunRequest(const std::string& key)
{
    std::string request;
    request.reserve(kRequestLength);
    request += kBindingRequestHeader;
    std::string id = key.substr(0, kKeyLength);
    id.resize(kKeyLength, '\0');
    request += id;
    request += kChangeNothing; // change neither address nor port
    return request;
}

std::optional<TStunAnswer> ParseStunAnswer(std::string_view datagram)
{
    // Binding Response: type 0x0101.
    if (datagram.size() < kMinimumAnswer || datagram[0] != '\x01' || datagram[1] != '\x01')
        return std::nullopt;
    TStunAnswer answer;
    answer.Key = std::string(datagram.substr(kKeyOffset, kKeyLength));
    // MAPPED-ADDRESS: attribute type 0x0001.
    if (datagram[kAttributeTypeOffset] == '\x00' && datagram[kAttributeTypeOffset + 1] == '\x01') {
        const auto byte = [&](size_t i) {
            return static_cast<unsigned>(static_cast<unsigned char>(datagram[kAddressOffset + i]));
        };
        char address[16];
        std::snprintf(address, sizeof address, "%u.%u.%u.%u", byte(0), byte(1), byte(2), byte(3));
        answer.MappedAddress = address;
    }
    return answer;
}

} // namespace talvo
