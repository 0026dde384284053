#pragma once
#include <cstdint>

namespace talvo {

// What RTCP reports about a stream we receive: packets lost and interarrival jitter, counted as
// RFC 3550 defines them (its sequence-number bookkeeping and jitter estimate), so that the far
// end reads our reports as it reads anybody's.
//
// A plain object fed by the RTP receive thread alone: no lock, nothing allocated.
class TRtpReceiveStatistics {
public:
    // One packet: its sequence number and RTP timestamp, and when it arrived on a clock that
    // counts at the stream's RTP clock rate.
    void OnPacket(uint16_t sequence, uint32_t timestamp, uint32_t arrival);

    bool HasPackets() const { return FReceived > 0; }
    uint64_t Received() const { return FReceived; }
    // Packets expected from the first to the highest sequence number seen.
    int64_t Expected() const;
    // Expected minus received: negative when packets came twice, as RFC 3550 allows.
    int64_t CumulativeLost() const { return Expected() - int64_t(FReceived); }
    // The highest sequence number with its wrap count in the upper 16 bits.
    uint32_t ExtendedHighest() const { return FCycles + FMaxSequence; }
    // Jitter in RTP timestamp units.
    uint32_t Jitter() const { return FJitter >> 4; }

    // The loss since the last call, as the 8-bit fraction a report block carries (lost / expected
    // x 256), and the interval starts anew.
    uint8_t TakeFractionLost();

private:
    static constexpr int kMaxDropout = 3000;
    static constexpr int kMaxMisorder = 100;

    uint64_t FReceived = 0;
    uint32_t FBaseSequence = 0;
    uint16_t FMaxSequence = 0;
    uint32_t FCycles = 0;         // wraps, shifted by 16
    uint32_t FBadSequence = 0x10000 + 1; // a jump that a second packet may confirm as a restart
    uint32_t FJitter = 0;         // x 16, as RFC 3550's fixed-point estimate keeps it
    int64_t FLastTransit = 0;
    bool FHasTransit = false;
    int64_t FExpectedPrior = 0;
    uint64_t FReceivedPrior = 0;
};

} // namespace talvo
