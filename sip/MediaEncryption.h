#pragma once
#include <algorithm>
#include <optional>
#include <string_view>

namespace talvo {

// What an account does about SRTP.
//   Default:   answers an offer that carries keys with SRTP; offers plain RTP over UDP.
//   Off:       plain RTP only; an offer of RTP/SAVP is refused.
//   Optional:  offers RTP/AVP with keys, so that a peer may take SRTP or not.
//   Mandatory: offers RTP/SAVP with keys; refuses an offer without usable keys (488) and ends
//              a call whose answer carries none.
enum class TMediaEncryption { Default, Off, Optional, Mandatory };

// The setting's word ("off", "optional", "mandatory"; empty for the default) and back (any
// case; nothing for another word).
constexpr std::string_view MediaEncryptionName(TMediaEncryption value)
{
    switch (value) {
    case TMediaEncryption::Off:
        return "off";
    case TMediaEncryption::Optional:
        return "optional";
    case TMediaEncryption::Mandatory:
        return "mandatory";
    case TMediaEncryption::Default:
        break;
    }
    return "";
}

inline std::optional<TMediaEncryption> ParseMediaEncryption(std::string_view word)
{
    for (const TMediaEncryption value :
         {TMediaEncryption::Off, TMediaEncryption::Optional, TMediaEncryption::Mandatory}) {
        const std::string_view name = MediaEncryptionName(value);
        if (word.size() == name.size() &&
            std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) { return (a | 0x20) == b; }))
            return value;
    }
    return std::nullopt;
}

} // namespace talvo
