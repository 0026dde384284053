#pragma once
#include "sip/ISipAccount.h"
#include <string>

namespace talvo {

// The four REGISTER forms of an account, each the whole datagram. The engine prepares the
// account (branch, CSeq, challenge, tag) and holds its lock while building and sending.
std::string BuildRegister(ISipAccount& account);
std::string BuildUnregister(ISipAccount& account);
// After a challenge, expiry not 0. Stores a generated client nonce as the account's opaque
// when the challenge has a qop and no opaque.
std::string BuildRegisterAuth(ISipAccount& account);
// After a challenge to a REGISTER with expiry 0 or to an unregistration.
std::string BuildUnregisterAuth(ISipAccount& account);

} // namespace talvo
