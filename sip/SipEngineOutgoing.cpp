// What the engine does on its own within a call (INVITE, BYE, CANCEL, hold, transfer, INFO)
// and what it does with the answers.
#include "sip/Call.h"
#include "sip/CallRequests.h"
#include "sip/CallSdes.h"
#include "sip/Digest.h"
#include "base/Identifiers.h"
#include "sip/Responses.h"
#include "sip/SipEngine.h"
#include "base/SipError.h"

namespace talvo {

using enum TCallState;

namespace {

// A user-supplied name or number goes into request lines and headers as it is; a line break
// or an angle bracket in it would let it write headers of its own.
void CheckUriPart(const std::string& value)
{
    for (const char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '<' || c == '>')
            throw ESipError("invalid address");
}

bool IsChallenge(const std::string& status)
{
    return status == "401" || status == "403" || status == "407";
}

// A final failure: three characters whose first digit is above 2 (a non-digit counts).
bool IsFinalFailure(const std::string& status)
{
    if (status.size() != 3)
        return false;
    const char first = status[0];
    return first < '0' || first > '9' || first > '2';
}

// What an answer to one of our INVITEs asks of the call.
enum class TInviteAnswer {
    Trying,      // 100
    Ringing,     // 180 or 183
    Ok,          // 200
    Challenge,   // 401 or 407
    Forbidden,   // 403: acknowledged as a challenge is, but never answered with credentials
    Failure,     // any other final failure
    Provisional, // any other 1xx: nothing
    Other,       // another 2xx, or an odd status (0xx, not three characters): only acknowledged
};

TInviteAnswer ClassifyInviteAnswer(const std::string& status)
{
    if (status == "403")
        return TInviteAnswer::Forbidden;
    if (IsChallenge(status))
        return TInviteAnswer::Challenge;
    if (status == "100")
        return TInviteAnswer::Trying;
    if (status == "180" || status == "183")
        return TInviteAnswer::Ringing;
    if (status == "200")
        return TInviteAnswer::Ok;
    if (IsFinalFailure(status))
        return TInviteAnswer::Failure;
    if (status.empty() || status[0] == '1')
        return TInviteAnswer::Provisional;
    return TInviteAnswer::Other;
}

void StoreChallenge(ISipCall& call, const TSipMessage& response)
{
    TChallengeData data{call.GetAuthStatus(), call.GetAuthRealm(), call.GetAuthNonce(),    call.GetAuthOpaque(),
                        call.GetAuthQop(),    call.GetAuthCnonce(), call.GetAuthNonceCount()};
    RenewChallenge(data, response.FStatusCode, response.FRealm, response.FNonce, response.FOpaque, response.FQop);
    call.SetAuthStatus(data.Code);
    call.SetAuthOpaque(data.Opaque);
    call.SetAuthQop(data.Qop);
    call.SetAuthNonce(data.Nonce);
    call.SetAuthRealm(data.Realm);
    call.SetAuthCnonce(data.Cnonce);
    call.SetAuthNonceCount(data.NonceCount);
}

} // namespace

ISipCallPtr TSipEngine::MakeCall(const ISipAccountPtr& account, const std::string& number, int inDevice,
                                 int outDevice)
{
    if (!FLoop.IsCurrent())
        return FLoop.Call([&] { return MakeCall(account, number, inDevice, outDevice); });
    CheckUriPart(number);
    auto call =
        std::make_shared<TCall>(account, GetEventHandler(), std::string(), TMediaStream::TOptions{}, FOptions.Clock);
    call->SetMicrophoneDevice(inDevice);
    call->SetSpeakerDevice(outDevice);
    call->SetIncoming(false);
    call->SetSilenceTimeout(FSilenceTimeout);
    call->SetSilenceThreshold(FSilenceThreshold);
    call->SetRemoteNumber(number);
    call->SetLocalCSeq(NextCSeq());
    // An account over TLS asks for every hop to the far end to be secured (sips:).
    const TSipTransport transport = account->GetTransport();
    const std::string scheme = std::string(UriScheme(transport)) + ":";
    if (number.find('@') != std::string::npos)
        call->SetRemoteUri(scheme + number);
    else
        call->SetRemoteUri(scheme + number + "@" + account->GetDomain());
    call->SetLocalUri(scheme + account->GetUserName() + "@" + account->GetDomain());
    call->SetTransport(transport);
    {
        TLockGuard guard(FCallsLock);
        FCalls.push_back(call);
    }
    const std::string text = BuildInvite(*call, GetCodecList());
    call->SetState(csInviteSent);
    try {
        SendToServer(*account, text);
    } catch (const ESipError&) {
        // Never placed: the engine does not keep it.
        call->SetState(csIdle);
        TLockGuard calls(FCallsLock);
        std::erase(FCalls, call);
        throw;
    }
    return call;
}

void TSipEngine::SendInvite(const ISipCallPtr& call)
{
    CheckActive();
    call->SetLocalCSeq(NextCSeq());
    SendForCall(*call, BuildInvite(*call, GetCodecList()));
}

void TSipEngine::SendInviteAuth(const ISipCallPtr& call)
{
    CheckActive();
    call->SetLocalCSeq(NextCSeq());
    SendForCall(*call, BuildInviteAuth(*call, GetCodecList()));
}

void TSipEngine::SendReInvite(const ISipCallPtr& call)
{
    // A call that was challenged once carries credentials in every later INVITE.
    if (!call->GetAuthStatus().empty())
        SendInviteAuth(call);
    else
        SendInvite(call);
}

void TSipEngine::HandleInviteResponse(const ISipCallPtr& call, const TSipMessage& response)
{
    const std::string& status = response.FStatusCode;
    const TInviteAnswer answer = ClassifyInviteAnswer(status);
    const bool challenge = answer == TInviteAnswer::Challenge || answer == TInviteAnswer::Forbidden;
    const TCallState state = call->GetState();
    switch (state) {
    case csInviteSent:
    case csInviteAuthSent:
    case csRinging:
        // Our INVITE before the call is answered, or a re-INVITE sent again with credentials.
        // Credentials are sent once at most: a second challenge ends the call.
        call->SetLastStatus(ParseIntOr(status, 0));
        if (answer == TInviteAnswer::Trying) {
            if (state != csRinging)
                call->SetViaHeaders(response.FVias);
        } else if (answer == TInviteAnswer::Ringing) {
            call->SetState(csRinging);
            TakeRingingAnswer(call, response);
        } else if (answer == TInviteAnswer::Ok) {
            call->SetState(csEstablished);
            TakeOkAnswer(call, response);
        } else if (challenge) {
            if (!AcknowledgeChallenge(*call, response))
                break;
            const bool answerable = answer == TInviteAnswer::Challenge && UnsupportedDigest(response).empty();
            if (state == csInviteSent && answerable) {
                call->SetState(csInviteAuthSent);
                AnswerChallenge(call, response);
            } else if (state == csInviteAuthSent && answerable && StaleChallenge(response) &&
                       response.FNonce != call->GetAuthNonce()) {
                // The credentials were right but their nonce had expired: once more with the new one.
                AnswerChallenge(call, response);
            } else if (answer == TInviteAnswer::Challenge && !UnsupportedDigest(response).empty()) {
                // We answer MD5 digests only; the call's failure says which one was asked.
                EndRefusedCall(call, response, "unsupported digest algorithm " + UnsupportedDigest(response));
            } else {
                EndRefusedCall(call, response); // refused, or challenged a second time
            }
        } else if (answer == TInviteAnswer::Failure) {
            EndRefusedCall(call, response);
        } else if (answer == TInviteAnswer::Other) {
            SendForCall(*call, BuildAckForFailure(response));
        }
        break;
    case csEstablished:
        // The answer to our re-INVITE that resumed the call, or the first answer repeated. A
        // refusal, a challenge included, is acknowledged and the call goes on.
        if (answer == TInviteAnswer::Ok && !call->GetIncoming() && !call->GetRemoteTag().empty() &&
            response.FToTag != call->GetRemoteTag()) {
            // Another phone that the proxy forked our INVITE to answered too: it is
            // acknowledged, so that it stops repeating, and sent away; our call stays as it is.
            SendForCall(*call, BuildAck(*call, response));
            SendForCall(*call, BuildForkBye(*call, response));
            break;
        }
        call->SetLastStatus(ParseIntOr(status, 0));
        if (answer == TInviteAnswer::Ok) {
            TakeOkAnswer(call, response);
        } else if (challenge || answer == TInviteAnswer::Failure) {
            RefusedReInvite(call, response);
        } else if (answer == TInviteAnswer::Other) {
            SendForCall(*call, BuildAckForFailure(response));
        }
        break;
    case csHeld:
        // Our re-INVITE that holds the call: its answer leaves the call held, a challenge is
        // answered with credentials, a refusal leaves the call as it was before.
        call->SetLastStatus(ParseIntOr(status, 0));
        if (answer == TInviteAnswer::Ok) {
            TakeOkAnswer(call, response);
        } else if (answer == TInviteAnswer::Challenge && UnsupportedDigest(response).empty()) {
            if (!AcknowledgeChallenge(*call, response))
                break;
            call->SetState(csInviteAuthSent);
            AnswerChallenge(call, response);
        } else if (answer == TInviteAnswer::Failure || challenge) {
            RefusedReInvite(call, response);
        } else if (answer == TInviteAnswer::Other) {
            SendForCall(*call, BuildAckForFailure(response));
        }
        break;
    case csIdle:
    case csReferSent:
    case csReferAuthSent:
        // No INVITE of ours is open. A 487 is acknowledged all the same, so that the peer stops
        // repeating it.
        if (status == "487")
            SendForCall(*call, BuildAckForFailure(response));
        break;
    }
}

bool TSipEngine::AcknowledgeChallenge(ISipCall& call, const TSipMessage& response)
{
    SendForCall(call, BuildAckForFailure(response));
    // One to an INVITE that a later one of the call has replaced asks nothing more.
    if (ParseIntOr(response.FCSeq, -1) != call.GetLocalCSeq())
        return false;
    call.SetRouteSet(response);
    return true;
}

void TSipEngine::AnswerChallenge(const ISipCallPtr& call, const TSipMessage& response)
{
    StoreChallenge(*call, response);
    call->SetBranch(NewBranch());
    SendInviteAuth(call);
}

void TSipEngine::EndRefusedCall(const ISipCallPtr& call, const TSipMessage& response, const std::string& reason)
{
    SendForCall(*call, BuildAckForFailure(response));
    StopMedia(*call);
    // The host reads the code when it hears of the ending, so it is in place first.
    call->SetFailureCode(response.FStatusCode);
    call->SetFailureReason(reason.empty() ? ReasonPhrase(response) : reason);
    call->SetState(csIdle);
    RemoveCall(call);
}

void TSipEngine::RefusedReInvite(const ISipCallPtr& call, const TSipMessage& response)
{
    SendForCall(*call, BuildAckForFailure(response));
    // An answer to an INVITE that a later one replaced changes nothing.
    if (ParseIntOr(response.FCSeq, -1) != call->GetLocalCSeq())
        return;
    const std::string& status = response.FStatusCode;
    if (status == "481" || status == "408") {
        // The far end no longer knows the dialog (or cannot be reached): end it on both sides.
        HangUp(call);
        StopMedia(*call);
        call->SetFailureCode(status);
        call->SetFailureReason(ReasonPhrase(response));
        call->SetState(csIdle);
        RemoveCall(call);
        return;
    }
    // Any other refusal (a proxy's 404, a phone's 488 or 491) leaves the dialog as it was: a
    // refused hold keeps talking; an established call stays established.
    if (call->GetState() == csHeld) {
        call->SetOnHold(false);
        call->SetMediaDirection("sendrecv");
        call->SetState(csEstablished);
    }
}

void TSipEngine::TakeRingingAnswer(const ISipCallPtr& call, const TSipMessage& response)
{
    call->SetViaHeaders(response.FVias);
    call->SetRouteSet(response);
    call->SetRemoteContact(response.ContactTarget());
    call->SetLocalCSeq(ParseIntOr(response.FCSeq, 1));
    call->SetRemoteCSeq(0);
    call->SetRemoteTag(response.FToTag);
    call->SetRemoteUri(response.FToUri);
    call->SetRemoteRtpPort(ParseIntOr(response.FMediaPort, 0));
    call->SetRemoteRtpAddress(response.FMediaAddress);
    ChooseCodec(*call, response);
    // Early media goes plain only where the account allows it.
    const bool keys = response.FMediaPort.empty() || TakeCryptoAnswer(*call, response);
    if (keys && call->GetRemoteRtpPort() != 0 && !call->GetMediaActive())
        StartMedia(*call); // early media
    if (response.FStatusCode == "180") {
        if (const ISipEventHandlerPtr handler = GetEventHandler())
            handler->NotifyRingback(call);
        call->GetRingbackEvent().Pulse();
    }
}

void TSipEngine::TakeOkAnswer(const ISipCallPtr& call, const TSipMessage& response)
{
    ChooseCodec(*call, response);
    const bool keys = response.FMediaPort.empty() || TakeCryptoAnswer(*call, response);
    if (call->GetRemoteTag().empty())
        call->SetRemoteTag(call->GetIncoming() ? response.FFromTag : response.FToTag);
    call->SetViaHeaders(response.FVias);
    if (response.FRecordRoutes)
        call->SetRouteSet(response);
    // Where the answer came from: a phone called directly without a usable Contact is
    // reached there.
    call->SetResponseHost(response.FSourceHost);
    call->SetResponsePort(std::to_string(response.FSourcePort));
    // An answer without a Contact leaves the remote target as it was.
    if (!response.FContactUri.empty())
        call->SetRemoteContact(response.ContactTarget());
    if (!keys) {
        // The account insists on SRTP and the answer gives no key: the call ends unheard.
        SendForCall(*call, BuildAck(*call, response));
        HangUp(call);
        call->SetFailureCode("488");
        call->SetFailureReason("Not Acceptable Here: the answer has no SRTP key");
        call->SetState(csIdle);
        RemoveCall(call);
        return;
    }

    const int port = ParseIntOr(response.FMediaPort, 0);
    const std::string& address = response.FMediaAddress;
    if (port != call->GetRemoteRtpPort() || address != call->GetRemoteRtpAddress()) {
        if (call->GetRemoteRtpAddress() != "0.0.0.0" && address != "0.0.0.0" && !address.empty() && port != 0) {
            // Running media (early media from a gateway or an announcement) follows the far
            // end to its new address on the same socket: restarting it would bind a new local
            // port, and the far end keeps sending to the one we offered.
            call->SetRemoteRtpPort(port);
            call->SetRemoteRtpAddress(address);
            if (!call->GetMediaActive())
                StartMedia(*call);
        }
    }
    SendForCall(*call, BuildAck(*call, response));
    if (const ISipEventHandlerPtr handler = GetEventHandler())
        handler->NotifyInviteOk(call);
    call->GetAnsweredEvent().Set();
}

void TSipEngine::HangUp(const ISipCallPtr& call)
{
    if (!FLoop.IsCurrent())
        return FLoop.Call([&] { return HangUp(call); });
    call->GetEndedEvent().Set();
    const TCallState state = call->GetState();
    switch (state) {
    case csEstablished:
    case csHeld:
    case csReferSent:
    case csReferAuthSent: // the dialog stands while a transfer is pending
        // The user's audio ends with the hang-up, whatever the network does with the BYE.
        StopMedia(*call);
        call->SetBranch(NewBranch());
        call->SetLocalCSeq(NextCSeq());
        // The state changes when the answer arrives, or when none has come in time (the
        // transactions report the BYE after ByeTimeoutMs).
        SendForCall(*call, BuildBye(*call));
        break;
    case csIdle:
    case csInviteSent:
    case csInviteAuthSent:
    case csRinging:
        if (!call->GetIncoming()) {
            SendForCall(*call, BuildCancel(*call));
            StopMedia(*call);
        }
        break;
    }
}

void TSipEngine::EndUnansweredBye(const ISipCallPtr& call)
{
    {
        // Answered meanwhile, or ended some other way.
        if (call->GetState() == csIdle || call->GetEnded())
            return;
        // The host reads the code when it hears of the ending, so it is in place first.
        call->SetFailureCode("408");
        call->SetFailureReason("Request Timeout");
        call->SetState(csIdle);
    }
    RemoveCall(call);
}

void TSipEngine::HandleByeResponse(const TSipMessage& response)
{
    const ISipCallPtr call = FindCall(response.FCallId);
    if (!call)
        return;
    {
        call->SetRemoteCSeq(ParseIntOr(response.FCSeq, 0));
        if (!response.FVias.empty())
            call->SetViaHeaders(response.FVias);
        // The host reads the code when it hears of the ending, so it is in place first.
        call->SetFailureCode(response.FStatusCode);
        call->SetFailureReason(ReasonPhrase(response));
        call->SetState(csIdle);
    }
    RemoveCall(call);
}

void TSipEngine::HandleCancelResponse(const TSipMessage& response)
{
    const ISipCallPtr call = FindCall(response.FCallId);
    if (!call)
        return;
    if (response.FStatusCode == "200") {
        // The call stays listed; the 487 to the INVITE is still to come.
        call->SetState(csIdle);
    } else if (response.FStatusCode == "487") {
        SendForCall(*call, BuildAckForFailure(response));
        {
            call->SetFailureCode(std::string());
            call->SetState(csIdle);
        }
        RemoveCall(call);
        StopMedia(*call);
    }
}

void TSipEngine::HoldCall(const ISipCallPtr& call)
{
    if (!FLoop.IsCurrent())
        return FLoop.Call([&] { return HoldCall(call); });
    call->SetOnHold(true);
    call->SetMediaDirection("sendonly");
    call->SetSdpVersion(call->GetSdpVersion() + 1);
    call->SetBranch(NewBranch());
    call->SetState(csHeld);
    SendReInvite(call);
}

void TSipEngine::ResumeCall(const ISipCallPtr& call)
{
    if (!FLoop.IsCurrent())
        return FLoop.Call([&] { return ResumeCall(call); });
    call->SetOnHold(false);
    call->SetMediaDirection("sendrecv");
    call->SetSdpVersion(call->GetSdpVersion() + 1);
    call->SetBranch(NewBranch());
    SendReInvite(call);
    call->SetState(csEstablished);
}

void TSipEngine::TransferCall(const ISipCallPtr& call, const std::string& target)
{
    if (!FLoop.IsCurrent())
        return FLoop.Call([&] { return TransferCall(call, target); });
    CheckUriPart(target);
    call->SetBranch(NewBranch());
    if (call->GetIncoming() && call->GetState() == csRinging) {
        // Not answered yet: send the caller elsewhere.
        SendInviteAnswer(*call, BuildRedirect(*call, target));
        call->SetState(csIdle);
        return;
    }
    CheckActive();
    call->SetTransferTarget(target);
    call->SetState(csReferSent);
    call->SetLocalCSeq(NextCSeq());
    SendForCall(*call, BuildRefer(*call, target));
}

void TSipEngine::SendReferAuth(const ISipCallPtr& call, const std::string& target)
{
    call->SetState(csReferAuthSent);
    CheckActive();
    call->SetBranch(NewBranch());
    call->SetLocalCSeq(NextCSeq());
    SendForCall(*call, BuildReferAuth(*call, target));
}

void TSipEngine::HandleReferResponse(const TSipMessage& response)
{
    const ISipCallPtr call = FindCall(response.FCallId);
    if (!call)
        return;
    if (!IsChallenge(response.FStatusCode)) {
        // 202 and the other provisional or successful answers change nothing: the NOTIFYs
        // tell how the transfer goes. Any other refusal gives the call back as it was.
        const TCallState state = call->GetState();
        if (IsFinalFailure(response.FStatusCode) && (state == csReferSent || state == csReferAuthSent) &&
            ParseIntOr(response.FCSeq, -1) == call->GetLocalCSeq()) {
            call->SetState(csEstablished);
            ReportTransferFailed(call, ParseIntOr(response.FStatusCode, 0), ReasonPhrase(response));
        }
        return;
    }
    SendForCall(*call, BuildAckForFailure(response));
    if (ParseIntOr(response.FCSeq, -1) == call->GetLocalCSeq())
        call->SetRouteSet(response);
    if (call->GetState() == csReferSent && UnsupportedDigest(response).empty()) {
        StoreChallenge(*call, response);
        call->SetBranch(NewBranch());
        SendReferAuth(call, call->GetTransferTarget());
        return;
    }
    // A challenge we cannot answer (a digest other than MD5) is a refusal as well.
    if (call->GetState() != csReferSent && call->GetState() != csReferAuthSent)
        return;
    // Refused again: the transfer is abandoned and the call goes on.
    call->SetState(csEstablished);
    ReportTransferFailed(call, ParseIntOr(response.FStatusCode, 0), ReasonPhrase(response));
}

void TSipEngine::ReportTransferFailed(const ISipCallPtr& call, int code, const std::string& reason)
{
    if (const ISipEventHandlerPtr handler = GetEventHandler())
        handler->NotifyTransferFailed(call, code, reason);
}

void TSipEngine::SendInfoDtmf(const ISipCallPtr& call, const std::string& digit)
{
    if (!FLoop.IsCurrent())
        return FLoop.Call([&] { return SendInfoDtmf(call, digit); });
    CheckUriPart(digit);
    call->SetLocalCSeq(NextCSeq());
    SendForCall(*call, BuildInfoDtmf(*call, digit));
}

} // namespace talvo
