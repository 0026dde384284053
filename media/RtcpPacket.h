#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace talvo {

// RTCP as RFC 3550 lays it out, for the one source a call sends and the one it receives: a
// compound packet of a sender report (or a receiver report while we send nothing) with at most
// one report block, then the SDES chunk with our CNAME that every compound packet carries.
// Reading takes any compound packet and keeps what a call's figures need.

struct TRtcpReportBlock {
    uint32_t Ssrc = 0;            // the source reported on
    uint8_t FractionLost = 0;     // since the last report, out of 256
    int32_t CumulativeLost = 0;   // 24 bits, signed
    uint32_t ExtendedHighest = 0;
    uint32_t Jitter = 0;          // RTP timestamp units
    uint32_t LastSenderReport = 0;      // LSR: middle 32 bits of the NTP time of the last SR heard
    uint32_t DelaySinceLastReport = 0;  // DLSR: 1/65536 s
};

struct TRtcpReport {
    uint32_t Ssrc = 0;
    bool Sender = false;          // a sender report (with the fields below)
    uint32_t NtpSeconds = 0;
    uint32_t NtpFraction = 0;
    uint32_t RtpTimestamp = 0;
    uint32_t PacketCount = 0;
    uint32_t OctetCount = 0;
    std::optional<TRtcpReportBlock> Block;
    std::string_view Cname; // written only: reading leaves it empty
};

// The middle 32 bits of a 64-bit NTP time, the unit of LSR and of round-trip times.
inline uint32_t NtpMiddle(uint32_t seconds, uint32_t fraction) { return (seconds << 16) | (fraction >> 16); }

// Writes Report as a compound packet into Out (Capacity bytes) and returns its length, 0 when
// it does not fit.
int BuildRtcp(const TRtcpReport& report, uint8_t* out, int capacity);

// The SR and RR packets of a compound packet, in order; nothing for what is not RTCP. Report
// blocks about other sources than Ours are skipped; lengths are checked against what came.
std::vector<TRtcpReport> ParseRtcp(const uint8_t* data, int length, uint32_t ours);

// True when the datagram is RTCP rather than RTP (a multiplexed port carries both): packet types
// 200 to 204 (RFC 5761).
bool IsRtcp(const uint8_t* data, int length);

} // namespace talvo
