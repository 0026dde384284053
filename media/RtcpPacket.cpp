/*
 * Converts between TRtcpReport and the bytes of a compound packet. BuildRtcp works out the size of
 * both packets before it touches the buffer, then fills in the report and the source description;
 * ParseRtcp walks a datagram by the length in each header and reads the fields back. Numbers
 * travel high byte first, whatever the host's order. No state is kept between calls.
 */
#include "media/RtcpPacket.h"

#include <algorithm>
#include <cstring>

namespace talvo {

namespace {

constexpr uint8_t kVersion2 = 0x80;
constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kSourceDescription = 202;
constexpr uint8_t kCnameItem = 1;
constexpr int kBlockBytes = 24;

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t Get32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void PutHeader(uint8_t* p, int count, uint8_t type, int bytes)
{
    p[0] = uint8_t(kVersion2 | (count & 0x1F));
    p[1] = type;
    // The length field counts 32-bit words less one: 52 bytes, a sender report with one block,
    // gives 12, and ParseRtcp gets back 12 * 4 + 4 = 52.
    const int words = bytes / 4 - 1;
    p[2] = uint8_t(words >> 8);
    p[3] = uint8_t(words);
}

void PutBlock(uint8_t* p, const TRtcpReportBlock& b)
{
    Put32(p, b.Ssrc);
    // The mask clears the sign bits above the 24 that are sent, which would otherwise overwrite
    // FractionLost in the top byte: -1 goes out as 0xFFFFFF, and GetBlock extends the sign again.
    const uint32_t lost = uint32_t(std::clamp(b.CumulativeLost, -0x800000, 0x7FFFFF)) & 0xFFFFFF;
    Put32(p + 4, (uint32_t(b.FractionLost) << 24) | lost);
    Put32(p + 8, b.ExtendedHighest);
    Put32(p + 12, b.Jitter);
    Put32(p + 16, b.LastSenderReport);
    Put32(p + 20, b.DelaySinceLastReport);
}

TRtcpReportBlock GetBlock(const uint8_t* p)
{
    TRtcpReportBlock b;
    b.Ssrc = Get32(p);
    b.FractionLost = p[4];
    uint32_t lost = Get32(p + 4) & 0xFFFFFF;
    if (lost & 0x800000)
        lost |= 0xFF000000; // negative: more came than was expected
    b.CumulativeLost = int32_t(lost);
    b.ExtendedHighest = Get32(p + 8);
    b.Jitter = Get32(p + 12);
    b.LastSenderReport = Get32(p + 16);
    b.DelaySinceLastReport = Get32(p + 20);
    return b;
}

} // namespace

int BuildRtcp(const TRtcpReport& report, uint8_t* out, int capacity)
{
    const int blocks = report.Block ? 1 : 0;
    const int reportBytes = (report.Sender ? 28 : 8) + blocks * kBlockBytes;
    // The item's length is a single byte, so a longer name is cut. With 10 bytes of name the sum
    // below is 21 before rounding, and the packet takes 24.
    const size_t cname = std::min<size_t>(report.Cname.size(), 255);
    // SDES: header, SSRC, CNAME item (type, length, text), then an end item padded to 32 bits.
    const int sdesBytes = (8 + 2 + int(cname) + 1 + 3) / 4 * 4;
    if (out == nullptr || reportBytes + sdesBytes > capacity)
        return 0;
    // The end item and the padding after the name are never written separately; they are these
    // zeros.
    std::memset(out, 0, size_t(reportBytes + sdesBytes));

    PutHeader(out, blocks, report.Sender ? kSenderReport : kReceiverReport, reportBytes);
    Put32(out + 4, report.Ssrc);
    uint8_t* p = out + 8;
    if (report.Sender) {
        Put32(p, report.NtpSeconds);
        Put32(p + 4, report.NtpFraction);
        Put32(p + 8, report.RtpTimestamp);
        Put32(p + 12, report.PacketCount);
        Put32(p + 16, report.OctetCount);
        p += 20;
    }
    if (report.Block)
        PutBlock(p, *report.Block);

    uint8_t* sdes = out + reportBytes;
    PutHeader(sdes, 1, kSourceDescription, sdesBytes);
    Put32(sdes + 4, report.Ssrc);
    sdes[8] = kCnameItem;
    sdes[9] = uint8_t(cname);
    std::memcpy(sdes + 10, report.Cname.data(), cname);
    return reportBytes + sdesBytes;
}

std::vector<TRtcpReport> ParseRtcp(const uint8_t* data, int length, uint32_t ours)
{
    std::vector<TRtcpReport> reports;
    int at = 0;
    while (data != nullptr && length - at >= 8) {
        const uint8_t* p = data + at;
        if ((p[0] & 0xC0) != kVersion2)
            break;
        // A length field of 0 still gives 4 bytes, so the walk always moves forward.
        const int bytes = ((p[2] << 8) | p[3]) * 4 + 4;
        if (bytes > length - at)
            break; // a packet longer than what came: nothing of it is read
        const int count = p[0] & 0x1F;
        const uint8_t type = p[1];
        if (type == kSenderReport || type == kReceiverReport) {
            TRtcpReport report;
            report.Ssrc = Get32(p + 4);
            int blocksAt = 8;
            if (type == kSenderReport) {
                // Too short for the sender fields: the walk ends, and the reports gathered so far
                // are returned.
                if (bytes < 28)
                    break;
                report.Sender = true;
                report.NtpSeconds = Get32(p + 8);
                report.NtpFraction = Get32(p + 12);
                report.RtpTimestamp = Get32(p + 16);
                report.PacketCount = Get32(p + 20);
                report.OctetCount = Get32(p + 24);
                blocksAt = 28;
            }
            // The header's count is only a claim; the second condition keeps each block inside its
            // own packet.
            for (int i = 0; i < count && blocksAt + (i + 1) * kBlockBytes <= bytes; ++i) {
                const TRtcpReportBlock block = GetBlock(p + blocksAt + i * kBlockBytes);
                if (block.Ssrc == ours)
                    report.Block = block;
            }
            // Added even when no block was about us; Block is then empty.
            reports.push_back(report);
        }
        at += bytes;
    }
    return reports;
}

bool IsRtcp(const uint8_t* data, int length)
{
    // In RTP the second byte is the marker bit and payload type, so 200 to 204 would be types 72
    // to 76 with the marker set.
    return data != nullptr && length >= 8 && (data[0] & 0xC0) == kVersion2 && data[1] >= 200 && data[1] <= 204;
}

} // namespace talvo
