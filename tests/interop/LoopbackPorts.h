#pragma once
// UDP and TCP ports of 127.0.0.1 for the peers of interop tests.
#include <arpa/inet.h>
#include <cstdio>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace talvo::test {

// A UDP socket bound to 127.0.0.1 on Port (0: any free one); -1 when the port is taken.
inline int BindUdp(int port)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return s;
    if (s >= 0)
        close(s);
    return -1;
}

inline int PortOf(int s)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// A port of 127.0.0.1 that was free a moment ago, for a peer that must be told its port.
inline int FreeUdpPort()
{
    const int s = BindUdp(0);
    if (s < 0)
        return 0;
    const int port = PortOf(s);
    close(s);
    return port;
}

// True when a line of the kernel's socket table Path (/proc/net/udp, /proc/net/tcp) has a
// socket on 127.0.0.1:Port or on any address on Port, in State when one is given (the table's
// hex code, "0A" for a listening TCP socket).
inline bool PortInSocketTable(const char* path, int port, const std::string& state = {})
{
    std::ifstream table(path);
    std::string line;
    std::getline(table, line); // heading
    char wanted[2][16];
    std::snprintf(wanted[0], sizeof wanted[0], "0100007F:%04X", port);
    std::snprintf(wanted[1], sizeof wanted[1], "00000000:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, socketState;
        fields >> slot >> local >> remote >> socketState;
        if ((local == wanted[0] || local == wanted[1]) && (state.empty() || socketState == state))
            return true;
    }
    return false;
}

// True when some socket is bound to 127.0.0.1:Port or to any address on Port.
inline bool UdpPortBound(int port) { return PortInSocketTable("/proc/net/udp", port); }

// A port of 127.0.0.1 free a moment ago for both UDP and TCP, for a peer that listens on both.
inline int FreeUdpAndTcpPort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int udp = BindUdp(0);
        if (udp < 0)
            return 0;
        const int port = PortOf(udp);
        const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (tcp >= 0)
            close(tcp);
        close(udp);
        if (free)
            return port;
    }
    return 0;
}

// True when some socket listens for TCP on 127.0.0.1:Port or on any address on Port.
inline bool TcpPortListening(int port) { return PortInSocketTable("/proc/net/tcp", port, "0A"); }

} // namespace talvo::test
