// Requests from peers (a new call, the peer's re-INVITE, BYE, CANCEL, INFO, OPTIONS, MESSAGE,
// NOTIFY), answering and refusing a call, and instant messages with their answers.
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
using AccountGuard = std::lock_guard<ISipAccount>;

// The DTMF-relay signal values 10 to 15 name the keys that are not digits.
std::string SignalKey(const std::string& signal)
{
    // The index is the signal value less 10: "11" gives i = 1 and so "#", "12" gives "A". Anything
    // else, such as "5" or a "#" sent as itself, comes back unchanged, so the result can be empty
    // or longer than one character and the caller has to check its length.
    static const char* const kNamed[] = {"*", "#", "A", "B", "C", "D"};
    for (int i = 0; i < 6; ++i)
        if (signal == std::to_string(10 + i))
            return kNamed[i];
    return signal;
}

} // namespace

void TSipEngine::HandleNewInvite(const TSipMessage& request)
{
    // FCallsLock is held by Dispatch.
    const ISipAccountPtr account = FirstAccount(request);
    // Both tests come before anything is built or sent, so an INVITE dropped here leaves no call
    // behind and gets no answer.
    if (!account || request.FRequestUser.empty())
        return;

    int payloadType = NegotiatePayload(request.FPayloads);
    if (payloadType < 0 && request.FPayloads.empty()) {
        // No offer at all: ours will be in the answer, with our first choice.
        std::lock_guard<std::mutex> guard(FCodecsLock);
        // With an empty codec list the type stays -1, and the INVITE is refused below like one
        // whose offer has no codec of ours.
        if (!FCodecs.empty())
            payloadType = FCodecs.front();
    }
    if (payloadType < 0) {
        SendToServer(*account, BuildNotAcceptable(request));
        return;
    }

    const ISipEventHandlerPtr handler = GetEventHandler();
    const auto call = std::make_shared<TCall>(account, handler, request.FCallId);
    // Held until the method returns, so also while the handler runs. A thread that finds the call
    // in the list cannot lock it half filled in.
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
    call->SetSpeakerEnabled(true);
    call->SetMicrophoneEnabled(true);
    call->SetIncoming(true);
    // RejectCall and HandleCancelRequest build their answers to this INVITE from the call alone,
    // so what those answers need of it has to be stored now.
    call->SetViaHeaders(request.FVias);
    call->SetResponseHost(request.FViaHost);
    call->SetResponsePort(request.FViaPort);
    call->SetRemoteCSeq(ParseIntOr(request.FCSeq, 0));
    // Each side of a dialog numbers its own requests, so ours start from the engine's counter and
    // not from the peer's CSeq.
    call->SetLocalCSeq(NextCSeq());
    call->SetRouteSet(request);
    call->SetRemoteContact(request.FContactUri);
    call->SetRemoteNumber(request.FFromUser);
    const size_t at = request.FToUri.find('@');
    // What follows the '@', with a port if there is one: "100@host:5060" gives "host:5060". A URI
    // without '@' gives an empty host.
    call->SetCalledHost(at == std::string::npos ? std::string() : request.FToUri.substr(at + 1));
    // Listed before the first answer goes out, so that a CANCEL or BYE from the caller finds the
    // call by its Call-ID.
    FCalls.push_back(call);

    // The 100 stops the caller from repeating the INVITE over UDP; the 180 below is what tells it
    // that the phone rings.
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
    // The codec is settled before media can start, and both come before the answer, which is built
    // from the call as it then stands.
    ChooseCodec(*call, request);
    // Port 0 means there is no stream to send to. Media that already runs is not started a second
    // time.
    if (call->GetRemoteRtpPort() != 0 && !call->GetMediaActive())
        StartMedia(*call);
    // A changed session description must carry a higher version than the last one, so the number
    // is raised before the answer is built.
    call->SetSdpVersion(call->GetSdpVersion() + 1);
    SendToServer(*call->GetAccount(), BuildOkWithSdp(*call));
}

void TSipEngine::AnswerCall(const ISipCallPtr& call)
{
    CallGuard guard(*call);
    // The answer goes out before the state changes and media starts: if building or sending it
    // throws, the call is left as it was.
    SendToServer(*call->GetAccount(), BuildOkWithSdp(*call));
    call->SetState(csEstablished);
    StartMedia(*call);
}

void TSipEngine::RejectCall(const ISipCallPtr& call)
{
    // Takes no lock of its own; HandleNewInvite calls this with the call's lock already held.
    SendToServer(*call->GetAccount(), BuildCallResponse(*call, "486 Busy here"));
}

void TSipEngine::HandleByeRequest(const TSipMessage& request)
{
    const ISipCallPtr call = FindCall(request.FCallId);
    if (!call)
        return;
    {
        CallGuard guard(*call);
        call->SetRemoteCSeq(ParseIntOr(request.FCSeq, 0));
        // The BYE's own Via headers replace those of the INVITE; a BYE without any leaves the
        // stored ones in place.
        if (!request.FVias.empty())
            call->SetViaHeaders(request.FVias);
        // The far end ended a call that went well: no failure to report.
        call->SetFailureCode(std::string());
        call->SetState(csIdle);
        // Set after the failure code and the state, so that whoever wakes on the event finds the
        // outcome already recorded.
        call->GetEndedEvent().Set();
        SendToVia(*call->GetAccount(), request, BuildResponse(request, "200 OK"));
    }
    RemoveCall(call);
}

void TSipEngine::HandleCancelRequest(const TSipMessage& request)
{
    const ISipCallPtr call = FindCall(request.FCallId);
    if (!call)
        return;
    {
        CallGuard guard(*call);
        call->SetFailureCode(std::string());
        call->SetState(csIdle);
    }
    // Removed outside the call's lock: the call list's lock comes first.
    RemoveCall(call);
    // The local pointer keeps the call alive after it has left the list, so its media and account
    // can still be used here.
    StopMedia(*call);
    ISipAccount& account = *call->GetAccount();
    // A CANCEL takes two answers: 200 for the CANCEL itself, built from the request, and 487 for
    // the INVITE it ends, built from what the call stored.
    SendToServer(account, BuildResponse(request, "200 OK"));
    SendToServer(account, BuildCallResponse(*call, "487 Request terminated"));
}

void TSipEngine::HandleInfoRequest(const TSipMessage& request)
{
    const ISipCallPtr call = FindCall(request.FCallId);
    if (!call)
        return;
    {
        // INFO is honoured only while the call's account is registered.
        AccountGuard accountGuard(*call->GetAccount());
        if (call->GetAccount()->GetState() != TRegistrationState::rsRegistered)
            return;
    }
    CallGuard guard(*call);
    call->SetRemoteCSeq(ParseIntOr(request.FCSeq, 0));
    // Answered before the signal is looked at, so an INFO that carries no usable key still gets
    // its 200.
    SendToServer(*call->GetAccount(), BuildOk(request));
    const std::string key = SignalKey(request.FSignal);
    // An empty signal, or one such as "16" that names no key, ends here without reaching the
    // handler.
    if (key.size() != 1)
        return;
    const char digit = key[0];
    if (const ISipEventHandlerPtr handler = GetEventHandler())
        handler->NotifyDtmf(call, digit);
    // The keys A to D are reported to the handler above but are not added to the received digits.
    // The digit is appended before the pulse, so a waiter that wakes finds it there.
    if ((digit >= '0' && digit <= '9') || digit == '*' || digit == '#') {
        call->SetReceivedDtmf(call->GetReceivedDtmf() + digit);
        call->GetDtmfEvent().Pulse();
    }
}

void TSipEngine::HandleOptionsRequest(const TSipMessage& request)
{
    if (const ISipAccountPtr account = FirstAccount(request))
        SendToServer(*account, BuildOptionsOk(request));
}

void TSipEngine::HandleMessageRequest(const TSipMessage& request)
{
    if (request.FRequestUser.empty())
        return;
    // The text reaches the application only through the log line of the datagram.
    if (const ISipAccountPtr account = FirstAccount(request))
        SendToServer(*account, BuildOk(request));
}

void TSipEngine::HandleNotifyRequest(const TSipMessage& request)
{
    const ISipAccountPtr account = FirstAccount(request);
    if (!account)
        return;
    const ISipCallPtr call = FindCall(request.FCallId);
    // Without a call, csIdle stands in and leads to the plain 200 below.
    const TCallState state = call ? call->GetState() : csIdle;
    if (call && (state == csReferSent || state == csReferAuthSent)) {
        // The transfer target took over: whatever the NOTIFY reports, our leg ends.
        SendToServer(*account, BuildResponse(request, "200 OK"));
        {
            CallGuard guard(*call);
            // HangUp is entered with the call established again, no longer in a transfer state,
            // and with this guard released.
            call->SetState(csEstablished);
        }
        HangUp(call);
        {
            CallGuard guard(*call);
            // Done after HangUp, so that whatever it left behind, a completed transfer ends idle
            // and with no failure code.
            call->SetFailureCode(std::string());
            call->SetState(csIdle);
        }
        RemoveCall(call);
    } else {
        SendToServer(*account, BuildResponse(request, "200 OK"));
    }
}

void TSipEngine::SendMessage(const ISipAccountPtr& account, const std::string& to, const std::string& text)
{
    CheckActive();
    // A line break in the address would start a header line of its own, and an angle bracket would
    // upset the brackets around a URI. The cast keeps bytes from 0x80 up, as in UTF-8, from
    // counting as negative and so as control characters. The check comes before a CSeq is used up.
    for (const char c : to)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '<' || c == '>')
            throw ESipError("invalid address");
    AccountGuard guard(*account);
    account->SetCSeq(NextCSeq());
    const std::string message = BuildMessage(*account, to, text);
    // Kept for a challenge: HandleMessageResponse sends the message again only while this text is
    // not empty.
    account->SetPendingMessage(text);
    SendToServer(*account, message);
}

void TSipEngine::SendMessageAuth(const TSipMessage& challenge, const ISipAccountPtr& account)
{
    CheckActive();
    // HandleMessageResponse already holds this lock when it calls here, so the account's lock must
    // be one that a thread can take twice.
    AccountGuard guard(*account);
    account->SetCSeq(NextCSeq());
    const std::string message = BuildMessageAuth(challenge, *account, challenge.FToUser);
    // Cleared only after the request is built, since the text is not passed in and is taken from
    // the account. A second challenge then finds nothing pending, which ends the exchange.
    account->SetPendingMessage(std::string());
    SendToServer(*account, message);
}

void TSipEngine::HandleMessageResponse(const TSipMessage& response)
{
    const ISipAccountPtr account = FirstAccount(response);
    if (!account)
        return;
    const std::string& status = response.FStatusCode;
    AccountGuard guard(*account);
    if (status == "401" || status == "407") {
        // Sent again with credentials once; the resend clears the pending text.
        if (!account->GetPendingMessage().empty())
            SendMessageAuth(response, account);
    } else {
        account->SetPendingMessage(std::string());
    }
}

} // namespace talvo
