/*
 * Finds the machine's own IPv4 address toward a peer and the addresses behind a host name.
 * FindLocalAddress asks the kernel's routing through RouteSource and turns to GetHostAddress when
 * that gives nothing or only loopback. GetHostAddress and ResolveHost both walk a TAddressList,
 * which owns the getaddrinfo result. Their failures come back as an empty string, which
 * ResolveHostOrKeep replaces by the name itself.
 */
#include "sip/NetAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvo {

namespace {

constexpr const char* kLoopback = "127.0.0.1";

std::string Dotted(const in_addr& address)
{
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address, text, sizeof text))
        return {};
    return text;
}

// The IPv4 addresses of Name in resolver order; empty when it does not resolve.
struct TAddressList {
    addrinfo* FFirst = nullptr;

    explicit TAddressList(const std::string& name)
    {
        // c_str() would end at an embedded null and a shorter name would be looked up; such a
        // name, like an empty one, gives an empty list.
        if (name.empty() || name.find('\0') != std::string::npos)
            return;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM; // one entry per address, not one per socket type
        if (getaddrinfo(name.c_str(), nullptr, &hints, &FFirst) != 0)
            FFirst = nullptr;
    }
    ~TAddressList()
    {
        if (FFirst)
            freeaddrinfo(FFirst);
    }
    TAddressList(const TAddressList&) = delete;
    TAddressList& operator=(const TAddressList&) = delete;

    // Visit returns true to go on to the next address and false to stop.
    template <typename Visit> void ForEach(Visit visit) const
    {
        for (const addrinfo* entry = FFirst; entry; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in))
                continue;
            if (!visit(Dotted(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr)))
                return;
        }
    }
};

// The source address the kernel would pick toward Remote. Connecting a UDP socket only
// selects a route; no packet leaves.
std::string RouteSource(const in_addr& remote)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return {};
    std::string result;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = remote;
    to.sin_port = htons(9);
    sockaddr_in local{};
    socklen_t size = sizeof local;
    // An unspecified source address counts as no answer, so the result stays empty and
    // FindLocalAddress falls back.
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) == 0 && size == sizeof local &&
        local.sin_family == AF_INET && local.sin_addr.s_addr != htonl(INADDR_ANY))
        result = Dotted(local.sin_addr);
    close(s);
    return result;
}

} // namespace

std::string FindLocalAddress(const std::string& remoteAddress)
{
    std::string result;
    in_addr remote{};
    if (remoteAddress.find('\0') == std::string::npos && inet_pton(AF_INET, remoteAddress.c_str(), &remote) == 1) {
        result = RouteSource(remote);
        // A server on this machine is reached over loopback; advertising another interface's
        // address would send its replies off loopback.
        if ((ntohl(remote.s_addr) >> 24) == 127 && !result.empty())
            return result;
    }
    if (result.empty() || result == kLoopback)
        result = GetHostAddress();
    return result;
}

std::string GetHostAddress()
{
    char name[256] = {};
    // One byte is held back, so the zeroed last byte still ends a name that was cut to fit.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    std::string result;
    TAddressList(name).ForEach([&](const std::string& address) {
        result = address;
        return result == kLoopback;
    });
    return result;
}

std::string ResolveHost(const std::string& name)
{
    std::string result;
    TAddressList(name).ForEach([&](const std::string& address) {
        result = address;
        return false;
    });
    return result;
}

bool IsUnicastIPv4(const std::string& host)
{
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1)
        return false;
    // Host byte order puts the first number of the dotted text in the top byte: 127 passes, so
    // loopback counts as unicast, while 0 and 224 to 255 are refused.
    const uint32_t a = ntohl(address.s_addr);
    const uint32_t first = a >> 24;
    return first != 0 && first < 224;
}

std::string ResolveHostOrKeep(const std::string& name)
{
    std::string address = ResolveHost(name);
    return address.empty() ? name : address;
}

} // namespace talvo
