// Calls from peers: a new call, the peer's re-INVITE, answering and refusing a call, the peer's
// BYE and CANCEL.
#include "sip/Call.h"
#include "media/CodecRegistry.h"
#include "sip/CallRequests.h"
#include "sip/CallSdes.h"
#include "sip/Responses.h"
#include "sip/SipEngine.h"
#include "base/SipError.h"

namespace talvo {

using enum TCallState;

namespace {

// Our answer's direction for an offer: the mirror of the peer's ("sendonly" is answered
// "recvonly"). An offer to the unspecified address 0.0.0.0 (the older form of hold) stops our
// RTP by itself and is answered as before.
std::string AnswerDirection(const TSipMessage& offer)
{
    const std::string& direction = offer.FSdpDirection;
    // The older form of hold: the far end names no address to send to.
    if (offer.FMediaAddress == "0.0.0.0")
        return direction == "sendonly" || direction == "sendrecv" || direction.empty() ? "recvonly" : "inactive";
    if (direction == "sendonly")
        return "recvonly";
    if (direction == "recvonly")
        return "sendonly";
    if (direction == "inactive")
        return "inactive";
    return "sendrecv";
}

} // namespace

void TSipEngine::HandleNewInvite(const TSipMessage& request)
{
    const ISipAccountPtr account = FirstAccount(request);
    if (!account || request.FRequestUser.empty())
        return;

    int payloadType = NegotiatePayload(OfferedCodecs(request));
    if (payloadType < 0 && request.FPayloads.empty()) {
        // No offer at all: ours will be in the answer, with our first choice.
        TLockGuard guard(FCodecsLock);
        if (!FCodecs.empty())
            payloadType = FCodecs.front();
    }
    if (payloadType < 0) {
        SendReply(request, BuildNotAcceptable(request), TReplyScope::Dialog);
        return;
    }

    const ISipEventHandlerPtr handler = GetEventHandler();
    const auto call =
        std::make_shared<TCall>(account, handler, request.FCallId, TMediaStream::TOptions{}, FOptions.Clock);
    if (!TakeCryptoOffer(*call, request)) {
        SendReply(request, BuildNotAcceptable(request), TReplyScope::Dialog);
        return;
    }
    call->SetRemoteRtpAddress(request.FMediaAddress);
    call->SetRemoteRtpPort(ParseIntOr(request.FMediaPort, 0));
    call->SetSilenceTimeout(FSilenceTimeout);
    call->SetSilenceThreshold(FSilenceThreshold);
    call->SetFromHeader(request.FFrom);
    call->SetToHeader(request.FTo);
    call->SetLocalUri(request.FToUri);
    call->SetRemoteUri(request.FFromUri);
    call->SetRemoteTag(request.FFromTag);
    call->SetCodec(CreateCodec(payloadType));
    TakePeerPayloadTypes(*call, request);
    call->SetAnswerDirection(AnswerDirection(request));
    call->SetSpeakerEnabled(true);
    call->SetMicrophoneEnabled(true);
    call->SetIncoming(true);
    call->SetViaHeaders(request.FVias);
    // Every answer to the INVITE goes back where it came from.
    call->SetResponseHost(request.FSourceHost);
    call->SetResponsePort(std::to_string(request.FSourcePort));
    call->SetTransport(request.FSourceTransport);
    call->SetConnection(request.FSourceConnection);
    call->SetRemoteCSeq(ParseIntOr(request.FCSeq, 0));
    call->SetLocalCSeq(NextCSeq());
    call->SetRouteSet(request);
    call->SetRemoteContact(request.ContactTarget());
    call->SetRemoteNumber(request.FFromUser);
    const size_t at = request.FToUri.find('@');
    call->SetCalledHost(at == std::string::npos ? std::string() : request.FToUri.substr(at + 1));
    {
        TLockGuard calls(FCallsLock);
        FCalls.push_back(call);
    }

    SendReply(request, BuildResponse(request, "100 Trying"), TReplyScope::Dialog);
    call->SetFromHeader(request.FFrom);
    call->SetToHeader(request.FTo);
    // The ringing already names our side of the dialog: its To tag is the one of our answer.
    SendReply(request, BuildCallResponse(*call, "180 Ringing"), TReplyScope::Dialog);
    // Ringing from now on, set here on the signalling thread like every other change of the
    // call's state: a CANCEL taken later finds it ringing and ends it, whenever the host gets to
    // the offer.
    call->SetState(csRinging);

    if (handler)
        handler->NotifyInvite(call);
    else
        RejectCall(call); // nobody to ring: busy
}

void TSipEngine::HandleReInvite(const ISipCallPtr& call, const TSipMessage& request)
{
    const TCallState state = call->GetState();
    if (state != csEstablished && state != csHeld && state != csReferSent && state != csReferAuthSent) {
        // The call is still being set up (or is over): the peer is to try again later.
        SendReply(request, BuildResponse(request, "491 Request Pending"), TReplyScope::Dialog);
        return;
    }
    if (!request.FMediaPort.empty() && !TakeCryptoOffer(*call, request)) {
        SendReply(request, BuildNotAcceptable(request), TReplyScope::Dialog);
        return;
    }
    call->SetLastStatus(0);
    call->SetViaHeaders(request.FVias);
    // The route set is the dialog's from its first INVITE on; a proxy records its route again
    // in a re-INVITE at most, and most do not, which must not leave our requests without it.
    if (request.FRecordRoutes)
        call->SetRouteSet(request);
    if (!request.FContactUri.empty())
        call->SetRemoteContact(request.ContactTarget());
    const int cseq = ParseIntOr(request.FCSeq, 0);
    call->SetLocalCSeq(cseq);
    call->SetRemoteCSeq(cseq);
    call->SetFromHeader(request.FFrom);
    call->SetToHeader("To: <" + request.FToUri + ">");
    // A peer that holds the call offers 0.0.0.0, and no RTP is sent to that.
    call->SetRemoteRtpPort(ParseIntOr(request.FMediaPort, 0));
    call->SetRemoteRtpAddress(request.FMediaAddress);
    ChooseCodec(*call, request);
    if (call->GetRemoteRtpPort() != 0 && !call->GetMediaActive())
        StartMedia(*call);
    // A peer that holds the call offers "sendonly" (or "inactive"): the answer mirrors it, we
    // send nothing meanwhile, and the host hears of it both when it starts and when it ends.
    bool holdChanged = false;
    if (!request.FMediaPort.empty()) {
        const bool wasHeld = call->GetHeldByPeer();
        std::string direction = AnswerDirection(request);
        if (state == csHeld) {
            // We hold the call ourselves: whatever the peer offers, we do not take its audio.
            direction = direction == "sendrecv" || direction == "sendonly" ? "sendonly" : "inactive";
        }
        call->SetAnswerDirection(direction);
        holdChanged = wasHeld != call->GetHeldByPeer();
        call->SetOnHold(state == csHeld || call->GetHeldByPeer());
    }
    call->SetSdpVersion(call->GetSdpVersion() + 1);
    SendReply(request, BuildOkWithSdp(*call), TReplyScope::Dialog);
    if (holdChanged)
        if (const ISipEventHandlerPtr handler = GetEventHandler())
            handler->NotifyHeldByPeer(call);
}

void TSipEngine::AnswerCall(const ISipCallPtr& call)
{
    if (!FLoop.IsCurrent())
        return FLoop.Call([&] { return AnswerCall(call); });
    // The caller gave up (CANCEL) before the user picked up: nothing is left to answer, and
    // media started now would run for a call nobody ends.
    if (call->GetEnded())
        return;
    SendInviteAnswer(*call, BuildOkWithSdp(*call));
    call->SetState(csEstablished);
    StartMedia(*call);
}

void TSipEngine::RejectCall(const ISipCallPtr& call)
{
    if (!FLoop.IsCurrent())
        return FLoop.Call([&] { return RejectCall(call); });
    SendInviteAnswer(*call, BuildCallResponse(*call, "486 Busy here"));
    call->SetState(csIdle);
}

void TSipEngine::HandleByeRequest(const TSipMessage& request)
{
    const ISipCallPtr call = FindDialog(request);
    if (!call) {
        AnswerUnknownDialog(request);
        return;
    }
    {
        call->SetRemoteCSeq(ParseIntOr(request.FCSeq, 0));
        if (!request.FVias.empty())
            call->SetViaHeaders(request.FVias);
        // The far end ended a call that went well: no failure to report.
        call->SetFailureCode(std::string());
        call->SetState(csIdle);
        call->GetEndedEvent().Set();
        SendReply(request, BuildResponse(request, "200 OK"), TReplyScope::Dialog);
    }
    RemoveCall(call);
}

void TSipEngine::HandleCancelRequest(const TSipMessage& request)
{
    // A CANCEL names the INVITE it cancels by that INVITE's branch and Call-ID; it only
    // stops a call that still rings here.
    const ISipCallPtr call = FindCall(request.FCallId);
    bool matches = false;
    bool ringing = false;
    if (call) {
        const std::string branch = TTransactions::TopBranch(request);
        matches = call->GetIncoming() && !branch.empty() && branch == TTransactions::BranchOf(call->GetViaHeaders()) &&
                  request.FFromTag == call->GetRemoteTag();
        ringing = matches && call->GetState() != csEstablished && call->GetState() != csHeld &&
                  call->GetState() != csReferSent && call->GetState() != csReferAuthSent && !call->GetEnded();
    }
    if (!matches) {
        AnswerUnknownDialog(request);
        return;
    }
    // Answered already (or ended): the CANCEL is acknowledged and changes nothing.
    SendReply(request, BuildResponse(request, "200 OK"), TReplyScope::Dialog);
    if (!ringing)
        return;
    {
        call->SetFailureCode(std::string());
        call->SetState(csIdle);
    }
    // Removed outside the call's lock: the call list's lock comes first.
    RemoveCall(call);
    StopMedia(*call);
    SendInviteAnswer(*call, BuildCallResponse(*call, "487 Request terminated"));
}

} // namespace talvo
