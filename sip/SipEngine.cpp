#include "sip/SipEngine.h"
#include "base/ThreadPriority.h"
#include "sip/Call.h"
#include "media/CodecRegistry.h"
#include "media/PayloadType.h"
#include "sip/Account.h"
#include "sip/CallRequests.h"
#include "sip/Responses.h"
#include "base/SipError.h"
#include "sound/WavFile.h"
#include "sound/WavStream.h"
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <thread>

namespace talvo {

using enum TCallState;
using enum TRegistrationState;

namespace {

using CallsGuard = TLockGuard<TRecursiveMutex>;

// The pause after each hang-up or unregistration of a shutdown, so that the requests do not
// leave in one burst.
constexpr auto kShutdownPause = std::chrono::milliseconds(100);

// A peer may name any host in its Via line. Answers go there only when it is a literal
// unicast IPv4 address: no name is resolved on a peer's word, and no answer is sent to a
// broadcast, multicast or unspecified address.
bool IsUnicastIPv4(const std::string& host)
{
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1)
        return false;
    const uint32_t a = ntohl(address.s_addr);
    const uint32_t first = a >> 24;
    return first != 0 && first < 224;
}

// A request of a shutdown that cannot be sent (a server name that never resolved, say) does
// not keep the engine from shutting down.
template <typename TStep>
void ShutdownStep(TStep step)
{
    try {
        step();
    } catch (const ESipError&) {
    }
}

} // namespace

ISipEnginePtr CreateSipEngine(int localPort)
{
    return std::make_shared<TSipEngine>(localPort);
}

TSipEngine::TSipEngine(int localPort) : TSipEngine(localPort, TOptions{})
{
}

TSipEngine::TSipEngine(int localPort, TOptions options)
    : FCodecs(DefaultPayloadList()), FLocalPort(localPort), FOptions(std::move(options))
{
}

TSipEngine::~TSipEngine()
{
    try {
        SetActive(false);
    } catch (...) {
        // A destructor reports nothing; the lists are dropped anyway.
    }
}

// ---- Event sink and settings ----

ISipEventHandlerPtr TSipEngine::GetEventHandler()
{
    TLockGuard guard(FHandlerLock);
    return FEventHandler;
}

void TSipEngine::SetEventHandler(const ISipEventHandlerPtr& handler)
{
    TLockGuard guard(FHandlerLock);
    FEventHandler = handler;
}

TDateTime TSipEngine::CurrentTime()
{
    return FOptions.Clock ? FOptions.Clock() : Now();
}

void TSipEngine::SetCodecs(const std::vector<int>& payloadTypes)
{
    std::vector<int> codecs;
    for (int type : payloadTypes)
        if (IsCodecRegistered(type))
            codecs.push_back(type);
    TLockGuard guard(FCodecsLock);
    FCodecs = std::move(codecs);
}

int TSipEngine::NextCSeq()
{
    return ++FCSeq;
}

int TSipEngine::GetCodecCount()
{
    TLockGuard guard(FCodecsLock);
    return static_cast<int>(FCodecs.size());
}

int TSipEngine::GetCodec(int index)
{
    TLockGuard guard(FCodecsLock);
    if (index < 0 || static_cast<size_t>(index) >= FCodecs.size())
        throw ESipError("codec index out of range");
    return FCodecs[static_cast<size_t>(index)];
}

std::string TSipEngine::GetCodecList()
{
    TLockGuard guard(FCodecsLock);
    std::string list;
    for (int type : FCodecs) {
        if (!list.empty())
            list += ' ';
        list += std::to_string(type);
    }
    return list;
}

int TSipEngine::NegotiatePayload(const std::vector<int32_t>& offer)
{
    const std::vector<int> defaults = DefaultPayloadList();
    TLockGuard guard(FCodecsLock);
    // With the default order, which our offers keep narrowband, a wideband codec wins when
    // the offer puts it before every other codec we take; a user's own order is kept as given.
    if (FCodecs == defaults)
        for (const int type : offer) {
            if (std::find(FCodecs.begin(), FCodecs.end(), type) != FCodecs.end())
                break;
            if (std::find(std::begin(kWidebandPayloads), std::end(kWidebandPayloads), type) !=
                    std::end(kWidebandPayloads) &&
                IsCodecRegistered(type))
                return type;
        }
    for (int type : FCodecs)
        if (std::find(offer.begin(), offer.end(), type) != offer.end())
            return type;
    return -1;
}

// ---- Life cycle ----

void TSipEngine::SetActive(bool value)
{
    if (value) {
        if (FActive)
            throw ESipError("Already active");
        FActive = true;
        // A socket that cannot be opened leaves the engine active without one: sends do
        // nothing until the engine is deactivated.
        auto socket = std::make_unique<TUdpSocket>(
            FLocalPort, [this](const std::string&, int, const void* data, int len) { HandleDatagram(data, len); },
            [this] { SendKeepAlives(); }, FOptions.KeepAlivePeriodMs, false,
            // Signalling must not wait behind ordinary work.
            [] { RaiseThreadPriority(); });
        FLocalPort = socket->LocalPort();
        TLockGuard guard(FSocketLock);
        FSocket = std::move(socket);
        return;
    }

    if (!FActive)
        return;
    {
        // Every call ends with the engine, whatever its state: nothing would stop the audio of
        // a call the engine no longer knows, nor tell the host that its line is free.
        CallsGuard guard(FCallsLock);
        for (const ISipCallPtr& call : std::vector<ISipCallPtr>(FCalls)) {
            bool sent = false;
            ShutdownStep([&] { sent = EndCallForShutdown(call); });
            if (sent)
                std::this_thread::sleep_for(kShutdownPause);
        }
    }
    {
        std::lock_guard<TSipAccounts> guard(FAccounts);
        for (int i = 0; i < FAccounts.Count(); ++i) {
            const ISipAccountPtr account = FAccounts.GetItem(i);
            bool registered;
            {
                std::lock_guard<ISipAccount> accountGuard(*account);
                registered = account->GetState() == rsRegistered;
            }
            if (registered) {
                ShutdownStep([&] { Unregister(account); });
                std::this_thread::sleep_for(kShutdownPause);
            }
        }
        FAccounts.Clear();
    }
    {
        CallsGuard guard(FCallsLock);
        FCalls.clear();
    }
    FActive = false;
    std::unique_ptr<TUdpSocket> socket;
    {
        TLockGuard guard(FSocketLock);
        socket = std::move(FSocket);
    }
    // Destroyed outside every lock: it waits for the receive thread, which may be about to
    // take one of them.
    socket.reset();
    // Nothing is left to repeat nor to wait for.
    FTransactions.Clear();
}

ISipAccountPtr TSipEngine::AddAccount(const std::string& stun, const std::string& server, const std::string& user,
                                      const std::string& password, const std::string& proxy)
{
    const size_t colon = server.find(':');
    const std::string domain = server.substr(0, colon);
    const int port = colon == std::string::npos ? 5060 : ParseIntOr(server.substr(colon + 1, 10), 5060);
    auto account = std::make_shared<TAccount>(stun, domain, user, password, proxy);
    account->SetPort(port);
    account->SetLocalPort(FLocalPort);
    FAccounts.Add(account);
    return account;
}

ISipAccountPtr TSipEngine::FindAccount(const std::string& key)
{
    return FAccounts.FindByCallId(key);
}

std::vector<ISipCallPtr> TSipEngine::Calls()
{
    CallsGuard guard(FCallsLock);
    return FCalls;
}

// ---- Sending ----

void TSipEngine::SendData(const void* data, int len, const std::string& host, int port)
{
    TLockGuard guard(FSocketLock);
    if (FSocket)
        FSocket->SendTo(host, port, data, len);
}

void TSipEngine::SendText(const std::string& text, const std::string& host, int port)
{
    TLockGuard guard(FSocketLock);
    if (!FSocket)
        return;
    // On record before it leaves: its answer may come back before the send returns.
    FTransactions.Sent(text, host, port);
    FSocket->SendTo(host, port, text.data(), static_cast<int>(text.size()));
}

void TSipEngine::SendToServer(ISipAccount& account, const std::string& text)
{
    SendText(text, account.GetServerAddress(), account.GetPort());
}

void TSipEngine::SendForCall(ISipCall& call, const std::string& text)
{
    ISipAccount& account = *call.GetAccount();
    if (account.GetDirect()) {
        // No server between the phones: the peer listens where its contact says.
        std::string host = call.GetRemoteContact();
        host = host.substr(host.find('@') == std::string::npos ? 0 : host.find('@') + 1);
        host = host.substr(0, host.find_first_of(";>"));
        int port = 5060;
        if (const size_t colon = host.find(':'); colon != std::string::npos) {
            port = ParseIntOr(host.substr(colon + 1), 0);
            host.erase(colon);
        }
        if (!IsUnicastIPv4(host) || port <= 0 || port >= 65536) {
            host = call.GetResponseHost();
            port = ParseIntOr(call.GetResponsePort(), 0);
        }
        if (IsUnicastIPv4(host) && port > 0 && port < 65536) {
            SendText(text, host, port);
            return;
        }
    }
    SendToServer(account, text);
}

void TSipEngine::SendAnswer(ISipAccount& account, const TSipMessage& request, const std::string& text)
{
    if (account.GetDirect())
        SendToVia(account, request, text);
    else
        SendToServer(account, text);
}

void TSipEngine::SendToVia(ISipAccount& account, const TSipMessage& request, const std::string& text)
{
    const bool usable = IsUnicastIPv4(request.FViaHost);
    const std::string host = usable ? request.FViaHost : account.GetServerAddress();
    const int port = usable ? ParseIntOr(request.FViaPort, account.GetPort()) : account.GetPort();
    SendText(text, host, port > 0 && port < 65536 ? port : account.GetPort());
}

void TSipEngine::CheckActive()
{
    if (!FActive)
        throw ESipError("not active");
}

void TSipEngine::SendKeepAlives()
{
    static const std::string kKeepAlive = "\r\n\r\n";
    std::lock_guard<TSipAccounts> guard(FAccounts);
    for (int i = 0; i < FAccounts.Count(); ++i) {
        const ISipAccountPtr account = FAccounts.GetItem(i);
        try {
            SendToServer(*account, kKeepAlive);
        } catch (const ESipError&) {
            // One unreachable server does not keep the others from their keep-alive.
        }
    }
}

// ---- Receiving and routing ----

void TSipEngine::HandleDatagram(const void* data, int len)
{
    const std::string_view datagram(static_cast<const char*>(data), static_cast<size_t>(len));
    // A STUN message starts with two zero bits (its type is below 0x4000); a SIP message starts
    // with a method name or "SIP/2.0", printable text.
    if (!datagram.empty() && static_cast<unsigned char>(datagram[0]) < 0x40) {
        HandleStunResponse(datagram);
    } else {
        const TSipMessage message(datagram);
        // A repeat of what has been dealt with is answered (if at all) by the transactions.
        if (FTransactions.Received(message))
            Dispatch(message);
    }
    if (const ISipEventHandlerPtr handler = GetEventHandler())
        handler->NotifyLog(std::string(datagram));
}

ISipCallPtr TSipEngine::FindCall(const std::string& callId)
{
    CallsGuard guard(FCallsLock);
    for (const ISipCallPtr& call : FCalls)
        if (call->GetCallId() == callId)
            return call;
    return nullptr;
}

ISipAccountPtr TSipEngine::FirstAccount(const TSipMessage& message)
{
    return FAccounts.FindByUser(message.FRequestUser, message.FToHost);
}

void TSipEngine::AnswerUnknownDialog(const TSipMessage& request)
{
    // Without an answer the peer repeats its request for half a minute, and keeps a dialog
    // alive that we ended.
    if (const ISipAccountPtr account = FirstAccount(request))
        SendToVia(*account, request, BuildResponse(request, "481 Call/Transaction Does Not Exist"));
}

void TSipEngine::Dispatch(const TSipMessage& message)
{
    const std::string& method = message.FCSeqMethod;
    // Any line that starts with "SIP/2.0" gives a status code, body lines included, so a
    // NOTIFY carrying a transfer's progress ("message/sipfrag": "SIP/2.0 200 OK") or a MESSAGE
    // whose text starts so would pass for a response. We send no NOTIFY, so every NOTIFY is a
    // request; a MESSAGE is a request when its first line names a user to deliver it to.
    bool request = message.FStatusCode.empty();
    if (method == "NOTIFY")
        request = true;
    else if (method == "MESSAGE")
        request = !message.FRequestUser.empty();
    if (method == "INVITE") {
        CallsGuard guard(FCallsLock);
        const ISipCallPtr call = FindCall(message.FCallId);
        if (!call) {
            // An INVITE with a To tag belongs to a dialog; one we do not know is over.
            if (request && !message.FToTag.empty())
                AnswerUnknownDialog(message);
            else if (request)
                HandleNewInvite(message);
        } else if (request) {
            HandleReInvite(call, message);
        } else {
            HandleInviteResponse(call, message);
        }
    } else if (method == "CANCEL") {
        if (request)
            HandleCancelRequest(message);
        else
            HandleCancelResponse(message);
    } else if (method == "BYE") {
        if (request)
            HandleByeRequest(message);
        else
            HandleByeResponse(message);
    } else if (method == "REFER") {
        if (request)
            HandleReferRequest(message);
        else
            HandleReferResponse(message);
    } else if (method == "INFO") {
        if (request)
            HandleInfoRequest(message);
    } else if (method == "OPTIONS") {
        if (request)
            HandleOptionsRequest(message);
    } else if (method == "MESSAGE") {
        if (request)
            HandleMessageRequest(message);
        else
            HandleMessageResponse(message);
    } else if (method == "NOTIFY") {
        if (request)
            HandleNotifyRequest(message);
    } else if (method == "REGISTER") {
        if (!request)
            HandleRegisterResponse(message);
    }
}

// ---- Calls ----

std::vector<int32_t> TSipEngine::OfferedCodecs(const TSipMessage& message)
{
    // A dynamic payload type (96 and up) is what its rtpmap line says: Speex under any number
    // is our 110, anything else under one (another codec, telephone events) is not ours. A
    // dynamic type without rtpmap keeps its number, as peers that leave the line out expect.
    std::vector<int32_t> codecs;
    for (const int32_t type : message.FPayloads) {
        if (type < 96) {
            codecs.push_back(type);
            continue;
        }
        const std::string encoding = message.RtpMapOf(type);
        if (encoding.empty())
            codecs.push_back(type);
        else if (encoding == "speex/8000")
            codecs.push_back(kPayloadSpeex);
        else if (encoding == "opus/48000/2")
            codecs.push_back(kPayloadOpus);
    }
    return codecs;
}

void TSipEngine::TakePeerPayloadTypes(ISipCall& call, const TSipMessage& message)
{
    int speex = kPayloadSpeex;
    int events = kPayloadTelephoneEvent;
    int opus = kPayloadOpus;
    for (const TSipMessage::TRtpMap& map : message.FRtpMaps) {
        if (map.Encoding == "speex/8000")
            speex = map.Type;
        else if (map.Encoding == "telephone-event/8000")
            events = map.Type;
        else if (map.Encoding == "opus/48000/2")
            opus = map.Type;
    }
    call.SetPeerPayloadTypes(speex, events);
    // Opus keeps the peer's number in its codec, which the call has been given by now.
    if (const IAudioCodecPtr codec = call.GetCodec(); codec && codec->GetPayloadType() == kPayloadOpus)
        codec->SetWirePayloadType(opus);
}

void TSipEngine::ChooseCodec(ISipCall& call, const TSipMessage& message)
{
    if (message.FPayloads.empty())
        return;
    const int type = NegotiatePayload(OfferedCodecs(message));
    const IAudioCodecPtr codec = call.GetCodec();
    if (!codec || codec->GetPayloadType() != type)
        call.SetCodec(type >= 0 ? CreateCodec(type) : nullptr);
    TakePeerPayloadTypes(call, message);
}

void TSipEngine::StartMedia(ISipCall& call)
{
    call.SetMediaActive(true);
}

void TSipEngine::StopMedia(ISipCall& call)
{
    if (call.GetMediaActive())
        call.SetMediaActive(false);
}

bool TSipEngine::EndCallForShutdown(const ISipCallPtr& call)
{
    std::lock_guard<ISipCall> guard(*call);
    bool sent = false;
    switch (call->GetState()) {
    case csEstablished:
    case csHeld:
    case csReferSent:
    case csReferAuthSent:
        HangUp(call); // BYE
        sent = true;
        break;
    case csInviteSent:
    case csInviteAuthSent:
    case csRinging:
        if (call->GetIncoming()) {
            // Offered to the host and not answered: the caller stops hearing it ring.
            SendForCall(*call, BuildCallResponse(*call, "480 Temporarily Unavailable"));
        } else {
            HangUp(call); // CANCEL
        }
        sent = true;
        break;
    case csIdle:
        // Not offered yet, or already ended (a CANCEL waiting for its 487, say).
        if (call->GetIncoming() && !call->GetEnded()) {
            SendForCall(*call, BuildCallResponse(*call, "480 Temporarily Unavailable"));
            sent = true;
        }
        break;
    }
    StopMedia(*call);
    call->SetState(csIdle);
    return sent;
}

void TSipEngine::RemoveCall(const ISipCallPtr& call)
{
    if (!call)
        return;
    bool hangUp;
    {
        std::lock_guard<ISipCall> guard(*call);
        hangUp = call->GetMediaActive() && call->GetState() != csIdle;
    }
    if (hangUp) {
        HangUp(call);
        std::this_thread::sleep_for(kShutdownPause);
    }
    {
        // A call whose media never ran keeps its state (a refused incoming call leaves the
        // list still idle); one whose media ran ends here (the hang-up above stopped it).
        std::lock_guard<ISipCall> guard(*call);
        const bool ran = hangUp || call->GetMediaActive();
        StopMedia(*call);
        if (ran && call->GetState() != csIdle)
            call->SetState(csIdle);
    }
    CallsGuard guard(FCallsLock);
    const auto it = std::find(FCalls.begin(), FCalls.end(), call);
    if (it != FCalls.end())
        FCalls.erase(it);
}

void TSipEngine::PlayWavFile(const ISipCallPtr& call, const std::string& fileName)
{
    auto source = std::make_shared<TWavFile>(fileName);
    std::lock_guard<ISipCall> guard(*call);
    call->PlayWav(source);
}

void TSipEngine::SpeakText(const ISipCallPtr& call, const std::string& text, int voice)
{
    call->PlayWav(std::make_shared<TWavStream>(text, voice));
}

void TSipEngine::QueueDtmf(const ISipCallPtr& call, const std::string& digits)
{
    std::lock_guard<ISipCall> guard(*call);
    call->QueueDtmf(digits);
}

// ---- Timers ----

void TSipEngine::CheckTimers()
{
    using std::chrono::seconds;
    const TDateTime now = CurrentTime();
    {
        std::lock_guard<TSipAccounts> guard(FAccounts);
        for (int i = 0; i < FAccounts.Count(); ++i) {
            const ISipAccountPtr account = FAccounts.GetItem(i);
            std::lock_guard<ISipAccount> accountGuard(*account);
            const TDateTime since = account->GetStateTime();
            switch (account->GetState()) {
            case rsStunSent: // no STUN answer: register with the local address
                if (now >= since + seconds(3))
                    SendRegister(account);
                break;
            case rsRegisterSent:
            case rsRegisterAuthSent:
            case rsUnregistering:
                if (now > since + seconds(20)) {
                    account->SetState(rsIdle);
                    if (const ISipEventHandlerPtr handler = GetEventHandler())
                        handler->NotifyRegistrationBye(account);
                }
                break;
            case rsRegistered:
                if (now > since + seconds(600))
                    SendRegister(account);
                break;
            case rsIdle:
            case rsUnregisteringAuth:
                break;
            }
        }
    }

    CallsGuard guard(FCallsLock);
    // A snapshot, so that removing a call does not disturb the walk.
    for (const ISipCallPtr& call : std::vector<ISipCallPtr>(FCalls)) {
        {
            std::lock_guard<ISipCall> callGuard(*call);
            const TCallState state = call->GetState();
            const bool unanswered = state == csInviteSent || state == csInviteAuthSent || state == csRinging;
            if (!unanswered || now <= call->GetCreationTime() + seconds(120))
                continue;
            // The far phone may still be ringing: our CANCEL stops it.
            if (!call->GetIncoming())
                ShutdownStep([&] { SendForCall(*call, BuildCancel(*call)); });
            // The host reads the code when it hears of the ending, so it is in place first.
            call->SetFailureCode("408");
            call->SetState(csIdle);
        }
        RemoveCall(call);
    }
}

// ---- Transactions that went unanswered ----

TTransactions::TSettings TSipEngine::TransactionSettings()
{
    TTransactions::TSettings settings;
    const auto* clock = FOptions.Clock.target<TDateTime (*)()>();
    if (!FOptions.Clock || (clock && *clock == &Now)) {
        // The wall clock may be set back or forth at any time; the repeats and time-outs of a
        // running phone go by the monotonic one.
        settings.Clock = [] {
            return TDateTime(std::chrono::duration_cast<TDateTime::duration>(
                std::chrono::steady_clock::now().time_since_epoch()));
        };
    } else {
        settings.Clock = [this] { return CurrentTime(); };
    }
    settings.Send = [this](const std::string& text, const std::string& host, int port) {
        SendData(text.data(), static_cast<int>(text.size()), host, port);
    };
    settings.OnTimeout = [this](const TTransactions::TTimeout& timeout) { TransactionTimedOut(timeout); };
    settings.ByeGiveUp = std::chrono::milliseconds(FOptions.ByeTimeoutMs);
    return settings;
}

void TSipEngine::TransactionTimedOut(const TTransactions::TTimeout& timeout)
{
    using TKind = TTransactions::TTimeout::TKind;
    if (timeout.Method == "REGISTER") {
        RegisterTimedOut(timeout.CallId);
        return;
    }
    const ISipCallPtr call = FindCall(timeout.CallId);
    if (!call)
        return; // a MESSAGE, or a call that ended meanwhile
    if (timeout.Kind == TKind::NoAck) {
        EndUnacknowledgedCall(call);
    } else if (timeout.Method == "INVITE" || timeout.Method == "CANCEL") {
        EndUnansweredInvite(call, timeout.CSeq);
    } else if (timeout.Method == "BYE") {
        EndUnansweredBye(call);
    } else if (timeout.Method == "REFER") {
        // Nobody took the transfer: the call goes on as it was.
        std::lock_guard<ISipCall> guard(*call);
        const TCallState state = call->GetState();
        if ((state == csReferSent || state == csReferAuthSent) && call->GetLocalCSeq() == timeout.CSeq)
            call->SetState(csEstablished);
    }
    // An INFO without answer changes nothing: the key press is lost, the call is not.
}

void TSipEngine::RegisterTimedOut(const std::string& callId)
{
    const ISipAccountPtr account = FAccounts.FindByCallId(callId);
    if (!account)
        return;
    std::lock_guard<ISipAccount> guard(*account);
    switch (account->GetState()) {
    case rsRegisterSent:
    case rsRegisterAuthSent:
    case rsUnregistering:
    case rsUnregisteringAuth:
        // The registrar cannot be reached: the registration is lost, as when it refuses.
        account->SetState(rsIdle);
        if (const ISipEventHandlerPtr handler = GetEventHandler())
            handler->NotifyRegistrationBye(account);
        break;
    case rsIdle:
    case rsStunSent:
    case rsRegistered:
        break;
    }
}

void TSipEngine::EndUnansweredInvite(const ISipCallPtr& call, int cseq)
{
    // The call list's lock comes before the call's, and RemoveCall takes it.
    CallsGuard calls(FCallsLock);
    {
        std::lock_guard<ISipCall> guard(*call);
        const TCallState state = call->GetState();
        if (state == csIdle)
            return;
        if (state == csEstablished || state == csHeld) {
            // Our re-INVITE went unanswered: the far end is gone, and the dialog ends on both
            // sides. A later request of the call has its own transaction.
            if (call->GetLocalCSeq() != cseq)
                return;
            HangUp(call);
        } else if (state == csReferSent || state == csReferAuthSent) {
            return;
        }
        StopMedia(*call);
        // The host reads the code when it hears of the ending, so it is in place first.
        call->SetFailureCode("408");
        call->SetState(csIdle);
    }
    RemoveCall(call);
}

void TSipEngine::EndUnacknowledgedCall(const ISipCallPtr& call)
{
    CallsGuard calls(FCallsLock);
    {
        std::lock_guard<ISipCall> guard(*call);
        if (call->GetState() == csIdle)
            return;
        // No ACK: the peer never heard our answer, or does not mean to take the call. It is
        // told so, and nothing more is sent to the address its offer named.
        HangUp(call);
        StopMedia(*call);
        call->SetFailureCode("408");
        call->SetState(csIdle);
    }
    RemoveCall(call);
}

} // namespace talvo
