/*
 * Checks how SRTP keys travel in SDP: reading and writing a=crypto lines, the base64 beneath them,
 * picking the lines that belong to the audio section, and masking keys in log text. A single known
 * key, as text and as bytes, runs through most of the tests, so a decoded line can be compared
 * with CountingKey. Reading is tested with hand-written lines first, and then with the output of
 * BuildCryptoLine, so that the two directions are also held against each other.
 */
#include "sip/Sdes.h"

#include <gtest/gtest.h>

using namespace talvo;

namespace {

// 30 bytes 0x00..0x1d in base64, and the same key as bytes.
constexpr const char* kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd";
// Must stay equal to kKeyText decoded: 30 bytes make exactly 40 base64 characters, so the text
// needs no padding.
TSrtpKey CountingKey()
{
    TSrtpKey key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = uint8_t(i);
    return key;
}

// Each row is one line and what the parser should make of it. Rows marked unusable leave the other
// fields at their defaults, which are not compared.
TEST(Sdes, ReadsUsableLinesAndIgnoresTheOthers)
{
    const std::string key = kKeyText;
    struct TCase {
        // The \"a=\" in front, a trailing CR LF and runs of blanks or tabs make no difference to
        // the result, but the suite name must match in case.
        std::string Line;
        // Unknown session parameters are not treated alike: WSH is just a hint about the replay
        // window and is passed over, while UNENCRYPTED_SRTP and KDR change how packets are
        // protected, so a line with them is refused.
        bool Usable;
        uint32_t Tag = 0;
        // Rows that write {} here get the enumerator with value zero, so they rely on that being
        // AesCm128HmacSha1_80.
        TSrtpSuite Suite = TSrtpSuite::AesCm128HmacSha1_80;
        // With two keys in a line the first one counts: the row holding 1:4 and 2:4 expects 1.
        // Both keys are the same there, so only the MKI tells them apart.
        uint32_t Mki = 0;
        // Length in bytes, 0 when the line has no MKI. The value must fit in it: 258:2 is read,
        // but 256:1 is refused because one byte ends at 255.
        int MkiLength = 0;
    } cases[] = {
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key, true, 1},
        {"a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + key + "\r\n", true, 2, TSrtpSuite::AesCm128HmacSha1_32},
        {"crypto:7 AES_CM_128_HMAC_SHA1_80 inline:" + key, true, 7},
        {"a=crypto:1  AES_CM_128_HMAC_SHA1_80\tinline:" + key + "  ", true, 1},
        // Lifetime and MKI, in either form, and a second key after ';'.
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^20", true, 1},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|1048576", true, 1},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^20|1:4", true, 1, {}, 1, 4},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|258:2", true, 1, {}, 258, 2},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^20|1:4;inline:" + key + "|2^20|2:4", true, 1, {}, 1, 4},
        {"a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" + key + " WSH=128", true, 3},
        // Unknown suites, bad keys, bad parameters.
        {"a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:" + key, false},
        {"a=crypto:1 AEAD_AES_128_GCM inline:" + key, false},
        {"a=crypto:1 aes_cm_128_hmac_sha1_80 inline:" + key, false},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key.substr(0, 36), false},             // 27 bytes
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "AAAA", false},                  // 33 bytes
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key.substr(0, 39) + "!", false},       // not base64
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key.substr(0, 38) + "=A", false},      // '=' inside
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key.substr(0, 39), false},             // cut group
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 srtp:" + key, false},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80", false},
        {"a=crypto:x AES_CM_128_HMAC_SHA1_80 inline:" + key, false},
        {"a=crypto: AES_CM_128_HMAC_SHA1_80 inline:" + key, false},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^x", false},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|1:0", false},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|256:1", false},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|1:200", false},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + " UNENCRYPTED_SRTP", false},
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + " KDR=24", false},
    };
    for (const TCase& c : cases) {
        const std::optional<TCryptoLine> line = ParseCryptoLine(c.Line);
        // Must be an ASSERT: a row expected to be unusable that parsed would otherwise go on to be
        // compared with meaningless defaults.
        ASSERT_EQ(line.has_value(), c.Usable) << c.Line;
        if (!line)
            continue;
        EXPECT_EQ(line->Tag, c.Tag) << c.Line;
        EXPECT_EQ(line->Suite, c.Suite) << c.Line;
        EXPECT_EQ(line->Key, CountingKey()) << c.Line;
        EXPECT_EQ(line->Mki, c.Mki) << c.Line;
        EXPECT_EQ(line->MkiLength, c.MkiLength) << c.Line;
    }
}

TEST(Sdes, BuildsTheLineItReads)
{
    // Mki and MkiLength are left out, and the line built from this has no '|' part after the key.
    const TCryptoLine counting{1, TSrtpSuite::AesCm128HmacSha1_80, CountingKey()};
    // The line brings its own CR LF, so it can be appended to an SDP body as it is.
    EXPECT_EQ(BuildCryptoLine(counting), std::string("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:") + kKeyText + "\r\n");
    for (int round = 0; round < 50; ++round) { // keys of every byte value
        // Tags run from 1 to 50 and the suites alternate: round 0 gives tag 1 with the 80-bit
        // suite, round 1 gives tag 2 with the 32-bit one.
        const TCryptoLine line{uint32_t(round + 1),
                               round % 2 ? TSrtpSuite::AesCm128HmacSha1_32 : TSrtpSuite::AesCm128HmacSha1_80,
                               NewSrtpKey()};
        const std::optional<TCryptoLine> back = ParseCryptoLine(BuildCryptoLine(line));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(back->Tag, line.Tag);
        EXPECT_EQ(back->Suite, line.Suite);
        EXPECT_EQ(back->Key, line.Key);
    }
}

TEST(Sdes, Base64FollowsTheStandardAlphabetAndPadding)
{
    // The rows cover the three group sizes: one byte left over gives \"==\", two give \"=\", none
    // gives no padding. The last row reaches the end of the alphabet: ff fe fd splits into the
    // six-bit values 63, 63, 59, 61, that is \"//79\".
    const std::pair<std::string, std::string> table[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& [plain, coded] : table) {
        EXPECT_EQ(EncodeBase64(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), coded);
        std::vector<uint8_t> out;
        // Such a row checks the encoder alone.
        if (coded.empty())
            continue;
        ASSERT_TRUE(DecodeBase64(coded, out)) << coded;
        EXPECT_EQ(std::string(out.begin(), out.end()), plain);
    }
    std::vector<uint8_t> out;
    // Among these are a cut group, a lone character that holds only 6 of the 8 bits of a byte,
    // padding before the end, the '-' of the URL alphabet and a blank inside the text.
    for (const char* bad : {"", "Zg=", "Z===", "Zg==Zg==", "Zm9-", "Zm 9v", "=Zm9"})
        EXPECT_FALSE(DecodeBase64(bad, out)) << bad;
}

TEST(Sdes, ReadsTheLastAudioSectionsProfileAndLines)
{
    const std::string key = kKeyText;
    // Placed after the audio section, so a reader that did not stop at the next m= line would also
    // return tag 9.
    const std::string video = "m=video 5000 RTP/SAVP 96\r\na=crypto:9 AES_CM_128_HMAC_SHA1_80 inline:" + key + "\r\n";
    const std::string body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
                             "a=crypto:8 AES_CM_128_HMAC_SHA1_80 inline:" + key + "\r\n" // session level: not ours
                             "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                             "m=audio 4000 RTP/SAVP 0 101\r\n"
                             "a=crypto:1 AES_256_CM_HMAC_SHA1_80 inline:" + key + "\r\n"
                             "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + key + "\r\n"
                             "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" + key + "\r\n" + video;
    const TSdpCrypto crypto = ReadSdpCrypto(body);
    EXPECT_TRUE(crypto.SecureProfile);
    EXPECT_TRUE(crypto.HasCryptoLines);
    // Of the three audio lines the first names a suite the parser does not know and is dropped;
    // the other two keep their order. The ASSERT guards the indexing below.
    ASSERT_EQ(crypto.Lines.size(), 2u);
    EXPECT_EQ(crypto.Lines[0].Tag, 2u);
    EXPECT_EQ(crypto.Lines[1].Tag, 3u);

    // Bare line feeds, a plain profile; an offer without any line.
    const TSdpCrypto plain = ReadSdpCrypto("v=0\nm=audio 4000 RTP/AVP 0\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                                           key + "\n");
    // The profile and the lines are reported separately: a key offered under plain RTP/AVP is
    // still read, and the caller can decide what to do with it.
    EXPECT_FALSE(plain.SecureProfile);
    ASSERT_EQ(plain.Lines.size(), 1u);
    const TSdpCrypto none = ReadSdpCrypto("v=0\r\nm=audio 4000 RTP/AVP 0\r\na=sendrecv\r\n");
    EXPECT_FALSE(none.HasCryptoLines);
    EXPECT_TRUE(none.Lines.empty());
    EXPECT_FALSE(ReadSdpCrypto("").SecureProfile);
}

TEST(Sdes, LogTextHidesEveryKey)
{
    const std::string key = kKeyText;
    const std::string text = "INVITE sip:a@b SIP/2.0\r\n\r\nm=audio 4000 RTP/AVP 0\r\n"
                             "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "|2^20|1:4\r\n"
                             "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:Zm9vYg==\r\n";
    // Only the characters after \"inline:\" are replaced, up to a '|' or the line end, so lifetime
    // and MKI stay readable in the log. The second key decodes to just 4 bytes, which the parser
    // would refuse, yet it is masked too: hiding does not depend on the line being usable.
    const std::string hidden = HideSdesKeys(text);
    EXPECT_EQ(hidden, "INVITE sip:a@b SIP/2.0\r\n\r\nm=audio 4000 RTP/AVP 0\r\n"
                      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:[key]|2^20|1:4\r\n"
                      "a=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:[key]\r\n");
    // Text without a key comes back unchanged.
    EXPECT_EQ(HideSdesKeys("no keys here"), "no keys here");
}

} // namespace
