#pragma once
#include <algorithm>
#include <optional>
#include <string_view>

namespace talvo {

// What carries an account's SIP messages to its server. UDP is what every existing setting
// file means; TCP and TLS keep one connection to the server open, and TLS checks the server's
// certificate and makes the account's addresses sips: ones.
enum class TSipTransport { Udp, Tcp, Tls };

// The setting's word ("udp", "tcp", "tls") and back (any case; nothing for another word).
constexpr std::string_view SipTransportName(TSipTransport value)
{
    switch (value) {
    case TSipTransport::Tcp:
        return "tcp";
    case TSipTransport::Tls:
        return "tls";
    case TSipTransport::Udp:
        break;
    }
    return "udp";
}

inline std::optional<TSipTransport> ParseSipTransport(std::string_view word)
{
    for (const TSipTransport value : {TSipTransport::Udp, TSipTransport::Tcp, TSipTransport::Tls}) {
        const std::string_view name = SipTransportName(value);
        if (word.size() == name.size() &&
            std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) { return (a | 0x20) == b; }))
            return value;
    }
    return std::nullopt;
}

} // namespace talvo
