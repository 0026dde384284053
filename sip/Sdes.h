#pragma once
#include "media/SrtpSession.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// SRTP keys in the session description (SDES): the a=crypto attribute.
//
//   a=crypto:<tag> <suite> inline:<base64 of key||salt>[|<lifetime>][|<MKI>:<length>] [<params>]
//
// A line is usable when its tag is a number, its suite one of ours, its key 30 bytes of valid
// base64, its lifetime ("2^31" or a number) and MKI well formed, and its session parameters
// (if any) ones that leave the transform as the suite defines it (WSH, FEC_ORDER). Anything
// else makes the line unusable, and it is ignored.
struct TCryptoLine {
    uint32_t Tag = 1;
    TSrtpSuite Suite = TSrtpSuite::AesCm128HmacSha1_80;
    TSrtpKey Key{};
    // The master key identifier the peer's packets carry (Length bytes, 0: none).
    uint32_t Mki = 0;
    int MkiLength = 0;
};

// One line, with or without its "a=crypto:" and line end; nothing when it is not usable.
std::optional<TCryptoLine> ParseCryptoLine(std::string_view line);
// "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:...\r\n" (ours never carry lifetime or MKI).
std::string BuildCryptoLine(const TCryptoLine& line);

// What the audio section of a session description (the last m=audio, as the message parser
// reads it) says about SRTP: its profile, and its usable a=crypto lines in order. Allocates
// nothing for a description without such lines.
struct TSdpCrypto {
    bool SecureProfile = false; // RTP/SAVP
    bool HasCryptoLines = false; // some a=crypto line, usable or not
    std::vector<TCryptoLine> Lines;
};
TSdpCrypto ReadSdpCrypto(std::string_view body);

// Standard base64 (RFC 4648) with padding; decoding refuses any other character, and
// returns false for a text that is not a whole number of groups.
std::string EncodeBase64(const uint8_t* data, size_t size);
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out);

} // namespace talvo

namespace talvo {

// Text for a log: Text with the key material of its a=crypto lines replaced by "[key]".
std::string HideSdesKeys(std::string_view text);

} // namespace talvo
