#pragma once
#include "sip/Sdes.h"
#include <optional>
#include <string>
#include <vector>

namespace talvo {

class ISipCall;
class TSipMessage;

// The SRTP keys of one call as its session descriptions carried them, kept on the call (under
// its lock) so that the builders repeat them and later exchanges can tell a new key from the
// same one. Keys are made fresh per call and leave only in our SDP.
struct TCallSdes {
    // Our offers' lines, one per suite (80 first); made on the first offer that carries keys.
    std::vector<TCryptoLine> Offered;
    // Our answer's line to the peer's offer: its tag and suite, our key. None: a plain answer.
    std::optional<TCryptoLine> Answer;
    // The peer offered RTP/SAVP: our answer says it too, and so do our later offers.
    bool SecureProfile = false;
    // What the media runs with (none: plain RTP).
    std::optional<TCryptoLine> Sending;
    std::optional<TCryptoLine> Receiving;
};

// Our offer's profile and a=crypto lines: "RTP/AVP" and none unless the account asks for SRTP
// or the call runs it already. Makes the offer's keys when first needed.
std::string OfferProfile(ISipCall& call);
std::string OfferCryptoLines(ISipCall& call);
// Our answer's profile and a=crypto line, echoing what TakeCryptoOffer chose.
std::string AnswerProfile(ISipCall& call);
std::string AnswerCryptoLines(ISipCall& call);

// The peer's offer (an INVITE or re-INVITE with a session description, or none at all): picks
// its first usable a=crypto line unless the account says off, and runs the call's media with
// it. False when the offer must be refused (488): the account insists on SRTP and the offer
// has no usable key, or the offer wants RTP/SAVP and cannot have it.
bool TakeCryptoOffer(ISipCall& call, const TSipMessage& offer);
// The peer's answer to our offer: a line answering one of ours (same tag and suite) switches
// the media to SRTP with the peer's key; none returns it to plain RTP. False when the account
// insists on SRTP and the answer carries no usable key.
bool TakeCryptoAnswer(ISipCall& call, const TSipMessage& answer);

} // namespace talvo
