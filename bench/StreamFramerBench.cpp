// Framing speed of a SIP stream: a connection's bytes (an INVITE with SDP, its 100 and 200, an
// ACK, a keep-alive ping, over and over) read in pieces of a given size, as recv hands them
// over, cut into whole messages. Bytes are the stream's; items are messages.

#include "sip/StreamFramer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

std::string Conversation()
{
    const std::string sdp = "v=0\r\no=- 1234 1234 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 18562 RTP/AVP 8 0 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
                            "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=sendrecv\r\n";
    const std::string common = "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK7a8b9c0d;rport\r\n"
                               "From: \"Agence Lyon\" <sip:105@127.0.0.1>;tag=as5f3c2a1b\r\n"
                               "To: <sip:201@127.0.0.1>\r\n"
                               "Call-ID: 7f3e2c1d5a6b4c8d9e0f1a2b3c4d5e6f@127.0.0.1\r\n";
    return "INVITE sip:201@127.0.0.1 SIP/2.0\r\n" + common +
           "CSeq: 102 INVITE\r\nContact: <sip:105@127.0.0.1:5060;transport=tcp>\r\nMax-Forwards: 70\r\n"
           "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE\r\n"
           "Content-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp + "SIP/2.0 100 Trying\r\n" + common +
           "CSeq: 102 INVITE\r\nContent-Length: 0\r\n\r\n" + "SIP/2.0 200 OK\r\n" + common +
           "CSeq: 102 INVITE\r\nContact: <sip:201@127.0.0.1:5062;transport=tcp>\r\nContent-Type: application/sdp\r\n"
           "l: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp + "ACK sip:201@127.0.0.1:5062;transport=tcp SIP/2.0\r\n" +
           common + "CSeq: 102 ACK\r\nContent-Length: 0\r\n\r\n\r\n\r\n";
}

void BM_StreamFramer(benchmark::State& state)
{
    const size_t piece = static_cast<size_t>(state.range(0));
    std::string stream;
    while (stream.size() < 256 * 1024)
        stream += Conversation();
    talvo::TStreamFramer framer;
    int64_t messages = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t size = std::min(piece, stream.size() - at);
            std::memcpy(framer.Space(size).data(), stream.data() + at, size);
            framer.Commit(size);
            std::string_view message;
            talvo::TStreamFramer::TResult result;
            while ((result = framer.Next(message)) != talvo::TStreamFramer::TResult::NeedMore) {
                benchmark::DoNotOptimize(message.data());
                messages += result == talvo::TStreamFramer::TResult::Message;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetItemsProcessed(messages);
}

} // namespace

// Pieces as small as a byte (a worst case), a TCP segment, and the transport's read size.
BENCHMARK(BM_StreamFramer)->Arg(1)->Arg(1400)->Arg(16384);
