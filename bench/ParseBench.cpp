// Parsing speed of received datagrams: Talvo's flat parser against libosip2's full parser on
// the same three messages (an INVITE with SDP behind a proxy, a 200 to REGISTER and a 401
// with a qop challenge). Each iteration parses all three; items are messages.

#include "sip/SipMessage.h"

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#ifdef TALVO_HAVE_OSIP2
#include <osipparser2/osip_parser.h>
#endif

namespace {

// The header and body lengths must agree: Content-Length counts the bytes after the blank line,
// CRLFs included, and the SDP lines here add up to exactly 273 (5 for the v= line, 37 for the o=
// line and so on). Change a body line and this number has to change with it.
constexpr std::string_view KInvite =
    "INVITE sip:201@192.168.1.20:5075 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.1:5060;branch=z9hG4bK7a8b9c0d;rport\r\n"
    "Via: SIP/2.0/UDP 10.9.8.7:5062;branch=z9hG4bK12345678;rport=5062;received=10.9.8.7\r\n"
    "Record-Route: <sip:192.168.1.1;lr>\r\n"
    "Max-Forwards: 69\r\n"
    "From: \"Agence Lyon\" <sip:105@192.168.1.1>;tag=as5f3c2a1b\r\n"
    "To: <sip:201@192.168.1.20:5075>\r\n"
    "Contact: <sip:105@10.9.8.7:5062;ob>\r\n"
    "Call-ID: 7f3e2c1d5a6b4c8d9e0f1a2b3c4d5e6f@192.168.1.1\r\n"
    "CSeq: 102 INVITE\r\n"
    "User-Agent: PBX 1.0\r\n"
    "Date: Tue, 11 Jun 2024 08:15:42 GMT\r\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, SUBSCRIBE, NOTIFY, INFO, MESSAGE\r\n"
    "Supported: replaces, timer\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 273\r\n"
    "\r\n"
    "v=0\r\n"
    "o=root 1234 1234 IN IP4 192.168.1.1\r\n"
    "s=session\r\n"
    "c=IN IP4 192.168.1.1\r\n"
    "t=0 0\r\n"
    "m=audio 18562 RTP/AVP 8 0 3 110 101\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:3 GSM/8000\r\n"
    "a=rtpmap:110 speex/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=sendrecv\r\n";

constexpr std::string_view KRegisterOk =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.168.1.20:5075;branch=z9hG4bK0A1B2C3D4E;received=192.168.1.20;rport=5075\r\n"
    "From: <sip:201@192.168.1.1>;tag=8A3F1B2C4\r\n"
    "To: <sip:201@192.168.1.1>;tag=as1a2b3c4d\r\n"
    "Call-ID: 0123456789ABCDEF0123456789ABCDEF\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Server: PBX 1.0\r\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, SUBSCRIBE, NOTIFY, INFO, MESSAGE\r\n"
    "Supported: replaces, timer\r\n"
    "Expires: 3600\r\n"
    "Contact: <sip:201@192.168.1.20:5075>;expires=3600\r\n"
    "Date: Tue, 11 Jun 2024 08:15:40 GMT\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// The challenge is one header line although it spans two literals: the first ends without CRLF, so
// the compiler joins them. The comma inside the quoted qop value belongs to the value and does not
// separate parameters.
constexpr std::string_view KUnauthorized =
    "SIP/2.0 401 Unauthorized\r\n"
    "Via: SIP/2.0/UDP 192.168.1.20:5075;branch=z9hG4bK9F8E7D6C5B;received=192.168.1.20;rport=5075\r\n"
    "From: <sip:201@192.168.1.1>;tag=8A3F1B2C4\r\n"
    "To: <sip:201@192.168.1.1>;tag=as1a2b3c4d\r\n"
    "Call-ID: 0123456789ABCDEF0123456789ABCDEF\r\n"
    "CSeq: 1 REGISTER\r\n"
    "Server: PBX 1.0\r\n"
    "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, SUBSCRIBE, NOTIFY, INFO, MESSAGE\r\n"
    "Supported: replaces, timer\r\n"
    "WWW-Authenticate: Digest algorithm=MD5, realm=\"asterisk\", nonce=\"5f2a1c3e\", "
    "opaque=\"0a1b2c3d4e5f\", qop=\"auth,auth-int\"\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Holds views of the literals, which live as long as the program, so nothing is copied while
// timing. Both benchmarks walk this array, which keeps their input the same.
constexpr std::array<std::string_view, 3> KDatagrams = {KInvite, KRegisterOk, KUnauthorized};

void BM_Parse_Talvo(benchmark::State& state)
{
    for (auto _ : state) {
        for (std::string_view datagram : KDatagrams) {
            // Built and destroyed for each datagram, so the time covers construction, parsing and
            // teardown.
            talvo::TSipMessage message(datagram);
            // Letting the pointer escape, together with the clobber below, keeps the compiler from
            // dropping the parse as unused work.
            benchmark::DoNotOptimize(message.FCSeqMethod.data());
            benchmark::ClobberMemory();
        }
    }
    // One iteration is three messages: 1000 iterations count as 3000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(KDatagrams.size()));
}
BENCHMARK(BM_Parse_Talvo);

#ifdef TALVO_HAVE_OSIP2
void BM_Parse_Osip2(benchmark::State& state)
{
    // The library may call this function several times while it settles on an iteration count. The
    // static runs the parser's global setup once, ahead of the timed loop.
    static const int initialised = parser_init();
    benchmark::DoNotOptimize(initialised);
    for (auto _ : state) {
        for (std::string_view datagram : KDatagrams) {
            osip_message_t* message = nullptr;
            osip_message_init(&message);
            // The length is passed explicitly, so the view needs no terminating null.
            const int result = osip_message_parse(message, datagram.data(), datagram.size());
            benchmark::DoNotOptimize(result);
            benchmark::ClobberMemory();
            // Frees what osip_message_init allocated, once per datagram. It stays inside the timed
            // loop, as the destructor does in the Talvo case; without it memory would grow with
            // each message.
            osip_message_free(message);
        }
    }
    // Same item count as the Talvo case, so the two rates compare directly.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(KDatagrams.size()));
}
BENCHMARK(BM_Parse_Osip2);
#endif

} // namespace
