#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

struct srtp_ctx_t_;

namespace talvo {

// The two SRTP protection profiles a call negotiates: AES in counter mode with a 128-bit key,
// authenticated with HMAC-SHA1 cut to 80 or 32 bits. SRTCP keeps the 80-bit tag with both.
enum class TSrtpSuite { AesCm128HmacSha1_80, AesCm128HmacSha1_32 };

// A master key (16 bytes) followed by its master salt (14 bytes), as SDES carries them.
constexpr int kSrtpKeyBytes = 30;
using TSrtpKey = std::array<uint8_t, kSrtpKeyBytes>;

// The suite's name as the a=crypto line writes it, and back (exact spelling; nothing for another).
std::string_view SrtpSuiteName(TSrtpSuite suite);
std::optional<TSrtpSuite> SrtpSuiteFromName(std::string_view name);

// A fresh master key and salt from the kernel's generator.
TSrtpKey NewSrtpKey();

// The SRTP and SRTCP transforms of one call: what we send is protected with our key, what we
// receive is checked and decrypted with the peer's. Whatever SSRC either side uses is taken.
//
// Packets are transformed in place. Protecting appends the authentication tag (and, for
// SRTCP, the index), so the buffer must hold kMaxTrailer bytes beyond the packet; the
// length is updated either way. A packet that fails (bad tag, replayed, too short) is left
// unusable and the call returns false.
//
// Not thread-safe: one thread at a time (the media stream holds a lock around it). The keys
// are wiped from this object's memory when it goes.
class TSrtpSession {
public:
    static constexpr int kMaxTrailer = 16; // 4 bytes of SRTCP index + a 10-byte tag, rounded up

    // ReceiveMkiLength bytes of ReceiveMki (0: none) identify the peer's key in each of its
    // packets. Raises ESipError when the library refuses the keys.
    TSrtpSession(TSrtpSuite suite, const TSrtpKey& sendKey, const TSrtpKey& receiveKey, uint32_t receiveMki = 0,
                 int receiveMkiLength = 0);
    ~TSrtpSession();
    TSrtpSession(const TSrtpSession&) = delete;
    TSrtpSession& operator=(const TSrtpSession&) = delete;

    TSrtpSuite GetSuite() const { return FSuite; }

    // Takes over Older's state for one direction (whose key did not change in a new exchange of
    // keys): its packet index goes on, past a rollover of the sequence numbers, as the far end
    // counts it, and its replay window stays.
    void AdoptSending(TSrtpSession& older);
    void AdoptReceiving(TSrtpSession& older);

    bool ProtectRtp(uint8_t* packet, int& length);
    bool UnprotectRtp(uint8_t* packet, int& length);
    bool ProtectRtcp(uint8_t* packet, int& length);
    bool UnprotectRtcp(uint8_t* packet, int& length);

private:
    TSrtpSuite FSuite;
    // The library takes one wildcard stream per context: ours and the peer's get one each.
    srtp_ctx_t_* FSend = nullptr;
    srtp_ctx_t_* FReceive = nullptr;
    unsigned FReceiveMki = 0; // the packets we receive carry an MKI
};

} // namespace talvo
