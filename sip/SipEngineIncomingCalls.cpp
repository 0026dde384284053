// Calls from peers: a new call, the peer's re-INVITE, answering and refusing a call, the peer's
// BYE and CANCEL.
#include "sip/Call.h"
#include "media/CodecRegistry.h"
#include "sip/CallRequests.h"
#include "sip/Responses.h"
#include "sip/SipEngine.h"
#include "base/SipError.h"

namespace talvo {

using enum TCallState;

namespace {

using CallGuard = std::lock_guard<ISipCall>;

// Our answer's direction for an offer: the mirror of the peer's ("sendonly" is answered
// "recvonly"). An offer to the unspecified address 0.0.0.0 (the older form of hold) stops our
// RTP by itself and is answered as before.
std::string AnswerDirection(const TSipMessage& offer)
{
    const std::string& direction = offer.FSdpDirection;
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
        SendAnswer(*account, request, BuildNotAcceptable(request));
        return;
    }

    const ISipEventHandlerPtr handler = GetEventHandler();
    const auto call = std::make_shared<TCall>(account, handler, request.FCallId);
    CallGuard guard(*call);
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
    call->SetResponseHost(request.FViaHost);
    call->SetResponsePort(request.FViaPort);
    call->SetRemoteCSeq(ParseIntOr(request.FCSeq, 0));
    call->SetLocalCSeq(NextCSeq());
    call->SetRouteSet(request);
    call->SetRemoteContact(request.FContactUri);
    call->SetRemoteNumber(request.FFromUser);
    const size_t at = request.FToUri.find('@');
    call->SetCalledHost(at == std::string::npos ? std::string() : request.FToUri.substr(at + 1));
    FCalls.push_back(call);

    SendToVia(*account, request, BuildResponse(request, "100 Trying"));
    call->SetFromHeader(request.FFrom);
    call->SetToHeader(request.FTo);
    SendToVia(*account, request, BuildResponse(request, "180 Ringing"));

    if (handler)
        handler->NotifyInvite(call);
    else
        RejectCall(call); // nobody to ring: busy
}

void TSipEngine::HandleReInvite(const ISipCallPtr& call, const TSipMessage& request)
{
    CallGuard guard(*call);
    if (call->GetState() != csEstablished)
        return;
    call->SetLastStatus(0);
    call->SetViaHeaders(request.FVias);
    // The route set is the dialog's from its first INVITE on; a proxy records its route again
    // in a re-INVITE at most, and most do not, which must not leave our requests without it.
    if (request.FRecordRoutes)
        call->SetRouteSet(request);
    call->SetRemoteContact(request.FContactUri);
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
        call->SetAnswerDirection(AnswerDirection(request));
        holdChanged = wasHeld != call->GetHeldByPeer();
        call->SetOnHold(call->GetHeldByPeer());
    }
    call->SetSdpVersion(call->GetSdpVersion() + 1);
    SendForCall(*call, BuildOkWithSdp(*call));
    if (holdChanged)
        if (const ISipEventHandlerPtr handler = GetEventHandler())
            handler->NotifyHeldByPeer(call);
}

void TSipEngine::AnswerCall(const ISipCallPtr& call)
{
    CallGuard guard(*call);
    // The caller gave up (CANCEL) before the user picked up: nothing is left to answer, and
    // media started now would run for a call nobody ends.
    if (call->GetEnded())
        return;
    SendForCall(*call, BuildOkWithSdp(*call));
    call->SetState(csEstablished);
    StartMedia(*call);
}

void TSipEngine::RejectCall(const ISipCallPtr& call)
{
    SendForCall(*call, BuildCallResponse(*call, "486 Busy here"));
}

void TSipEngine::HandleByeRequest(const TSipMessage& request)
{
    const ISipCallPtr call = FindCall(request.FCallId);
    if (!call) {
        AnswerUnknownDialog(request);
        return;
    }
    {
        CallGuard guard(*call);
        call->SetRemoteCSeq(ParseIntOr(request.FCSeq, 0));
        if (!request.FVias.empty())
            call->SetViaHeaders(request.FVias);
        // The far end ended a call that went well: no failure to report.
        call->SetFailureCode(std::string());
        call->SetState(csIdle);
        call->GetEndedEvent().Set();
        SendToVia(*call->GetAccount(), request, BuildResponse(request, "200 OK"));
    }
    RemoveCall(call);
}

void TSipEngine::HandleCancelRequest(const TSipMessage& request)
{
    const ISipCallPtr call = FindCall(request.FCallId);
    if (!call) {
        AnswerUnknownDialog(request);
        return;
    }
    {
        CallGuard guard(*call);
        call->SetFailureCode(std::string());
        call->SetState(csIdle);
    }
    // Removed outside the call's lock: the call list's lock comes first.
    RemoveCall(call);
    StopMedia(*call);
    ISipAccount& account = *call->GetAccount();
    SendAnswer(account, request, BuildResponse(request, "200 OK"));
    SendForCall(*call, BuildCallResponse(*call, "487 Request terminated"));
}

} // namespace talvo
