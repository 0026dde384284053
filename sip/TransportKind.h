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

// The name a Via gives the transport ("SIP/2.0/TLS").
constexpr std::string_view ViaTransportName(TSipTransport value)
{
    switch (value) {
    case TSipTransport::Tcp:
        return "TCP";
    case TSipTransport::Tls:
        return "TLS";
    case TSipTransport::Udp:
        break;
    }
    return "UDP";
}

// The scheme of the addresses of an account over Value: "sips" over TLS, where every hop is
// to be secured, else "sip".
constexpr std::string_view UriScheme(TSipTransport value)
{
    return value == TSipTransport::Tls ? "sips" : "sip";
}

// True for a transport that delivers or fails by itself: requests over it are not repeated.
constexpr bool IsStreamTransport(TSipTransport value)
{
    return value != TSipTransport::Udp;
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
