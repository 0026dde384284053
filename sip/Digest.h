#pragma once
#include <string>

namespace talvo {

// MD5 of the bytes of Text as 32 lower-case hexadecimal digits.
std::string Md5Hex(const std::string& text);

// The RFC 2617 digest response with MD5. The nonce count is always 00000001; an empty Qop
// leaves out nonce count and client nonce; "auth-int" covers the MD5 of Body.
std::string DigestResponse(const std::string& method, const std::string& uri, const std::string& userName,
                           const std::string& realm, const std::string& password, const std::string& qop,
                           const std::string& nonce, const std::string& cnonce, const std::string& body);

// The last challenge (401, 403 or 407) an account or a call holds. The opaque doubles as the
// client nonce: registrars that send no opaque get a generated one, stored here.
struct TChallengeData {
    std::string Code;
    std::string Realm;
    std::string Nonce;
    std::string Opaque;
    std::string Qop;
};

// Which request the credentials are for; each has its own parameter layout, which the
// registrars and proxies we talk to have come to expect.
enum class TAuthRequest {
    Register,        // REGISTER with credentials, expiry not 0
    RegisterExpiry0, // REGISTER with credentials, expiry 0 (unregistration)
    Message,
    Invite,
    Ack,
    CancelOrRefer,
};

// The whole Authorization or Proxy-Authorization line, without its CR LF. When the layout
// needs a generated client nonce, it is first stored in Challenge.Opaque, which the caller
// saves back into the account or call.
std::string AuthorizationLine(TAuthRequest request, const std::string& method, const std::string& uri,
                              const std::string& body, const std::string& userName, const std::string& password,
                              TChallengeData& challenge);

} // namespace talvo
