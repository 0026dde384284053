#pragma once
#include <string>

namespace talvo {

// MD5 of the bytes of Text as 32 lower-case hexadecimal digits.
std::string Md5Hex(const std::string& text);

// The RFC 2617 digest response with MD5. An empty Qop leaves out nonce count and client nonce;
// "auth-int" covers the MD5 of Body. NonceCount is the 8 hexadecimal digits of the request's nc.
std::string DigestResponse(const std::string& method, const std::string& uri, const std::string& userName,
                           const std::string& realm, const std::string& password, const std::string& qop,
                           const std::string& nonce, const std::string& cnonce, const std::string& body,
                           const std::string& nonceCount = "00000001");

// The last challenge (401, 403 or 407) an account or a call holds, with what our answers to it
// have used so far: the client nonce drawn for it and how many requests went with its nonce.
struct TChallengeData {
    std::string Code;
    std::string Realm;
    std::string Nonce;
    std::string Opaque; // the server's, returned as it came (empty when it sent none)
    std::string Qop;
    std::string Cnonce; // empty until the first answer draws one
    int NonceCount = 0;
};

// What a new challenge leaves of the digest state Previous held: the client nonce is drawn again
// for every challenge, and the count starts over only with a new nonce.
void RenewChallenge(TChallengeData& previous, const std::string& code, const std::string& realm,
                    const std::string& nonce, const std::string& opaque, const std::string& qop);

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

// The whole Authorization or Proxy-Authorization line, without its CR LF. With a qop, it draws
// the client nonce if the challenge has none yet and counts the request against the nonce;
// the caller saves Challenge's Cnonce and NonceCount back into the account or call.
std::string AuthorizationLine(TAuthRequest request, const std::string& method, const std::string& uri,
                              const std::string& body, const std::string& userName, const std::string& password,
                              TChallengeData& challenge);

} // namespace talvo
