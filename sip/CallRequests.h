#pragma once
#include "sip/ISipCall.h"
#include "sip/SipMessage.h"
#include <string>

namespace talvo {

// The text of every request sent within a call, and the 200 OK with SDP that answers an
// incoming INVITE. Each builder reads the call and its account and returns the whole
// datagram; the engine sets CSeq, branch and state beforehand. CodecList is the engine's
// preference list as payload numbers separated by single blanks ("0 8 3 110").

std::string BuildSdpOffer(ISipCall& call, const std::string& codecList);
std::string BuildSdpAnswer(ISipCall& call);

std::string BuildInvite(ISipCall& call, const std::string& codecList);
// Also stores the Authorization line in the call, and a generated client nonce as its opaque.
std::string BuildInviteAuth(ISipCall& call, const std::string& codecList);
std::string BuildOkWithSdp(ISipCall& call);
// Response is the 2xx to our INVITE.
std::string BuildAck(ISipCall& call, const TSipMessage& response);
// An ACK made of Response alone (its Contact or To address, Via, From, To, Call-ID and CSeq
// number), for an answer to our INVITE that the dialog does not take up (a 2xx other than 200)
// and for the odd refusals of other requests that peers expect it for. A failure answer to an
// INVITE is acknowledged by the INVITE's transaction, in the very same words.
std::string BuildAckForFailure(const TSipMessage& response);
std::string BuildBye(ISipCall& call);
std::string BuildCancel(ISipCall& call);
std::string BuildRefer(ISipCall& call, const std::string& target);
std::string BuildReferAuth(ISipCall& call, const std::string& target);
std::string BuildInfoDtmf(ISipCall& call, const std::string& digit);

// A BYE for the dialog that another fork's 2xx (Ok) set up, after our call was answered
// elsewhere: to its Contact, with its To tag.
std::string BuildForkBye(ISipCall& call, const TSipMessage& ok);

// The URI a call is transferred to: Target as it is when it is a full address, otherwise a
// number of the account's domain (with its port when that is not 5060).
std::string TransferTargetUri(ISipAccount& account, const std::string& target);

// Whom a Refer-To received from the far end asks us to call.
struct TReferTarget {
    // What MakeCall takes: "bob" at the account's own domain and port, else "bob@host[:port]";
    // empty when the address names no one we can call.
    std::string Number;
    bool SipScheme = true; // false: another scheme (sips:, tel:, http: ...)
    bool Replaces = false; // it asks to replace a dialog of ours (an attended transfer)
};
// ReferToUri is the address as the Refer-To carried it, angle brackets removed; its
// parameters are left out and its headers looked at only for Replaces.
TReferTarget ReadReferTarget(ISipAccount& account, const std::string& referToUri);

// A NOTIFY of the subscription that a REFER from the far end made, within the REFER's dialog
// (the call's): Fragment is the sipfrag status line of the new call ("SIP/2.0 100 Trying");
// EventId the REFER's CSeq number. Final ends the subscription; otherwise it stays active
// for ExpiresSeconds. CSeq is the request's own number; the branch is new.
std::string BuildReferNotify(ISipCall& call, int cseq, int eventId, const std::string& fragment, bool final,
                             int expiresSeconds);

} // namespace talvo
