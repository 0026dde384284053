#include "media/SrtpSession.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

using namespace talvo;

namespace {

// The known packets of the SRTP library's own validation: master key and salt (RFC 3711's
// B.3 key-derivation example), an RTP packet of 16 bytes 0xab (sequence 0x1234, SSRC 0xcafebabe)
// and an RTCP sender report header, and what AES_CM_128_HMAC_SHA1_80 makes of them.
constexpr TSrtpKey kKey = {0xe1, 0xf9, 0x7a, 0x0d, 0x3e, 0x01, 0x8b, 0xe0, 0xd6, 0x4f, 0xa3, 0x2c, 0x06, 0xde, 0x41,
                           0x39, 0x0e, 0xc6, 0x75, 0xad, 0x49, 0x8a, 0xfe, 0xeb, 0xb6, 0x96, 0x0b, 0x3a, 0xab, 0xe6};
const std::vector<uint8_t> kRtp = {0x80, 0x0f, 0x12, 0x34, 0xde, 0xca, 0xfb, 0xad, 0xca, 0xfe, 0xba, 0xbe, 0xab, 0xab,
                                   0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab};
const std::vector<uint8_t> kSrtp = {0x80, 0x0f, 0x12, 0x34, 0xde, 0xca, 0xfb, 0xad, 0xca, 0xfe, 0xba, 0xbe, 0x4e,
                                    0x55, 0xdc, 0x4c, 0xe7, 0x99, 0x78, 0xd8, 0x8c, 0xa4, 0xd2, 0x15, 0x94, 0x9d,
                                    0x24, 0x02, 0xb7, 0x8d, 0x6a, 0xcc, 0x99, 0xea, 0x17, 0x9b, 0x8d, 0xbb};
const std::vector<uint8_t> kRtcp = {0x81, 0xc8, 0x00, 0x0b, 0xca, 0xfe, 0xba, 0xbe, 0xab, 0xab, 0xab, 0xab,
                                    0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab};
const std::vector<uint8_t> kSrtcp = {0x81, 0xc8, 0x00, 0x0b, 0xca, 0xfe, 0xba, 0xbe, 0x71, 0x28, 0x03, 0x5b, 0xe4,
                                     0x87, 0xb9, 0xbd, 0xbe, 0xf8, 0x90, 0x41, 0xf9, 0x77, 0xa5, 0xa8, 0x80, 0x00,
                                     0x00, 0x01, 0x99, 0x3e, 0x08, 0xcd, 0x54, 0xd6, 0xc1, 0x23, 0x07, 0x98};

// A packet in a buffer with room for the trailer.
struct TPacket {
    alignas(4) std::array<uint8_t, 256 + TSrtpSession::kMaxTrailer> Bytes{};
    int Length = 0;
    explicit TPacket(const std::vector<uint8_t>& bytes) : Length(int(bytes.size()))
    {
        std::memcpy(Bytes.data(), bytes.data(), bytes.size());
    }
    std::vector<uint8_t> View() const { return {Bytes.begin(), Bytes.begin() + Length}; }
};

// A 20 ms G.711 packet: header (sequence Sequence, SSRC 0x11223344) and 160 bytes of a pattern.
std::vector<uint8_t> AudioPacket(uint16_t sequence)
{
    std::vector<uint8_t> packet = {0x80, 0x00, uint8_t(sequence >> 8), uint8_t(sequence), 0, 0, 0, 160, 0x11, 0x22,
                                   0x33, 0x44};
    for (int i = 0; i < 160; ++i)
        packet.push_back(uint8_t(i * 7));
    return packet;
}

TEST(SrtpSession, ProtectsAndUnprotectsTheLibrarysKnownPackets)
{
    TSrtpSession sender(TSrtpSuite::AesCm128HmacSha1_80, kKey, kKey);
    TPacket rtp(kRtp);
    ASSERT_TRUE(sender.ProtectRtp(rtp.Bytes.data(), rtp.Length));
    EXPECT_EQ(rtp.View(), kSrtp);
    TPacket rtcp(kRtcp);
    ASSERT_TRUE(sender.ProtectRtcp(rtcp.Bytes.data(), rtcp.Length));
    EXPECT_EQ(rtcp.View(), kSrtcp);

    // Independently of the library: the encrypted payload is the plain one XOR the AES
    // counter-mode keystream (RFC 3711 4.1.1) under the session key and salt that RFC 3711 B.3
    // derives from this master key, with the counter made of salt, SSRC and packet index.
    const uint8_t sessionKey[16] = {0xC6, 0x1E, 0x7A, 0x93, 0x74, 0x4F, 0x39, 0xEE,
                                    0x10, 0x73, 0x4A, 0xFE, 0x3F, 0xF7, 0xA0, 0x87};
    uint8_t counter[16] = {0x30, 0xCB, 0xBC, 0x08, 0x86, 0x3D, 0x8C, 0x85, 0xD4, 0x9D, 0xB3, 0x4A, 0x9A, 0xE1, 0, 0};
    const uint8_t ssrc[4] = {0xca, 0xfe, 0xba, 0xbe};
    for (int i = 0; i < 4; ++i)
        counter[4 + i] ^= ssrc[i];
    counter[12] ^= 0x12; // index 0x1234, shifted by 16 bits
    counter[13] ^= 0x34;
    uint8_t keystream[16] = {};
    int written = 0;
    EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(aes, EVP_aes_128_ecb(), nullptr, sessionKey, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(aes, 0);
    ASSERT_EQ(EVP_EncryptUpdate(aes, keystream, &written, counter, 16), 1);
    EVP_CIPHER_CTX_free(aes);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(kSrtp[size_t(12 + i)], keystream[i] ^ 0xab) << i;

    TSrtpSession receiver(TSrtpSuite::AesCm128HmacSha1_80, kKey, kKey);
    TPacket srtp(kSrtp);
    ASSERT_TRUE(receiver.UnprotectRtp(srtp.Bytes.data(), srtp.Length));
    EXPECT_EQ(srtp.View(), kRtp);
    TPacket srtcp(kSrtcp);
    ASSERT_TRUE(receiver.UnprotectRtcp(srtcp.Bytes.data(), srtcp.Length));
    EXPECT_EQ(srtcp.View(), kRtcp);
}

TEST(SrtpSession, RoundTripsBothSuitesWithTheirTagLengthsAndHidesThePayload)
{
    struct TCase {
        TSrtpSuite Suite;
        int RtpTag;
    } cases[] = {{TSrtpSuite::AesCm128HmacSha1_80, 10}, {TSrtpSuite::AesCm128HmacSha1_32, 4}};
    for (const TCase& c : cases) {
        const TSrtpKey ours = NewSrtpKey();
        const TSrtpKey theirs = NewSrtpKey();
        ASSERT_NE(ours, theirs);
        TSrtpSession we(c.Suite, ours, theirs);
        TSrtpSession peer(c.Suite, theirs, ours);
        for (uint16_t sequence = 65530; sequence != 5; ++sequence) { // across the rollover
            const std::vector<uint8_t> plain = AudioPacket(sequence);
            TPacket packet(plain);
            ASSERT_TRUE(we.ProtectRtp(packet.Bytes.data(), packet.Length));
            EXPECT_EQ(packet.Length, int(plain.size()) + c.RtpTag);
            EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, packet.Bytes.begin())); // header in clear
            EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), packet.Bytes.begin() + 12));
            ASSERT_TRUE(peer.UnprotectRtp(packet.Bytes.data(), packet.Length)) << int(sequence);
            EXPECT_EQ(packet.View(), plain);
        }
        // SRTCP carries its index and the full 80-bit tag with either suite.
        TPacket report(kRtcp);
        ASSERT_TRUE(peer.ProtectRtcp(report.Bytes.data(), report.Length));
        EXPECT_EQ(report.Length, int(kRtcp.size()) + 4 + 10);
        ASSERT_TRUE(we.UnprotectRtcp(report.Bytes.data(), report.Length));
        EXPECT_EQ(report.View(), kRtcp);
    }
}

TEST(SrtpSession, RefusesTamperedReplayedAndForeignPackets)
{
    const TSrtpKey ours = NewSrtpKey();
    const TSrtpKey theirs = NewSrtpKey();
    TSrtpSession we(TSrtpSuite::AesCm128HmacSha1_80, ours, theirs);
    const std::vector<uint8_t> plain = AudioPacket(100);
    TPacket sent(plain);
    ASSERT_TRUE(we.ProtectRtp(sent.Bytes.data(), sent.Length));

    // Any flipped byte, in the header, the payload or the tag, fails the check.
    for (const int at : {3, 9, 12, 100, sent.Length - 1}) {
        TSrtpSession peer(TSrtpSuite::AesCm128HmacSha1_80, theirs, ours);
        TPacket tampered = sent;
        tampered.Bytes[size_t(at)] ^= 0x01;
        EXPECT_FALSE(peer.UnprotectRtp(tampered.Bytes.data(), tampered.Length)) << at;
    }
    TSrtpSession peer(TSrtpSuite::AesCm128HmacSha1_80, theirs, ours);
    TPacket first = sent;
    ASSERT_TRUE(peer.UnprotectRtp(first.Bytes.data(), first.Length));
    TPacket replay = sent;
    EXPECT_FALSE(peer.UnprotectRtp(replay.Bytes.data(), replay.Length));
    // A plain packet, or one under another key, never passes.
    TPacket clear(AudioPacket(101));
    EXPECT_FALSE(peer.UnprotectRtp(clear.Bytes.data(), clear.Length));
    TSrtpSession stranger(TSrtpSuite::AesCm128HmacSha1_80, NewSrtpKey(), ours);
    TPacket foreign(AudioPacket(102));
    ASSERT_TRUE(stranger.ProtectRtp(foreign.Bytes.data(), foreign.Length));
    EXPECT_FALSE(peer.UnprotectRtp(foreign.Bytes.data(), foreign.Length));
    TPacket shortPacket(std::vector<uint8_t>(kSrtp.begin(), kSrtp.begin() + 8));
    EXPECT_FALSE(peer.UnprotectRtp(shortPacket.Bytes.data(), shortPacket.Length));
}

TEST(SrtpSession, ReadsTheMasterKeyIdentifierThePeersPacketsCarry)
{
    // The peer's packets carry a 2-byte MKI (0x0102) between the payload and the tag.
    std::vector<uint8_t> withMki(kSrtp.begin(), kSrtp.begin() + 28);
    withMki.insert(withMki.end(), {0x01, 0x02});
    withMki.insert(withMki.end(), kSrtp.begin() + 28, kSrtp.end());
    TPacket packet(withMki);
    TSrtpSession receiver(TSrtpSuite::AesCm128HmacSha1_80, NewSrtpKey(), kKey, 0x0102, 2);
    ASSERT_TRUE(receiver.UnprotectRtp(packet.Bytes.data(), packet.Length));
    EXPECT_EQ(packet.View(), kRtp);
}

TEST(SrtpSession, SuiteNamesAreExact)
{
    EXPECT_EQ(SrtpSuiteFromName("AES_CM_128_HMAC_SHA1_80"), TSrtpSuite::AesCm128HmacSha1_80);
    EXPECT_EQ(SrtpSuiteFromName("AES_CM_128_HMAC_SHA1_32"), TSrtpSuite::AesCm128HmacSha1_32);
    EXPECT_EQ(SrtpSuiteFromName("aes_cm_128_hmac_sha1_80"), std::nullopt);
    EXPECT_EQ(SrtpSuiteFromName("AEAD_AES_128_GCM"), std::nullopt);
    EXPECT_EQ(SrtpSuiteName(TSrtpSuite::AesCm128HmacSha1_32), "AES_CM_128_HMAC_SHA1_32");
}

} // namespace
