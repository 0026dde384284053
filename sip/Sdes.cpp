/*
 * Turns a=crypto lines into SRTP keys and back, and blanks such keys in log text. ReadSdpCrypto
 * walks a session description line by line and hands the a=crypto lines of its audio section to
 * ParseCryptoLine, which cuts them into blank-separated words; the key word then goes through
 * ParseKeyParameter and DecodeBase64. One failed check refuses the whole line, so a TCryptoLine
 * that is returned has passed them all. No state is kept between calls.
 */
#include "sip/Sdes.h"
#include <array>

namespace talvo {

namespace {

using sv = std::string_view;

constexpr sv kCryptoAttribute = "a=crypto:";
constexpr sv kInline = "inline:";
// A character's index is its six-bit value; Base64Value must stay the exact inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' too, so padding is left to the callers.
int Base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

bool IsDigits(sv text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A decimal number of at most nine digits (tags, MKI values and lengths are small).
bool ParseSmall(sv text, uint32_t& value)
{
    // Nine digits at most keep the sum below 2^32, so it cannot wrap. Value is untouched on
    // refusal.
    if (!IsDigits(text) || text.size() > 9)
        return false;
    value = 0;
    for (const char c : text)
        value = value * 10 + static_cast<uint32_t>(c - '0');
    return true;
}

sv Trim(sv text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The next blank-separated word of Text, which loses it.
sv NextWord(sv& text)
{
    // With no word left this returns an empty one, which is how the parameter loop in
    // ParseCryptoLine ends.
    text = Trim(text);
    const size_t end = text.find_first_of(" \t");
    const sv word = text.substr(0, end);
    text = end == sv::npos ? sv() : text.substr(end);
    return word;
}

// "2^20" or a decimal count of packets.
bool IsLifetime(sv text)
{
    // The size limit counts the "2^", leaving one or two digits for the exponent.
    if (text.starts_with("2^"))
        return IsDigits(text.substr(2)) && text.size() <= 4;
    return IsDigits(text);
}

// The first key parameter: "inline:" key and salt, then an optional lifetime and MKI.
bool ParseKeyParameter(sv text, TCryptoLine& line)
{
    if (!text.starts_with(kInline))
        return false;
    text.remove_prefix(kInline.size());
    const size_t bar = text.find('|');
    std::vector<uint8_t> key;
    // The size must match before the copy below, since the key array has a fixed length.
    if (!DecodeBase64(text.substr(0, bar), key) || key.size() != line.Key.size())
        return false;
    std::copy(key.begin(), key.end(), line.Key.begin());
    sv rest = bar == sv::npos ? sv() : text.substr(bar + 1);
    while (!rest.empty()) {
        const size_t next = rest.find('|');
        const sv field = rest.substr(0, next);
        rest = next == sv::npos ? sv() : rest.substr(next + 1);
        const size_t colon = field.find(':');
        // The colon tells the two kinds of field apart: "2^20" is a lifetime, "1:4" an MKI. The
        // lifetime is checked but not stored.
        if (colon == sv::npos) {
            if (!IsLifetime(field))
                return false;
            continue;
        }
        // MKI value:length in bytes; the value must fit its length.
        uint32_t length = 0;
        // "300:1" is refused because 300 does not fit one byte (limit 256), while "300:2" passes.
        // Length 4 skips the comparison: shifting a 32-bit value by 32 is undefined.
        if (!ParseSmall(field.substr(0, colon), line.Mki) || !ParseSmall(field.substr(colon + 1), length) ||
            length < 1 || length > 4 || (length < 4 && line.Mki >= (1u << (8 * length))))
            return false;
        line.MkiLength = static_cast<int>(length);
    }
    return true;
}

// Session parameters that leave the transform as the suite defines it.
bool IsHarmlessSessionParameter(sv word)
{
    return word.starts_with("WSH=") || word.starts_with("FEC_ORDER=");
}

} // namespace

std::string EncodeBase64(const uint8_t* data, size_t size)
{
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        // Bytes past the end count as zero and their characters become '='. A lone 0xFF gives the
        // group 0xFF0000 and the text "/w==".
        const uint32_t group = (uint32_t(data[i]) << 16) | (i + 1 < size ? uint32_t(data[i + 1]) << 8 : 0) |
                               (i + 2 < size ? uint32_t(data[i + 2]) : 0);
        out += kAlphabet[(group >> 18) & 63];
        out += kAlphabet[(group >> 12) & 63];
        out += i + 1 < size ? kAlphabet[(group >> 6) & 63] : '=';
        out += i + 2 < size ? kAlphabet[group & 63] : '=';
    }
    return out;
}

bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out)
{
    out.clear();
    if (text.empty() || text.size() % 4 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int padding = 0;
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int value = Base64Value(c);
            // Padding may stand only in the last group, as its fourth character or as its third
            // and fourth together.
            if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                ++padding;
                value = 0;
            } else if (value < 0 || padding > 0) {
                return false;
            }
            group = (group << 6) | static_cast<uint32_t>(value);
        }
        // "Zm8=" makes the group 0x666F00 with one padding character, so 0x66 and 0x6F are stored
        // and the third byte is dropped.
        out.push_back(static_cast<uint8_t>(group >> 16));
        if (padding < 2)
            out.push_back(static_cast<uint8_t>(group >> 8));
        if (padding < 1)
            out.push_back(static_cast<uint8_t>(group));
    }
    return true;
}

std::optional<TCryptoLine> ParseCryptoLine(std::string_view text)
{
    text = Trim(text);
    if (text.starts_with("a="))
        text.remove_prefix(2);
    // The "a=" is already off, so only the "crypto:" part is compared.
    if (text.starts_with(kCryptoAttribute.substr(2)))
        text.remove_prefix(kCryptoAttribute.size() - 2);
    TCryptoLine line;
    const sv tag = NextWord(text);
    const sv suiteName = NextWord(text);
    const sv keys = NextWord(text);
    const std::optional<TSrtpSuite> suite = SrtpSuiteFromName(suiteName);
    if (!ParseSmall(tag, line.Tag) || !suite)
        return std::nullopt;
    line.Suite = *suite;
    // Several keys may be listed; the first is the one in use.
    if (!ParseKeyParameter(keys.substr(0, keys.find(';')), line))
        return std::nullopt;
    // An unknown parameter may change how packets are protected, so it refuses the line rather
    // than being skipped.
    for (sv word = NextWord(text); !word.empty(); word = NextWord(text))
        if (!IsHarmlessSessionParameter(word))
            return std::nullopt;
    return line;
}

std::string BuildCryptoLine(const TCryptoLine& line)
{
    return std::string(kCryptoAttribute) + std::to_string(line.Tag) + " " + std::string(SrtpSuiteName(line.Suite)) +
           " " + std::string(kInline) + EncodeBase64(line.Key.data(), line.Key.size()) + "\r\n";
}

TSdpCrypto ReadSdpCrypto(std::string_view body)
{
    TSdpCrypto result;
    bool inAudio = false;
    size_t at = 0;
    while (at < body.size()) {
        const size_t end = body.find('\n', at);
        const sv line = body.substr(at, end == sv::npos ? sv::npos : end - at);
        at = end == sv::npos ? body.size() : end + 1;
        if (line.starts_with("m=")) {
            // Any other media line closes the audio section, so a video stream's keys are not
            // taken for audio.
            inAudio = line.starts_with("m=audio");
            if (inAudio) {
                // A later audio section replaces an earlier one, as the parser takes the last.
                result = TSdpCrypto();
                sv rest = line.substr(2);
                NextWord(rest); // media
                NextWord(rest); // port
                // The comparison is exact: "RTP/SAVPF" does not count.
                result.SecureProfile = NextWord(rest) == "RTP/SAVP";
            }
            continue;
        }
        if (!inAudio || !line.starts_with(kCryptoAttribute))
            continue;
        // Set before parsing, so that a caller can tell unusable lines from none.
        result.HasCryptoLines = true;
        if (std::optional<TCryptoLine> crypto = ParseCryptoLine(line))
            result.Lines.push_back(*crypto);
    }
    return result;
}

} // namespace talvo

namespace talvo {

std::string HideSdesKeys(std::string_view text)
{
    std::string out(text);
    for (size_t at = out.find("inline:"); at != std::string::npos; at = out.find("inline:", at)) {
        // Skips the seven characters of "inline:". The key ends at the first character outside
        // base64 and its padding, so "inline:AbC=|2^20" becomes "inline:[key]|2^20".
        at += 7;
        size_t end = at;
        while (end < out.size() && Base64Value(out[end]) >= 0)
            ++end;
        while (end < out.size() && out[end] == '=')
            ++end;
        out.replace(at, end - at, "[key]");
    }
    return out;
}

} // namespace talvo
