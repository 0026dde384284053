/*
 * Computes the credentials that answer a digest challenge and writes them as a header line.
 * RenewChallenge stores a new challenge and settles which digest state survives it;
 * AuthorizationLine then picks a parameter layout, hashes the values and assembles the text. With
 * a qop it also changes the challenge in place, so a caller that loses the new client nonce or
 * count would send a count the server has already seen for that nonce.
 */
#include "sip/Digest.h"
#include "base/Identifiers.h"
#include "base/SipError.h"
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>

namespace talvo {

std::string Md5Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The call fails where the OpenSSL setup does not offer MD5; throwing keeps an unset digest
    // from being sent as a response.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1)
        throw ESipError("MD5 is not available");
    static const char digits[] = "0123456789abcdef";
    std::string hex(2 * length, '0');
    // Each byte gives two digits, the high half first: 0xA7 becomes "a7". MD5's 16 bytes make 32
    // digits.
    for (unsigned int i = 0; i < length; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    return hex;
}

std::string DigestResponse(const std::string& method, const std::string& uri, const std::string& userName,
                           const std::string& realm, const std::string& password, const std::string& qop,
                           const std::string& nonce, const std::string& cnonce, const std::string& body,
                           const std::string& nonceCount)
{
    const std::string ha1 = Md5Hex(userName + ":" + realm + ":" + password);
    // Only "auth-int" ties the response to the body; with any other qop the body argument has no
    // effect.
    const std::string ha2 = qop == "auth-int" ? Md5Hex(method + ":" + uri + ":" + Md5Hex(body))
                                              : Md5Hex(method + ":" + uri);
    if (qop.empty())
        return Md5Hex(ha1 + ":" + nonce + ":" + ha2);
    return Md5Hex(ha1 + ":" + nonce + ":" + nonceCount + ":" + cnonce + ":" + qop + ":" + ha2);
}

void RenewChallenge(TChallengeData& previous, const std::string& code, const std::string& realm,
                    const std::string& nonce, const std::string& opaque, const std::string& qop)
{
    // Compared before the fields are overwritten. If the same nonce and realm come again after
    // three counted requests, the count stays 3 and the next request carries 00000004.
    if (nonce != previous.Nonce || realm != previous.Realm)
        previous.NonceCount = 0;
    previous.Code = code;
    previous.Realm = realm;
    previous.Nonce = nonce;
    previous.Opaque = opaque;
    previous.Qop = qop;
    // Being empty is what makes AuthorizationLine draw a new one.
    previous.Cnonce.clear();
}

namespace {

enum class TSuffix { A, B, CQuoted, CBare, E, None };

// The forms differ in parameter order, in whether qop is quoted and in whether opaque is written.
// With a qop but no opaque, for example, an INVITE takes CQuoted and a REGISTER takes CBare.
TSuffix ChooseSuffix(TAuthRequest request, bool hasQop, bool hasOpaque)
{
    switch (request) {
    case TAuthRequest::Register:
        if (!hasQop)
            return TSuffix::E;
        return hasOpaque ? TSuffix::B : TSuffix::CBare;
    case TAuthRequest::RegisterExpiry0:
        return hasQop ? TSuffix::A : TSuffix::E;
    case TAuthRequest::Message:
    case TAuthRequest::CancelOrRefer:
        return hasQop ? TSuffix::A : TSuffix::None;
    case TAuthRequest::Invite:
    case TAuthRequest::Ack:
        if (!hasQop)
            return TSuffix::None;
        return hasOpaque ? TSuffix::A : TSuffix::CQuoted;
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return TSuffix::None;
}

} // namespace

std::string AuthorizationLine(TAuthRequest request, const std::string& method, const std::string& uri,
                              const std::string& body, const std::string& userName, const std::string& password,
                              TChallengeData& challenge)
{
    const bool isRegister = request == TAuthRequest::Register || request == TAuthRequest::RegisterExpiry0;
    // A 403 challenge selects Authorization for calls and messages, but Proxy-Authorization for
    // both kinds of REGISTER.
    const bool plainAuthorization =
        challenge.Code == "401" || (!isRegister && challenge.Code == "403");
    const std::string name = plainAuthorization ? "Authorization" : "Proxy-Authorization";

    const TSuffix form = ChooseSuffix(request, !challenge.Qop.empty(), !challenge.Opaque.empty());
    const std::string& q = challenge.Qop;
    const std::string& o = challenge.Opaque;
    // With a qop the server may check that the client nonce is unpredictable and that the count
    // never repeats for its nonce (replay protection): a new client nonce for each challenge,
    // and nc counting every request sent with the nonce.
    std::string nc;
    if (!q.empty()) {
        // Requests that answer the same challenge share one client nonce; only the count tells
        // them apart.
        if (challenge.Cnonce.empty())
            challenge.Cnonce = Md5Hex(NewCallId());
        // The count is raised before use, so the first request carries 1; a negative stored count
        // also restarts at 1.
        challenge.NonceCount = std::max(challenge.NonceCount, 0) + 1;
        // Eight digits and the terminating zero; a count of 10 is written as 0000000a.
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(challenge.NonceCount));
        nc = digits;
    }
    const std::string& c = challenge.Cnonce;
    std::string suffix;
    switch (form) {
    case TSuffix::A:
        suffix = ",qop=\"" + q + "\",cnonce=\"" + c + "\",nc=" + nc + ",opaque=\"" + o + "\"";
        break;
    case TSuffix::B:
        suffix = ",qop=" + q + ",cnonce=\"" + c + "\",nc=" + nc + ",opaque=\"" + o + "\"";
        break;
    case TSuffix::CQuoted:
        suffix = ",cnonce=\"" + c + "\",nc=" + nc + ",qop=\"" + q + "\"";
        break;
    case TSuffix::CBare:
        suffix = ",cnonce=\"" + c + "\",nc=" + nc + ",qop=" + q;
        break;
    case TSuffix::E:
        suffix = ",opaque=\"\"";
        break;
    case TSuffix::None:
        break;
    }

    // The server recomputes this hash from the parameters in the line, so qop, cnonce and nc must
    // be the very strings put into the suffix. Without a qop, nc is empty and DigestResponse
    // leaves it out.
    const std::string response =
        DigestResponse(method, uri, userName, challenge.Realm, password, q, challenge.Nonce, c, body, nc);
    return name + ": Digest username=\"" + userName + "\",realm=\"" + challenge.Realm + "\",nonce=\"" +
           challenge.Nonce + "\",uri=\"" + uri + "\"" + ",response=\"" + response + "\"" + suffix +
           ",algorithm=MD5";
}

} // namespace talvo
