// What the engine does on its own within a call (INVITE, BYE, CANCEL, hold, transfer, INFO)
// and what it does with the answers.
#include "sip/Call.h"
#include "sip/CallRequests.h"
#include "base/Identifiers.h"
#include "sip/Responses.h"
#include "sip/SipEngine.h"
#include "base/SipError.h"

namespace talvo {

namespace {

using CallGuard = std::lock_guard<ISipCall>;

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

void StoreChallenge(ISipCall& call, const TSipMessage& response)
{
    call.SetAuthStatus(response.FStatusCode);
    call.SetAuthOpaque(response.FOpaque);
    call.SetState(2);
    call.SetAuthQop(response.FQop);
    call.SetAuthNonce(response.FNonce);
    call.SetAuthRealm(response.FRealm);
}

} // namespace

ISipCallPtr TSipEngine::MakeCall(const ISipAccountPtr& account, const std::string& number, int inDevice,
                                 int outDevice)
{
    CheckUriPart(number);
    auto call = std::make_shared<TCall>(account, GetEventHandler(), std::string());
    call->SetMicrophoneDevice(inDevice);
    call->SetSpeakerDevice(outDevice);
    call->SetIncoming(false);
    call->SetSilenceTimeout(FSilenceTimeout);
    call->SetSilenceThreshold(FSilenceThreshold);
    call->SetRemoteNumber(number);
    call->SetLocalCSeq(NextCSeq());
    if (number.find('@') != std::string::npos)
        call->SetRemoteUri("sip:" + number);
    else
        call->SetRemoteUri("sip:" + number + "@" + account->GetDomain());
    call->SetLocalUri("sip:" + account->GetUserName() + "@" + account->GetDomain());
    {
        std::lock_guard<std::recursive_mutex> guard(FCallsLock);
        FCalls.push_back(call);
    }
    CallGuard guard(*call);
    const std::string text = BuildInvite(*call, GetCodecList());
    call->SetState(1);
    SendToServer(*account, text);
    return call;
}

void TSipEngine::SendInvite(const ISipCallPtr& call)
{
    CheckActive();
    call->SetLocalCSeq(NextCSeq());
    SendToServer(*call->GetAccount(), BuildInvite(*call, GetCodecList()));
}

void TSipEngine::SendInviteAuth(const ISipCallPtr& call)
{
    CheckActive();
    call->SetLocalCSeq(NextCSeq());
    SendToServer(*call->GetAccount(), BuildInviteAuth(*call, GetCodecList()));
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
    CallGuard guard(*call);
    ISipAccount& account = *call->GetAccount();
    const std::string& status = response.FStatusCode;
    const uint8_t state = call->GetState();
    const bool handled = state == 1 || state == 2 || state == 3 || state == 4 || state == 7;
    if (!handled) {
        // A 487 is acknowledged whatever became of the call, so the peer stops repeating it.
        if (status == "487")
            SendToServer(account, BuildAckForFailure(response));
        return;
    }

    call->SetLastStatus(ParseIntOr(status, 0));
    const bool sameCSeq = ParseIntOr(response.FCSeq, -1) == call->GetLocalCSeq();

    if (IsChallenge(status)) {
        SendToServer(account, BuildAckForFailure(response));
        if (sameCSeq)
            call->SetRouteSet(response);
        if ((state == 1 || state == 7) && status != "403" && sameCSeq) {
            StoreChallenge(*call, response);
            call->SetBranch(NewBranch());
            SendInviteAuth(call);
        } else if (sameCSeq) {
            // Refused, or challenged a second time: the call ends.
            SendToServer(account, BuildAckForFailure(response));
            StopMedia(*call);
            call->SetState(0);
            call->GetEndedEvent().Set();
            call->SetFailureCode(status);
            RemoveCall(call);
        }
        return;
    }

    if (status == "100") {
        if (state == 1 || state == 2)
            call->SetViaHeaders(response.FVias);
        return;
    }

    if (status == "180" || status == "183") {
        if (state != 1 && state != 2 && state != 3)
            return;
        call->SetState(3);
        call->SetViaHeaders(response.FVias);
        call->SetRouteSet(response);
        call->SetRemoteContact(response.FContactUri);
        call->SetLocalCSeq(ParseIntOr(response.FCSeq, 1));
        call->SetRemoteCSeq(0);
        call->SetRemoteTag(response.FToTag);
        call->SetRemoteUri(response.FToUri);
        call->SetRemoteRtpPort(ParseIntOr(response.FMediaPort, 0));
        call->SetRemoteRtpAddress(response.FMediaAddress);
        ChooseCodec(*call, response);
        if (call->GetRemoteRtpPort() != 0 && !call->GetMediaActive())
            StartMedia(*call); // early media
        if (status == "180") {
            if (const ISipEventHandlerPtr handler = GetEventHandler())
                handler->NotifyRingback(call);
            call->GetRingbackEvent().Pulse();
        }
        return;
    }

    if (status == "200") {
        ChooseCodec(*call, response);
        if (call->GetRemoteTag().empty())
            call->SetRemoteTag(call->GetIncoming() ? response.FFromTag : response.FToTag);
        // The answer to our hold re-INVITE leaves the call held.
        if (state != 7)
            call->SetState(4);
        call->SetViaHeaders(response.FVias);
        if (response.FRecordRoutes)
            call->SetRouteSet(response);
        call->SetResponseHost(response.FViaHost);
        call->SetResponsePort(response.FViaPort);
        call->SetRemoteContact(response.FContactUri);

        const int port = ParseIntOr(response.FMediaPort, 0);
        const std::string& address = response.FMediaAddress;
        if (port != call->GetRemoteRtpPort() || address != call->GetRemoteRtpAddress()) {
            if (call->GetRemoteRtpAddress() != "0.0.0.0" && address != "0.0.0.0" && !address.empty() &&
                port != 0) {
                StopMedia(*call);
                call->SetRemoteRtpPort(port);
                call->SetRemoteRtpAddress(address);
                StartMedia(*call);
            }
        }
        SendToServer(account, BuildAck(*call, response));
        if (const ISipEventHandlerPtr handler = GetEventHandler())
            handler->NotifyInviteOk(call);
        call->GetAnsweredEvent().Set();
        return;
    }

    if (IsFinalFailure(status) && state != 4) {
        SendToServer(account, BuildAckForFailure(response));
        StopMedia(*call);
        call->SetState(0);
        call->SetFailureCode(status);
        RemoveCall(call);
        return;
    }
    if (status.empty() || status[0] == '1')
        return;
    // A failure to a re-INVITE of an established call, or a 2xx other than 200.
    SendToServer(account, BuildAckForFailure(response));
}

void TSipEngine::HangUp(const ISipCallPtr& call)
{
    CallGuard guard(*call);
    call->GetEndedEvent().Set();
    const uint8_t state = call->GetState();
    if (state == 4 || state == 7) {
        call->SetBranch(NewBranch());
        call->SetLocalCSeq(NextCSeq());
        SendToServer(*call->GetAccount(), BuildBye(*call));
    } else if (!call->GetIncoming()) {
        SendToServer(*call->GetAccount(), BuildCancel(*call));
        StopMedia(*call);
    }
    // The state changes when the answer arrives.
}

void TSipEngine::HandleByeResponse(const TSipMessage& response)
{
    const ISipCallPtr call = FindCall(response.FCallId);
    if (!call)
        return;
    {
        CallGuard guard(*call);
        call->SetRemoteCSeq(ParseIntOr(response.FCSeq, 0));
        if (!response.FVias.empty())
            call->SetViaHeaders(response.FVias);
        call->SetState(0);
    }
    call->SetFailureCode(response.FStatusCode);
    RemoveCall(call);
}

void TSipEngine::HandleCancelResponse(const TSipMessage& response)
{
    const ISipCallPtr call = FindCall(response.FCallId);
    if (!call)
        return;
    if (response.FStatusCode == "200") {
        // The call stays listed; the 487 to the INVITE is still to come.
        CallGuard guard(*call);
        call->SetState(0);
    } else if (response.FStatusCode == "487") {
        SendToServer(*call->GetAccount(), BuildAckForFailure(response));
        HandleCancelRequest(response);
    }
}

void TSipEngine::HoldCall(const ISipCallPtr& call)
{
    CallGuard guard(*call);
    call->SetOnHold(true);
    call->SetMediaDirection("sendonly");
    call->SetSdpVersion(call->GetSdpVersion() + 1);
    call->SetBranch(NewBranch());
    call->SetState(7);
    SendReInvite(call);
}

void TSipEngine::ResumeCall(const ISipCallPtr& call)
{
    CallGuard guard(*call);
    call->SetOnHold(false);
    call->SetMediaDirection("sendrecv");
    call->SetSdpVersion(call->GetSdpVersion() + 1);
    call->SetBranch(NewBranch());
    SendReInvite(call);
    call->SetState(4);
}

void TSipEngine::TransferCall(const ISipCallPtr& call, const std::string& target)
{
    CheckUriPart(target);
    CallGuard guard(*call);
    call->SetBranch(NewBranch());
    if (call->GetIncoming() && call->GetState() == 3) {
        // Not answered yet: send the caller elsewhere.
        SendToServer(*call->GetAccount(), BuildRedirect(*call, target));
        call->SetState(0);
        return;
    }
    CheckActive();
    call->SetTransferTarget(target);
    call->SetState(8);
    call->SetLocalCSeq(NextCSeq());
    SendToServer(*call->GetAccount(), BuildRefer(*call, target));
}

void TSipEngine::SendReferAuth(const ISipCallPtr& call, const std::string& target)
{
    call->SetState(9);
    CheckActive();
    call->SetBranch(NewBranch());
    call->SetLocalCSeq(NextCSeq());
    SendToServer(*call->GetAccount(), BuildReferAuth(*call, target));
}

void TSipEngine::HandleReferResponse(const TSipMessage& response)
{
    if (!IsChallenge(response.FStatusCode))
        return; // 202 and the rest change nothing; the NOTIFY completes the transfer
    const ISipCallPtr call = FindCall(response.FCallId);
    if (!call)
        return;
    CallGuard guard(*call);
    SendToServer(*call->GetAccount(), BuildAckForFailure(response));
    if (ParseIntOr(response.FCSeq, -1) == call->GetLocalCSeq())
        call->SetRouteSet(response);
    if (call->GetState() == 8) {
        StoreChallenge(*call, response);
        call->SetBranch(NewBranch());
        SendReferAuth(call, call->GetTransferTarget());
    } else {
        // Refused again: the transfer is abandoned and the call goes on.
        call->SetState(4);
    }
}

void TSipEngine::SendInfoDtmf(const ISipCallPtr& call, const std::string& digit)
{
    CheckUriPart(digit);
    call->SetLocalCSeq(NextCSeq());
    SendToServer(*call->GetAccount(), BuildInfoDtmf(*call, digit));
}

} // namespace talvo
