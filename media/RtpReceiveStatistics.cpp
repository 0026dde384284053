#include "media/RtpReceiveStatistics.h"

#include <algorithm>
#include <cstdlib>

namespace talvo {

void TRtpReceiveStatistics::OnPacket(uint16_t sequence, uint32_t timestamp, uint32_t arrival)
{
    if (FReceived == 0) {
        FBaseSequence = sequence;
        FMaxSequence = sequence;
    } else {
        const uint16_t delta = uint16_t(sequence - FMaxSequence);
        if (delta < kMaxDropout) {
            // In order, with a permissible gap; a smaller number than the highest means a wrap.
            if (sequence < FMaxSequence)
                FCycles += 0x10000;
            FMaxSequence = sequence;
        } else if (delta <= 0x10000 - kMaxMisorder) {
            // A very large jump: taken as a restart of the sender only when the next packet
            // follows it, else the packet is ignored.
            if (sequence == FBadSequence) {
                FReceived = 0;
                FExpectedPrior = 0;
                FReceivedPrior = 0;
                FHasTransit = false;
                FCycles = 0;
                FBaseSequence = sequence;
                FMaxSequence = sequence;
            } else {
                FBadSequence = (uint32_t(sequence) + 1) & 0xFFFF;
                return;
            }
        }
        // Else a duplicate or a packet out of order: counted, no new highest.
    }
    ++FReceived;

    // Interarrival jitter: how much the transit time varies from packet to packet, smoothed
    // over about sixteen packets.
    const int64_t transit = int64_t(int32_t(arrival - timestamp));
    if (FHasTransit) {
        const int64_t d = std::llabs(transit - FLastTransit);
        FJitter += uint32_t(int64_t(d) - ((int64_t(FJitter) + 8) >> 4));
    }
    FLastTransit = transit;
    FHasTransit = true;
}

int64_t TRtpReceiveStatistics::Expected() const
{
    if (FReceived == 0)
        return 0;
    return int64_t(ExtendedHighest()) - int64_t(FBaseSequence) + 1;
}

uint8_t TRtpReceiveStatistics::TakeFractionLost()
{
    const int64_t expected = Expected();
    const int64_t expectedInterval = expected - FExpectedPrior;
    const int64_t receivedInterval = int64_t(FReceived) - int64_t(FReceivedPrior);
    FExpectedPrior = expected;
    FReceivedPrior = FReceived;
    const int64_t lostInterval = expectedInterval - receivedInterval;
    if (expectedInterval <= 0 || lostInterval <= 0)
        return 0;
    return uint8_t(std::min<int64_t>((lostInterval << 8) / expectedInterval, 255));
}

} // namespace talvo
