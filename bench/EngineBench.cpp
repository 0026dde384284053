// The engine's path for one received request over loopback: receive, parse, route, build the
// answer and send it, timed from the peer's send to the answer's arrival.
#include "sip/SipEngine.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace talvo;

int LoopbackSocket(int& port)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return s;
}

void BM_EngineOptionsRoundTrip(benchmark::State& state)
{
    int peerPort = 0;
    const int peer = LoopbackSocket(peerPort);
    TSipEngine engine(0);
    engine.SetActive(true);
    engine.AddAccount("", "127.0.0.1:" + std::to_string(peerPort), "alice", "pw", "");
    // Each round is a new request (branch and CSeq): a repeat of one would be answered from the
    // engine's record of recent requests, and the benchmark would time that instead.
    const auto options = [peerPort](int n) {
        return "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peerPort) +
               ";branch=z9hG4bKbench" + std::to_string(n) +
               "\r\nFrom: <sip:bob@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: bench-1\r\nCSeq: " +
               std::to_string(n) + " OPTIONS\r\nContent-Length: 0\r\n\r\n";
    };
    int round = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(engine.GetLocalPort()));
    char buffer[4096];
    for (auto _ : state) {
        const std::string request = options(++round);
        sendto(peer, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) {
                state.SkipWithError("no answer");
                break;
            }
            const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            if (n > 4) // not a keep-alive
                break;
        }
    }
    engine.SetActive(false);
    close(peer);
}
BENCHMARK(BM_EngineOptionsRoundTrip)->UseRealTime();

} // namespace
