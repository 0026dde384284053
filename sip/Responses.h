#pragma once
#include "sip/ISipAccount.h"
#include "sip/ISipCall.h"
#include "sip/SipMessage.h"
#include <string>

namespace talvo {

// Responses built from a received request copy its Via, From, To and Record-Route lines as
// they arrived (compact header names included) and add no To tag.
std::string BuildResponse(const TSipMessage& request, const std::string& status);
std::string BuildOk(const TSipMessage& request);
std::string BuildOptionsOk(const TSipMessage& request);
std::string BuildNotAcceptable(const TSipMessage& request);
// "405 Method Not Allowed" or "501 Not Implemented" with the methods we take.
std::string BuildMethodRefused(const TSipMessage& request, const std::string& status);
// "420 Bad Extension", naming the extensions the request requires that we do not support.
std::string BuildUnsupported(const TSipMessage& request, const std::string& extensions);

// Responses to an incoming INVITE rebuild To and From from the call's dialog data.
std::string BuildCallResponse(ISipCall& call, const std::string& status);
std::string BuildRedirect(ISipCall& call, const std::string& target);

// A new instant message to Target at the account's domain, with a fresh Call-ID and branch.
std::string BuildMessage(ISipAccount& account, const std::string& target, const std::string& text);
// The account's pending message again, with credentials for the 401/407 Challenge.
std::string BuildMessageAuth(const TSipMessage& challenge, ISipAccount& account, const std::string& target);

} // namespace talvo
