// The figures RTCP reports: packets lost and jitter of a received stream as RFC 3550 counts
// them, and the score a call's loss and delay give.
#include "media/CallQuality.h"
#include "media/PayloadType.h"
#include "media/RtpReceiveStatistics.h"

#include <gtest/gtest.h>

#include <vector>

using namespace talvo;

namespace {

// Packets of 160 timestamp units, arriving on time unless Late says by how much.
struct TArrival {
    // The 16-bit number as sent: after 65535 a list goes on with 0 or 1.
    int Sequence;
    int LateUnits = 0;
};

// Arrival is the timestamp plus a constant 1000, so only LateUnits changes the transit time. The
// arithmetic is modulo 2^32, which keeps that true even where a sequence number lies below
// firstSequence after a wrap.
TRtpReceiveStatistics Fed(const std::vector<TArrival>& arrivals, int firstSequence = 0)
{
    TRtpReceiveStatistics stats;
    for (const TArrival& a : arrivals) {
        const uint32_t timestamp = uint32_t(a.Sequence - firstSequence) * 160;
        stats.OnPacket(uint16_t(a.Sequence), timestamp, timestamp + 1000 + uint32_t(a.LateUnits));
    }
    return stats;
}

// Expected runs from the first to the highest sequence number, and lost is expected minus
// received. A duplicate counts as received, so 4 packets for 3 numbers give -1. Across the wrap,
// 65534 to 2 spans 5 numbers of which only 0 is missing. The stray 30000 counts neither as
// received nor as the new highest.
TEST(RtpReceiveStatistics, LossCountsWhatNeverCameAndNotWhatCameLate)
{
    const struct {
        const char* Name;
        std::vector<TArrival> Arrivals;
        int FirstSequence;
        int64_t Expected;
        int64_t Lost;
    } cases[] = {
        {"all", {{0}, {1}, {2}, {3}}, 0, 4, 0},
        {"two missing", {{0}, {1}, {4}, {5}}, 0, 6, 2},
        {"reordered", {{0}, {2}, {1}, {3}}, 0, 4, 0},
        {"duplicate", {{0}, {1}, {1}, {2}}, 0, 3, -1},
        {"across the wrap", {{65534}, {65535}, {1}, {2}}, 65534, 5, 1},
        {"one stray far jump ignored", {{10}, {11}, {30000}, {12}}, 10, 3, 0},
    };
    for (const auto& c : cases) {
        const TRtpReceiveStatistics stats = Fed(c.Arrivals, c.FirstSequence);
        EXPECT_EQ(stats.Expected(), c.Expected) << c.Name;
        EXPECT_EQ(stats.CumulativeLost(), c.Lost) << c.Name;
    }
}

TEST(RtpReceiveStatistics, ARestartedSenderIsTakenAfterTwoPacketsInARow)
{
    TRtpReceiveStatistics stats = Fed({{100}, {101}, {102}});
    // A far jump is not believed at first. 40001 follows it directly, so counting starts afresh
    // there, and 40001 and 40002 make the 2 expected. The earlier packets no longer count, and the
    // gap up to 40000 is not taken for loss.
    stats.OnPacket(40000, 0, 1000);
    stats.OnPacket(40001, 160, 1160);
    stats.OnPacket(40002, 320, 1320);
    EXPECT_EQ(stats.Expected(), 2);
    EXPECT_EQ(stats.CumulativeLost(), 0);
    EXPECT_EQ(stats.ExtendedHighest(), 40002u);
}

TEST(RtpReceiveStatistics, FractionLostIsPerIntervalOutOf256)
{
    TRtpReceiveStatistics stats;
    // Leaves out 5, 15, ... 95. Number 99 does arrive, otherwise the receiver could not know that
    // 100 were expected.
    for (int seq = 0; seq < 100; ++seq)
        if (seq % 10 != 5)
            stats.OnPacket(uint16_t(seq), uint32_t(seq) * 160, uint32_t(seq) * 160);
    // Taking the fraction also closes the interval, so the order of these calls matters: the next
    // one sees only packets 100 to 199, while the cumulative loss keeps the 10.
    EXPECT_EQ(stats.TakeFractionLost(), 25); // 10 of 100 expected so far: 25.6 / 256
    for (int seq = 100; seq < 200; ++seq)
        stats.OnPacket(uint16_t(seq), uint32_t(seq) * 160, uint32_t(seq) * 160);
    EXPECT_EQ(stats.TakeFractionLost(), 0) << "the interval starts anew";
    EXPECT_EQ(stats.CumulativeLost(), 10);
}

TEST(RtpReceiveStatistics, JitterFollowsTheVariationOfTransitTime)
{
    // Steady transit: no jitter, whatever the constant delay.
    EXPECT_EQ(Fed({{0}, {1}, {2}, {3}, {4}, {5}}).Jitter(), 0u);
    // Every other packet 80 units late: |D| = 80 each time, and the estimate approaches 80.
    std::vector<TArrival> alternating;
    // The estimate starts at 0 and closes 1/16 of the gap to |D| with each packet, so it needs a
    // long run to come near 80.
    for (int seq = 0; seq < 400; ++seq)
        alternating.push_back({seq, seq % 2 == 0 ? 0 : 80});
    EXPECT_NEAR(double(Fed(alternating).Jitter()), 80, 2);
    // One late packet moves it by about 1/16 of twice the lateness.
    std::vector<TArrival> once{{0}, {1}, {2, 160}, {3}};
    // Packet 2 comes 160 late and gives 160 / 16 = 10. Packet 3 is on time again, which is another
    // change of 160: 10 + (160 - 10) / 16 = 19.4.
    EXPECT_NEAR(double(Fed(once).Jitter()), 19, 2);
}

TEST(CallQuality, ScoresFallWithLossAndLongDelay)
{
    // Loss is in percent and the delay is one way. Low and High are inclusive bands and not exact
    // scores, so small changes to the formula can pass.
    const struct {
        const char* Name;
        double Loss;
        double DelayMs;
        int Codec;
        double Low, High;
    } cases[] = {
        {"clean G.711", 0, 40, kPayloadPCMU, 4.3, 4.5},
        {"clean Opus", 0, 40, kPayloadOpus, 4.3, 4.5},
        {"GSM's own impairment", 0, 40, kPayloadGSM, 3.6, 4.1},
        {"G.711 at 5 % loss", 5, 40, kPayloadPCMU, 1.5, 3.0},
        {"Opus bears 5 % loss", 5, 40, kPayloadOpus, 3.5, 4.2},
        {"half a second each way", 0, 500, kPayloadPCMU, 1.0, 3.0},
        {"all lost", 100, 40, kPayloadPCMU, 1.0, 1.1},
    };
    for (const auto& c : cases) {
        const double mos = TCallQuality::EstimateMos(c.Loss, c.DelayMs, c.Codec);
        EXPECT_GE(mos, c.Low) << c.Name;
        EXPECT_LE(mos, c.High) << c.Name;
    }
    // These two hold relations the bands leave open: where the poor mark lies, and that Opus
    // stands the same loss better than G.711.
    EXPECT_LT(TCallQuality::EstimateMos(5, 40, kPayloadPCMU), TCallQuality::kPoorMos);
    EXPECT_GT(TCallQuality::EstimateMos(1, 40, kPayloadOpus), TCallQuality::EstimateMos(1, 40, kPayloadPCMU));
}

} // namespace

// ---- Packets ----

#include "media/RtcpPacket.h"

namespace {

// The third argument of ParseRtcp() is our own source number: only a report block about that
// source is handed back. The sender's figures are compared for sender reports alone, since a
// receiver report does not carry them.
TEST(RtcpPacket, ReportsReadBackAsTheyWereWritten)
{
    const struct {
        const char* Name;
        bool Sender;
        bool WithBlock;
        // The packet has 24 bits for this, so -3 comes back right only if the sign is extended on
        // reading.
        int32_t CumulativeLost;
    } cases[] = {
        {"sender report with a block", true, true, 1234},
        {"receiver report with a block", false, true, 7},
        {"sender report alone", true, false, 0},
        {"duplicates counted as negative loss", false, true, -3},
    };
    for (const auto& c : cases) {
        TRtcpReport report;
        report.Ssrc = 0x11223344;
        report.Sender = c.Sender;
        // Above 2^31, so a signed 32-bit value on the way would spoil it.
        report.NtpSeconds = 3900000000u;
        report.NtpFraction = 0x80000000u;
        report.RtpTimestamp = 160000;
        report.PacketCount = 250;
        report.OctetCount = 40000;
        report.Cname = "talvo@example";
        if (c.WithBlock)
            report.Block = TRtcpReportBlock{0xAABBCCDD, 26, c.CumulativeLost, 70000, 12, 0x12345678, 65536};
        uint8_t packet[256];
        const int length = BuildRtcp(report, packet, int(sizeof packet));
        ASSERT_GT(length, 0) << c.Name;
        // RTCP states its lengths in 32-bit words, so the variable-length name has to be padded.
        EXPECT_EQ(length % 4, 0) << c.Name;
        EXPECT_TRUE(IsRtcp(packet, length));

        const std::vector<TRtcpReport> read = ParseRtcp(packet, length, 0xAABBCCDD);
        ASSERT_EQ(read.size(), 1u) << c.Name;
        EXPECT_EQ(read[0].Ssrc, report.Ssrc) << c.Name;
        EXPECT_EQ(read[0].Sender, c.Sender) << c.Name;
        if (c.Sender) {
            EXPECT_EQ(read[0].NtpSeconds, report.NtpSeconds);
            EXPECT_EQ(read[0].PacketCount, 250u);
            EXPECT_EQ(read[0].OctetCount, 40000u);
        }
        // Must stop the test on a mismatch, because the checks below dereference the block.
        ASSERT_EQ(read[0].Block.has_value(), c.WithBlock) << c.Name;
        if (c.WithBlock) {
            EXPECT_EQ(read[0].Block->FractionLost, 26);
            EXPECT_EQ(read[0].Block->CumulativeLost, c.CumulativeLost) << c.Name;
            EXPECT_EQ(read[0].Block->ExtendedHighest, 70000u);
            EXPECT_EQ(read[0].Block->Jitter, 12u);
            EXPECT_EQ(read[0].Block->LastSenderReport, 0x12345678u);
            EXPECT_EQ(read[0].Block->DelaySinceLastReport, 65536u);
        }
        // A block about another source is no news about ours.
        EXPECT_FALSE(ParseRtcp(packet, length, 0x01020304)[0].Block.has_value()) << c.Name;
    }
}

// A sender report with one block takes 8 + 20 + 24 = 52 bytes, so a cut at 51 lacks just the last
// byte, and one at 7 ends inside the source number.
TEST(RtcpPacket, WhatIsCutShortOrIsNoRtcpIsNotRead)
{
    TRtcpReport report;
    report.Sender = true;
    report.Block = TRtcpReportBlock{5, 1, 1, 1, 1, 1, 1};
    uint8_t packet[256];
    const int length = BuildRtcp(report, packet, int(sizeof packet));
    for (const int cut : {0, 4, 7, 20, 51})
        EXPECT_TRUE(ParseRtcp(packet, cut, 5).empty()) << cut;
    // Version 2 as in RTCP, but the second byte is payload type 0, where sender and receiver
    // reports have 200 and 201.
    uint8_t rtp[12] = {0x80, 0, 0, 1};
    EXPECT_FALSE(IsRtcp(rtp, 12));
    EXPECT_TRUE(ParseRtcp(rtp, 12, 5).empty());
    EXPECT_EQ(BuildRtcp(report, packet, 40), 0) << "no room: nothing written";
    // Comes after the refused build on purpose: the earlier packet still reads back from the same
    // buffer.
    EXPECT_EQ(ParseRtcp(packet, length, 5).size(), 1u);
}

} // namespace
