#pragma once
// What crosses the loopback interface while an interop test runs, as an eavesdropper on the
// wire would see it: an AF_PACKET socket bound to "lo" (it needs CAP_NET_RAW, which root has in
// the test's network namespace) copies every IPv4 packet, and the checks below read the UDP and
// TCP payloads: whether SIP text went over a port in the clear, and whether the RTP carried a
// tone one could listen to.
#include "tests/interop/ToneAnalysis.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvo::test {

class TLoopbackCapture {
public:
    struct TPacket {
        bool Tcp = false; // else UDP
        int SourcePort = 0;
        int DestinationPort = 0;
        std::string Payload;
    };

    ~TLoopbackCapture() { Stop(); }

    // Starts capturing; empty when it runs, else why it cannot (no privilege, no "lo").
    std::string Start()
    {
        // Cooked packets: the IPv4 header first, whatever the link layer of lo looks like.
        FSocket = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (FSocket < 0)
            return std::string("no packet socket: ") + std::strerror(errno);
        const int buffer = 8 << 20; // a burst of calls must not overflow it
        setsockopt(FSocket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_IP);
        address.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        if (address.sll_ifindex == 0 || bind(FSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const std::string reason = std::string("cannot bind to lo: ") + std::strerror(errno);
            close(FSocket);
            FSocket = -1;
            return reason;
        }
        FRunning = true;
        FReader = std::thread([this] { Read(); });
        return {};
    }

    // Stops capturing; what was captured stays.
    void Stop()
    {
        FRunning = false;
        if (FReader.joinable())
            FReader.join();
        if (FSocket >= 0)
            close(FSocket);
        FSocket = -1;
    }

    std::vector<TPacket> Packets() const
    {
        std::lock_guard<std::mutex> lock(FMutex);
        return FPackets;
    }

    // The payloads of the TCP (or UDP) packets to or from Port, one after the other.
    std::string Bytes(int port, bool tcp) const
    {
        std::string bytes;
        std::lock_guard<std::mutex> lock(FMutex);
        for (const TPacket& packet : FPackets)
            if (packet.Tcp == tcp && (packet.SourcePort == port || packet.DestinationPort == port))
                bytes += packet.Payload;
        return bytes;
    }

    // The UDP packets that look like G.711 RTP (version 2, payload type 0 or 8, 160 bytes of
    // audio after the header), and how many of them carry Frequency Hz loud enough to hear:
    // plain RTP of a tone shows it in nearly every packet, SRTP in none.
    struct TToneCount {
        int Packets = 0;
        int WithTone = 0;
    };
    TToneCount CountToneInRtp(double frequency) const
    {
        TToneCount count;
        std::lock_guard<std::mutex> lock(FMutex);
        for (const TPacket& packet : FPackets) {
            const std::string& p = packet.Payload;
            if (packet.Tcp || p.size() < 12 || (uint8_t(p[0]) >> 6) != 2)
                continue;
            const size_t header = 12 + 4 * (uint8_t(p[0]) & 0x0f);
            const int type = uint8_t(p[1]) & 0x7f;
            // SRTP adds its authentication tag after the audio; a frame is 160 bytes either way.
            if ((type != 0 && type != 8) || p.size() < header + 160)
                continue;
            std::vector<int16_t> samples;
            for (size_t i = header; i < header + 160; ++i)
                samples.push_back(type == 0 ? FromUlaw(uint8_t(p[i])) : FromAlaw(uint8_t(p[i])));
            ++count.Packets;
            // A tone at -6 dBFS measures about 8000; noise from encrypted bytes, a few hundred.
            if (ToneLevel(samples, 8000, frequency) > 3000)
                ++count.WithTone;
        }
        return count;
    }

private:
    void Read()
    {
        std::vector<uint8_t> buffer(65536);
        while (FRunning) {
            pollfd watch{FSocket, POLLIN, 0};
            if (poll(&watch, 1, 50) <= 0)
                continue;
            sockaddr_ll from{};
            socklen_t size = sizeof from;
            const ssize_t n =
                recvfrom(FSocket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
            // On lo every packet is seen going out and coming in: keep it once.
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            Keep(buffer.data(), size_t(n));
        }
    }

    void Keep(const uint8_t* ip, size_t size)
    {
        if (size < 20 || (ip[0] >> 4) != 4)
            return;
        const size_t ipHeader = size_t(ip[0] & 0x0f) * 4;
        const size_t total = std::min<size_t>(size, size_t(ip[2]) << 8 | ip[3]);
        const uint8_t protocol = ip[9];
        if (ipHeader < 20 || total < ipHeader + 8 || (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP))
            return;
        const uint8_t* l4 = ip + ipHeader;
        TPacket packet;
        packet.Tcp = protocol == IPPROTO_TCP;
        packet.SourcePort = l4[0] << 8 | l4[1];
        packet.DestinationPort = l4[2] << 8 | l4[3];
        size_t l4Header = 8;
        if (packet.Tcp) {
            if (total < ipHeader + 20)
                return;
            l4Header = size_t(l4[12] >> 4) * 4;
        }
        if (total < ipHeader + l4Header)
            return;
        packet.Payload.assign(reinterpret_cast<const char*>(l4 + l4Header), total - ipHeader - l4Header);
        std::lock_guard<std::mutex> lock(FMutex);
        FPackets.push_back(std::move(packet));
    }

    static int16_t FromUlaw(uint8_t code)
    {
        code = ~code;
        const int exponent = (code >> 4) & 7;
        const int magnitude = (((code & 0x0f) << 3) + 0x84) << exponent;
        return int16_t((code & 0x80) ? 0x84 - magnitude : magnitude - 0x84);
    }

    static int16_t FromAlaw(uint8_t code)
    {
        code ^= 0x55;
        const int exponent = (code >> 4) & 7;
        int magnitude = (code & 0x0f) << 4;
        magnitude = exponent == 0 ? magnitude + 8 : (magnitude + 0x108) << (exponent - 1);
        return int16_t((code & 0x80) ? magnitude : -magnitude);
    }

    int FSocket = -1;
    std::atomic<bool> FRunning{false};
    std::thread FReader;
    mutable std::mutex FMutex;
    std::vector<TPacket> FPackets;
};

} // namespace talvo::test
