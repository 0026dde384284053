#include "sip/SipEngine.h"
#include "base/ThreadPriority.h"
#include "sip/Call.h"
#include "media/CodecRegistry.h"
#include "media/PayloadType.h"
#include "sip/Account.h"
#include "sip/CallRequests.h"
#include "sip/Responses.h"
#include "sip/Sdes.h"
#include "sip/NetAddress.h"
#include "sip/StreamTransport.h"
#include "sip/UdpTransport.h"
#include "base/SipError.h"
#include "sound/WavFile.h"
#include "sound/WavStream.h"
#include <algorithm>
#include <cctype>
#include <arpa/inet.h>
#include <chrono>
#include <thread>

namespace talvo {

using enum TCallState;
using enum TRegistrationState;

namespace {

// The pause after each hang-up or unregistration of a shutdown, so that the requests do not
// leave in one burst.
constexpr auto kShutdownPause = std::chrono::milliseconds(100);

// The pause before an account whose connection dropped tries a new one: doubled after each
// failure, up to a minute.
constexpr auto kFirstReconnect = std::chrono::milliseconds(1000);
constexpr int kMaxReconnectDoublings = 6;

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
    : FCodecs(DefaultPayloadList()), FLocalPort(localPort), FOptions(std::move(options)),
      // Signalling must not wait behind ordinary work.
      FLoop(TransactionClock(), !SystemClock(), [] { RaiseThreadPriority(); })
{
}

TSipEngine::~TSipEngine()
{
    try {
        SetActive(false);
    } catch (...) {
        // A destructor reports nothing; the lists are dropped anyway.
    }
    // Before any field goes: the loop's tasks use them all, and a lookup's answer is one.
    FResolver.Stop();
    FLoop.Stop();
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
        FLoop.Run([&] {
            if (FActive)
                throw ESipError("Already active");
            FActive = true;
            // A socket that cannot be opened leaves the engine active without one: sends do
            // nothing until the engine is deactivated.
            auto transport = std::make_unique<TUdpTransport>();
            transport->Open(FLoop, FLocalPort, [this](const TTransportPeer& from, std::string_view message) {
                HandleDatagram(from.Host, from.Port, message.data(), static_cast<int>(message.size()));
            });
            FLocalPort = transport->LocalPort();
            FTransport = std::move(transport);
            // TCP listens on the SIP port too, so that a peer or proxy can send us what is too
            // large for a datagram; when someone else has that port, it serves our own
            // connections only. TLS connects to servers and listens nowhere.
            const auto onStream = [this](TSipTransport kind) {
                return [this, kind](const TTransportPeer& from, std::string_view message) {
                    HandleMessage({kind, from}, message);
                };
            };
            FTcp = std::make_unique<TStreamTransport>(TStreamTransport::Tcp);
            try {
                FTcp->Open(FLoop, FLocalPort, onStream(TSipTransport::Tcp));
            } catch (const ESipError&) {
                FTcp->Open(FLoop, -1, onStream(TSipTransport::Tcp));
            }
            FTls = std::make_unique<TStreamTransport>(TStreamTransport::Tls);
            FTls->Open(FLoop, -1, onStream(TSipTransport::Tls));
            for (const TSipTransport kind : {TSipTransport::Tcp, TSipTransport::Tls})
                StreamFor(kind)->SetConnectionEvent(
                    [this, kind](int connection, const TTransportPeer&, const std::string& reason) {
                        ConnectionClosed(kind, connection, reason);
                    });
            ScheduleKeepAlive();
        });
        return;
    }

    if (!FActive)
        return;
    // The pauses between the requests of a shutdown are spent here, on the caller's thread,
    // while the loop takes the answers; on the loop itself there is no waiting.
    const bool onLoop = FLoop.IsCurrent();
    const auto pause = [onLoop](std::chrono::milliseconds duration) {
        if (!onLoop)
            std::this_thread::sleep_for(duration);
    };
    // Every call ends with the engine, whatever its state: nothing would stop the audio of
    // a call the engine no longer knows, nor tell the host that its line is free.
    for (const ISipCallPtr& call : Calls()) {
        bool sent = false;
        ShutdownStep([&] { sent = FLoop.Call([&] { return EndCallForShutdown(call); }); });
        if (sent)
            pause(kShutdownPause);
    }
    const std::vector<ISipAccountPtr> leaving = FLoop.Call([&] {
        std::vector<ISipAccountPtr> registered;
        for (const ISipAccountPtr& account : FAccounts.Items())
            if (account->GetState() == rsRegistered)
                registered.push_back(account);
        return registered;
    });
    for (const ISipAccountPtr& account : leaving) {
        ShutdownStep([&] { Unregister(account); });
        pause(kShutdownPause);
    }
    // The registrar may challenge the removal: the socket stays open a little while, so
    // that the challenge is answered and the binding really goes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FOptions.UnregisterWaitMs);
    const auto pending = [&] {
        for (const ISipAccountPtr& account : leaving) {
            const TRegistrationState state = account->GetState();
            const std::string answer = account->GetLastRegisterAnswer();
            if (state == rsUnregisteringAuth || (state == rsUnregistering && !answer.starts_with("2")))
                return true;
        }
        return false;
    };
    while (!onLoop && pending() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FLoop.Run([&] {
        FAccounts.Clear();
        {
            TLockGuard guard(FCallsLock);
            FCalls.clear();
        }
        FActive = false;
        FLoop.Cancel(FKeepAliveTimer);
        FLoop.Cancel(FStreamKeepAliveTimer);
        FLoop.Cancel(FTransactionTimer);
        FKeepAliveTimer = FStreamKeepAliveTimer = FTransactionTimer = 0;
        for (const TServerLink& link : FLinks)
            FLoop.Cancel(link.Retry);
        FLinks.clear();
        if (FTransport)
            FTransport->Close();
        FTransport.reset();
        for (std::unique_ptr<TStreamTransport>* stream : {&FTcp, &FTls}) {
            if (*stream)
                (*stream)->Close();
            stream->reset();
        }
        // Nothing is left to repeat nor to wait for.
        FTransactions.Clear();
        TLockGuard guard(FMessagesLock);
        FMessages.clear();
    });
}

ISipAccountPtr TSipEngine::AddAccount(const std::string& stun, const std::string& server, const std::string& user,
                                      const std::string& password, const std::string& proxy)
{
    const size_t colon = server.find(':');
    const std::string domain = server.substr(0, colon);
    const int port = colon == std::string::npos ? 5060 : ParseIntOr(server.substr(colon + 1, 10), 5060);
    auto account = std::make_shared<TAccount>(stun, domain, user, password, proxy, FOptions.Clock);
    account->SetPort(port);
    account->SetLocalPort(FLocalPort);
    FLoop.Run([&] {
        TServerLink link;
        link.Account = account;
        link.DefaultPort = colon == std::string::npos;
        FLinks.push_back(std::move(link));
    });
    FAccounts.Add(account);
    return account;
}

ISipAccountPtr TSipEngine::FindAccount(const std::string& key)
{
    return FAccounts.FindByCallId(key);
}

std::vector<ISipCallPtr> TSipEngine::Calls()
{
    TLockGuard guard(FCallsLock);
    return FCalls;
}

// ---- Sending ----

void TSipEngine::SendData(const void* data, int len, const std::string& host, int port)
{
    if (!FLoop.IsCurrent())
        return FLoop.Run([&] { SendData(data, len, host, port); });
    if (FTransport)
        FTransport->Send({host, port}, std::string_view(static_cast<const char*>(data), static_cast<size_t>(len)));
}

void TSipEngine::SendText(const std::string& text, const TSipRoute& route)
{
    if (!FTransport)
        return;
    FTransactions.Sent(text, route);
    Transmit(text, route);
}

TStreamTransport* TSipEngine::StreamFor(TSipTransport transport)
{
    switch (transport) {
    case TSipTransport::Tcp:
        return FTcp.get();
    case TSipTransport::Tls:
        return FTls.get();
    case TSipTransport::Udp:
        break;
    }
    return nullptr;
}

bool TSipEngine::Transmit(const std::string& text, const TSipRoute& route)
{
    if (!route.Reliable())
        return FTransport && FTransport->Send(route.Peer, text);
    TStreamTransport* stream = StreamFor(route.Transport);
    // A TLS connection is only ever one we opened to a server, checking its name.
    if (!stream || (route.Transport == TSipTransport::Tls && route.Peer.Connection == 0))
        return false;
    if (stream->Send(route.Peer, text))
        return true;
    // The connection it came on is gone: an answer or request of a dialog goes by a new one
    // to the same address, which only TCP can open (our TLS connections are to servers).
    if (route.Peer.Connection == 0 || route.Transport != TSipTransport::Tcp)
        return false;
    return stream->Send({route.Peer.Host, route.Peer.Port, 0}, text);
}

TSipEngine::TServerLink* TSipEngine::LinkOf(ISipAccount& account)
{
    for (TServerLink& link : FLinks)
        if (const ISipAccountPtr owner = link.Account.lock(); owner.get() == &account)
            return &link;
    return nullptr;
}

int TSipEngine::ServerConnection(ISipAccount& account)
{
    TStreamTransport* stream = StreamFor(account.GetTransport());
    TServerLink* link = LinkOf(account);
    if (!stream || !link)
        return 0;
    if (link->Connection != 0) {
        account.SetLocalPort(stream->ConnectionLocalPort(link->Connection));
        return link->Connection;
    }
    // The certificate must name the host the user gave (the proxy, or else the domain), not
    // the address it resolved to.
    std::string name = account.GetProxy().empty() ? account.GetDomain() : account.GetProxy();
    name = name.substr(0, name.find(':'));
    link->Connection = stream->Connect({account.GetServerAddress(), ServerRoute(account).Peer.Port}, name,
                                       account.GetTransport() == TSipTransport::Tls ? account.GetCaFile() : std::string());
    // Our messages name the connection's own port: that is where the server reaches us.
    if (link->Connection > 0) {
        account.SetLocalPort(stream->ConnectionLocalPort(link->Connection));
        ScheduleStreamKeepAlive();
    } else {
        link->Connection = 0;
    }
    return link->Connection;
}

TSipRoute TSipEngine::ServerRoute(ISipAccount& account)
{
    const TSipTransport transport = account.GetTransport();
    int port = account.GetPort();
    if (transport == TSipTransport::Tls)
        if (const TServerLink* link = LinkOf(account); link && link->DefaultPort)
            port = 5061;
    int connection = 0;
    if (IsStreamTransport(transport))
        if (const TServerLink* link = LinkOf(account))
            connection = link->Connection;
    return {transport, {account.GetServerAddress(), port, connection}};
}

void TSipEngine::SendToServer(ISipAccount& account, const std::string& text)
{
    // A server name that did not resolve: saying so beats a complaint about an address.
    const std::string server = account.GetServerAddress();
    if (!server.empty() && server != "0.0.0.0" && !IsUnicastIPv4(server))
        throw ESipError("cannot resolve " + server);
    if (!IsStreamTransport(account.GetTransport())) {
        SendText(text, account.GetServerAddress(), account.GetPort());
        return;
    }
    ServerConnection(account);
    const TSipRoute route = ServerRoute(account);
    if (!FTransport)
        return;
    FTransactions.Sent(text, route);
    if (Transmit(text, route))
        return;
    // The connection went since we last used it: a new one, once.
    if (TServerLink* link = LinkOf(account)) {
        link->Connection = 0;
        ServerConnection(account);
        Transmit(text, ServerRoute(account));
    }
}

void TSipEngine::SendForCall(ISipCall& call, const std::string& text)
{
    ISipAccount& account = *call.GetAccount();
    if (IsStreamTransport(account.GetTransport()) && !account.GetDirect()) {
        // Through the server, on the connection the account keeps to it (a new one when it
        // dropped meanwhile).
        SendToServer(account, text);
        return;
    }
    if (IsStreamTransport(call.GetTransport()) && call.GetConnection() != 0) {
        // A call that came on a connection of its own goes on on it.
        SendText(text, TSipRoute{call.GetTransport(),
                                 {call.GetResponseHost(), ParseIntOr(call.GetResponsePort(), 0), call.GetConnection()}});
        return;
    }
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

void TSipEngine::SendInviteAnswer(ISipCall& call, const std::string& text)
{
    // The caller's INVITE came from there, and so did its every repeat.
    const std::string host = call.GetResponseHost();
    const int port = ParseIntOr(call.GetResponsePort(), 0);
    if (call.GetIncoming() && IsStreamTransport(call.GetTransport()))
        SendText(text, TSipRoute{call.GetTransport(), {host, port, call.GetConnection()}});
    else if (call.GetIncoming() && IsUnicastIPv4(host) && port > 0 && port < 65536)
        SendText(text, host, port);
    else
        SendForCall(call, text);
}

void TSipEngine::SendReply(const TSipMessage& request, const std::string& text, TReplyScope scope)
{
    // The answer goes back where the request came from (RFC 3581: what its Via names may be
    // a lie or unreachable behind NAT), and an answer to a stranger is never larger than what
    // the stranger sent, so that we cannot be used to flood a third address.
    if (request.FSourceHost.empty() || request.FSourcePort <= 0)
        return;
    if (scope == TReplyScope::Stranger && text.size() > request.FText.size())
        return;
    SendText(text, SourceRoute(request));
}

void TSipEngine::CheckActive()
{
    if (!FActive)
        throw ESipError("not active");
}

void TSipEngine::ScheduleKeepAlive()
{
    // By the monotonic clock whatever the engine's: it holds NAT bindings open in real time.
    const int period = FOptions.KeepAlivePeriodMs > 0 ? FOptions.KeepAlivePeriodMs : TUdpSocket::kTimerPeriodMs;
    FKeepAliveTimer = FLoop.PostAfter(std::chrono::milliseconds(period), [this] {
        SendKeepAlives();
        ScheduleKeepAlive();
    });
}

void TSipEngine::SendKeepAlives()
{
    static const std::string kKeepAlive = "\r\n\r\n";
    for (const ISipAccountPtr& account : FAccounts.Items()) {
        // A stream account pings on its connection instead (SendStreamKeepAlives).
        if (IsStreamTransport(account->GetTransport()))
            continue;
        try {
            SendToServer(*account, kKeepAlive);
        } catch (const ESipError&) {
            // One unreachable server does not keep the others from their keep-alive.
        }
    }
}

void TSipEngine::ScheduleStreamKeepAlive()
{
    // By the engine's clock: a test drives it, and with the system's it is the monotonic one.
    // Only while some connection is open, so that an engine without one has no timer waiting.
    if (FStreamKeepAliveTimer != 0)
        return;
    const int period = FOptions.KeepAlivePeriodMs > 0 ? FOptions.KeepAlivePeriodMs : TUdpSocket::kTimerPeriodMs;
    FStreamKeepAliveTimer = FLoop.PostAt(FLoop.CurrentTime() + std::chrono::milliseconds(period), [this] {
        FStreamKeepAliveTimer = 0;
        SendStreamKeepAlives();
        if (std::any_of(FLinks.begin(), FLinks.end(), [](const TServerLink& link) { return link.Connection != 0; }))
            ScheduleStreamKeepAlive();
    });
}

void TSipEngine::SendStreamKeepAlives()
{
    // A CRLF ping on each server connection (RFC 5626): it keeps NAT bindings and the server's
    // connection open, and a dead connection shows itself by failing.
    for (const TServerLink& link : FLinks) {
        const ISipAccountPtr account = link.Account.lock();
        if (!account || link.Connection == 0)
            continue;
        if (TStreamTransport* stream = StreamFor(account->GetTransport()))
            stream->SendKeepAlive(link.Connection);
    }
}

bool TSipEngine::OnServerConnection(ISipAccount& account, const TSipMessage& request)
{
    if (request.FSourceConnection == 0 || request.FSourceTransport != account.GetTransport())
        return false;
    const TServerLink* link = LinkOf(account);
    return link && link->Connection == request.FSourceConnection;
}

void TSipEngine::ConnectionClosed(TSipTransport transport, int connection, const std::string& reason)
{
    for (TServerLink& link : FLinks) {
        const ISipAccountPtr account = link.Account.lock();
        if (!account || link.Connection != connection || account->GetTransport() != transport)
            continue;
        link.Connection = 0;
        switch (account->GetState()) {
        case rsRegisterSent:
        case rsRegisterAuthSent:
        case rsStunSent:
            // The registration fails for the reason the connection gave ("certificate has
            // expired"): the user is told that, not a bare failure. One that was under way
            // again after a drop keeps trying.
            account->SetState(rsIdle);
            account->SetStateTime(CurrentTime());
            account->SetLastRegisterAnswer(reason.empty() ? "connection closed" : reason);
            if (!link.Reconnecting || link.Failures == 0)
                if (const ISipEventHandlerPtr handler = GetEventHandler())
                    handler->NotifyRegistrationBye(account);
            if (link.Reconnecting)
                ScheduleReconnect(link);
            break;
        case rsRegistered:
            // The server can no longer reach us: registered again over a new connection. The
            // calls go on; their next request opens it if this has not yet.
            link.Reconnecting = true;
            link.Failures = 0;
            ScheduleReconnect(link);
            break;
        case rsUnregistering:
        case rsUnregisteringAuth:
            account->SetState(rsIdle);
            account->SetLastRegisterAnswer(reason.empty() ? "connection closed" : reason);
            break;
        case rsIdle:
            break;
        }
    }
}

void TSipEngine::ScheduleReconnect(TServerLink& link)
{
    FLoop.Cancel(link.Retry);
    const auto delay = kFirstReconnect * (1 << std::min(link.Failures, kMaxReconnectDoublings));
    ++link.Failures;
    link.Retry = FLoop.PostAt(FLoop.CurrentTime() + delay, [this, weak = link.Account] {
        const ISipAccountPtr account = weak.lock();
        TServerLink* link = account ? LinkOf(*account) : nullptr;
        if (!link)
            return;
        link->Retry = 0;
        if (!link->Reconnecting)
            return;
        if (account->GetState() != rsIdle && account->GetState() != rsRegistered)
            return; // the host has registered or unregistered it meanwhile
        try {
            SendRegister(account);
        } catch (const ESipError&) {
            ScheduleReconnect(*link);
        }
    });
}

int TSipEngine::GetTcpPort()
{
    return FLoop.Call([this] { return FTcp ? FTcp->LocalPort() : 0; });
}

// ---- Receiving and routing ----

void TSipEngine::HandleMessage(const TSipRoute& from, std::string_view datagram)
{
    // A STUN message starts with two zero bits (its type is below 0x4000); a SIP message starts
    // with a method name or "SIP/2.0", printable text.
    if (!datagram.empty() && static_cast<unsigned char>(datagram[0]) < 0x40) {
        HandleStunResponse(datagram);
    } else {
        TSipMessage message(datagram);
        message.FSourceHost = from.Peer.Host;
        message.FSourcePort = from.Peer.Port;
        message.FSourceTransport = from.Transport;
        message.FSourceConnection = from.Peer.Connection;
        if (!IsResponseText(message))
            StampVia(message);
        // Repeats are answered (if at all) by the transactions; an answer to nothing we asked
        // is dropped unread.
        if (FTransactions.Received(message) == TTransactions::TVerdict::Act)
            Dispatch(message);
    }
    if (const ISipEventHandlerPtr handler = GetEventHandler())
        handler->NotifyLog(HideSdesKeys(datagram));
}

std::string TSipEngine::HeaderValues(const TSipMessage& message, std::string_view name, char compact)
{
    // The parser keeps only what the engine reads on every message; the rarer headers are
    // looked up here, in the header part of the text, by their full or compact name.
    const std::string_view text = message.FText;
    std::string values;
    size_t start = text.find("\r\n");
    while (start != std::string_view::npos && start + 2 < text.size()) {
        start += 2;
        const size_t end = std::min(text.find("\r\n", start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (line.empty())
            break; // the body follows
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view header = line.substr(0, colon);
            while (!header.empty() && (header.back() == ' ' || header.back() == '\t'))
                header.remove_suffix(1);
            const auto same = [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            };
            const bool full = header.size() == name.size() && std::equal(header.begin(), header.end(), name.begin(), same);
            const bool shortForm = compact != 0 && header.size() == 1 && same(header[0], compact);
            if (full || shortForm) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.remove_prefix(1);
                while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                    value.remove_suffix(1);
                if (!value.empty()) {
                    if (!values.empty())
                        values += ", ";
                    values += value;
                }
            }
        }
        start = end;
    }
    return values;
}

bool TSipEngine::StaleChallenge(const TSipMessage& challenge)
{
    for (const char* header : {"www-authenticate", "proxy-authenticate"}) {
        std::string values = HeaderValues(challenge, header, 0);
        for (char& c : values)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t at = 0;
        while ((at = values.find("stale", at)) != std::string::npos) {
            // A parameter name of its own: after the scheme's blank or a comma, then "=".
            const bool named = at > 0 && (values[at - 1] == ' ' || values[at - 1] == ',' || values[at - 1] == '\t');
            size_t value = values.find_first_not_of(" \t", at + 5);
            at += 5;
            if (!named || value == std::string::npos || values[value] != '=')
                continue;
            value = values.find_first_not_of(" \t\"", value + 1);
            if (value != std::string::npos && values.compare(value, 4, "true") == 0)
                return true;
        }
    }
    return false;
}

std::string TSipEngine::UnsupportedDigest(const TSipMessage& challenge)
{
    // Each challenge line names at most one algorithm; a server may offer several lines
    // (SHA-256 first, MD5 after), and one we can answer is enough.
    std::string refused;
    for (const char* header : {"www-authenticate", "proxy-authenticate"}) {
        const std::string values = HeaderValues(challenge, header, 0);
        size_t start = 0;
        while (start < values.size()) {
            size_t next = values.find(", Digest", start);
            if (next == std::string::npos)
                next = values.size();
            std::string one = values.substr(start, next - start);
            for (char& c : one)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const size_t at = one.find("algorithm=");
            std::string algorithm = at == std::string::npos ? "md5" : one.substr(at + 10);
            algorithm = algorithm.substr(0, algorithm.find_first_of(", \t"));
            if (!algorithm.empty() && algorithm.front() == '"')
                algorithm = algorithm.substr(1, algorithm.find('"', 1) == std::string::npos ? std::string::npos
                                                                                            : algorithm.find('"', 1) - 1);
            if (algorithm == "md5")
                return std::string();
            if (refused.empty())
                refused = algorithm;
            start = next + 2;
        }
    }
    for (char& c : refused)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return refused;
}

std::string TSipEngine::UnsupportedRequire(const TSipMessage& message)
{
    // We support no extension, so every one a request requires is refused (ACK and CANCEL
    // are never refused for it).
    if (message.FCSeqMethod == "ACK" || message.FCSeqMethod == "CANCEL")
        return std::string();
    return HeaderValues(message, "require", 0);
}

std::string TSipEngine::ReasonPhrase(const TSipMessage& response)
{
    if (!IsResponseText(response))
        return std::string();
    const std::string_view text = response.FText;
    return StatusLinePhrase(text.substr(0, std::min(text.find_first_of("\r\n"), text.size())));
}

std::string TSipEngine::StatusLinePhrase(std::string_view line)
{
    // "SIP/2.0 404 Not Found": the phrase follows the code and one blank; it is shown to the
    // user, so control characters are left out and its length is bounded.
    if (line.size() <= 12)
        return std::string();
    std::string phrase;
    for (const char c : line.substr(12, 128))
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            phrase += c;
    return phrase;
}

bool TSipEngine::IsResponseText(const TSipMessage& message)
{
    // Only the first line tells: a NOTIFY's sipfrag body or a MESSAGE's text may hold a line
    // that starts like a status line.
    return message.FText.starts_with("SIP/2.0 ");
}

void TSipEngine::StampVia(TSipMessage& message)
{
    // The sender asked (";rport") to be answered at the port it sent from: the top Via says
    // where it was seen, so that the answer finds its way back through a NAT (RFC 3581).
    std::string& vias = message.FVias;
    const size_t lineEnd = std::min(vias.find("\r\n"), vias.size());
    size_t at = vias.find(";rport", 0);
    while (at != std::string::npos && at < lineEnd) {
        const size_t after = at + 6;
        if (after >= lineEnd || vias[after] == ';' || vias[after] == '\r' || vias[after] == ',' ||
            vias[after] == ' ') {
            vias.insert(after, "=" + std::to_string(message.FSourcePort) + ";received=" + message.FSourceHost);
            return;
        }
        at = vias.find(";rport", after);
    }
}

ISipCallPtr TSipEngine::FindCall(const std::string& callId)
{
    TLockGuard guard(FCallsLock);
    for (const ISipCallPtr& call : FCalls)
        if (call->GetCallId() == callId)
            return call;
    return nullptr;
}

ISipCallPtr TSipEngine::FindDialog(const TSipMessage& request)
{
    // A request within a call names both tags of its dialog: the Call-ID alone is no proof,
    // anyone who saw one datagram of the call knows it.
    const ISipCallPtr call = FindCall(request.FCallId);
    if (!call)
        return nullptr;
    if (request.FToTag.empty() || request.FToTag != call->GetLocalTag() || request.FFromTag != call->GetRemoteTag())
        return nullptr;
    return call;
}

ISipAccountPtr TSipEngine::FirstAccount(const TSipMessage& message)
{
    return FAccounts.FindByUser(message.FRequestUser, message.FToHost);
}

void TSipEngine::AnswerUnknownDialog(const TSipMessage& request)
{
    // Without an answer the peer repeats its request for half a minute, and keeps a dialog
    // alive that we ended.
    if (request.FCSeqMethod != "ACK")
        SendReply(request, BuildResponse(request, "481 Call/Transaction Does Not Exist"), TReplyScope::Stranger);
}

bool TSipEngine::RefusedStranger(const TSipMessage& request)
{
    // A desk that must not be rung by strangers takes requests from its server only.
    const ISipAccountPtr account = FirstAccount(request);
    if (!account || account->GetDirect() || !account->GetServerOnly())
        return false;
    if (request.FSourceHost == account->GetServerAddress() || OnServerConnection(*account, request))
        return false;
    if (request.FCSeqMethod != "ACK")
        SendReply(request, BuildResponse(request, "403 Forbidden"), TReplyScope::Stranger);
    return true;
}

void TSipEngine::Dispatch(const TSipMessage& message)
{
    const std::string& method = message.FCSeqMethod;
    if (!IsResponseText(message)) {
        DispatchRequest(message);
        return;
    }
    // Answers: the transactions let through only those to a request of ours.
    if (method == "INVITE") {
        if (const ISipCallPtr call = FindCall(message.FCallId)) {
            HandleInviteResponse(call, message);
            FollowReferral(call); // a call placed for a transfer tells the transferor
        }
    } else if (method == "CANCEL") {
        HandleCancelResponse(message);
    } else if (method == "BYE") {
        HandleByeResponse(message);
    } else if (method == "REFER") {
        HandleReferResponse(message);
    } else if (method == "MESSAGE") {
        HandleMessageResponse(message);
    } else if (method == "REGISTER") {
        HandleRegisterResponse(message);
    }
}

void TSipEngine::DispatchRequest(const TSipMessage& message)
{
    const std::string& method = message.FCSeqMethod;
    // Without a Via there is nobody to answer: whatever it is, it is no request of a peer.
    if (message.FVias.empty())
        return;
    // The method of the request line rules; a CSeq that names another is a malformed request.
    const std::string_view text = message.FText;
    if (!text.starts_with(method) || text.size() <= method.size() || text[method.size()] != ' ') {
        if (method != "ACK" && !method.empty())
            SendReply(message, BuildResponse(message, "400 Bad Request"), TReplyScope::Stranger);
        return;
    }
    if (RefusedStranger(message))
        return;
    if (method == "ACK")
        return; // the transactions took what it tells
    if (const std::string unsupported = UnsupportedRequire(message); !unsupported.empty()) {
        SendReply(message, BuildUnsupported(message, unsupported), TReplyScope::Stranger);
        return;
    }
    if (method == "INVITE") {
        if (message.FToTag.empty() && !FindCall(message.FCallId)) {
            HandleNewInvite(message);
        } else if (const ISipCallPtr call = FindDialog(message)) {
            HandleReInvite(call, message);
        } else {
            // An INVITE with a To tag belongs to a dialog; one we do not know is over. Without
            // one, but with the Call-ID of a call of ours, it is nobody's.
            AnswerUnknownDialog(message);
        }
    } else if (method == "CANCEL") {
        HandleCancelRequest(message);
    } else if (method == "BYE") {
        HandleByeRequest(message);
    } else if (method == "REFER") {
        HandleReferRequest(message);
    } else if (method == "INFO") {
        HandleInfoRequest(message);
    } else if (method == "OPTIONS") {
        HandleOptionsRequest(message);
    } else if (method == "MESSAGE") {
        HandleMessageRequest(message);
    } else if (method == "NOTIFY") {
        HandleNotifyRequest(message);
    } else if (method == "UPDATE") {
        HandleUpdateRequest(message);
    } else if (method == "PRACK" || method == "SUBSCRIBE" || method == "REGISTER" || method == "PUBLISH") {
        // Methods we know and do not take: the sender learns which ones we do.
        SendReply(message, BuildMethodRefused(message, "405 Method Not Allowed"), TReplyScope::Stranger);
    } else {
        SendReply(message, BuildMethodRefused(message, "501 Not Implemented"), TReplyScope::Stranger);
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
    call.SetRtcpMux(message.FRtcpMux);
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
            SendInviteAnswer(*call, BuildCallResponse(*call, "480 Temporarily Unavailable"));
        } else {
            HangUp(call); // CANCEL
        }
        sent = true;
        break;
    case csIdle:
        // Not offered yet, or already ended (a CANCEL waiting for its 487, say).
        if (call->GetIncoming() && !call->GetEnded()) {
            SendInviteAnswer(*call, BuildCallResponse(*call, "480 Temporarily Unavailable"));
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
    const auto hangUp = [&] {
        const bool running = call->GetMediaActive() && call->GetState() != csIdle;
        if (running)
            HangUp(call);
        return running;
    };
    const auto forget = [&](bool hungUp) {
        // A call whose media never ran keeps its state (a refused incoming call leaves the
        // list still idle); one whose media ran ends here (the hang-up above stopped it).
        const bool ran = hungUp || call->GetMediaActive();
        StopMedia(*call);
        if (ran && call->GetState() != csIdle)
            call->SetState(csIdle);
        {
            TLockGuard guard(FCallsLock);
            const auto it = std::find(FCalls.begin(), FCalls.end(), call);
            if (it != FCalls.end())
                FCalls.erase(it);
        }
        // A call placed for a transfer that ends here failed: the transferor is told.
        FollowReferral(call);
    };
    if (FLoop.IsCurrent()) {
        forget(hangUp());
        return;
    }
    // The pause after the hang-up is the caller's: the loop takes the answer meanwhile.
    const bool hungUp = FLoop.Call(hangUp);
    if (hungUp)
        std::this_thread::sleep_for(kShutdownPause);
    FLoop.Run([&] { forget(hungUp); });
}

void TSipEngine::PlayWavFile(const ISipCallPtr& call, const std::string& fileName)
{
    // On the caller's thread: the call's media takes it under its own lock, and reading the
    // file is no work for the signalling thread.
    auto source = std::make_shared<TWavFile>(fileName);
    call->PlayWav(source);
}

void TSipEngine::SpeakText(const ISipCallPtr& call, const std::string& text, int voice)
{
    call->PlayWav(std::make_shared<TWavStream>(text, voice));
}

void TSipEngine::QueueDtmf(const ISipCallPtr& call, const std::string& digits)
{
    call->QueueDtmf(digits);
}

// ---- Timers ----

void TSipEngine::CheckTimers()
{
    if (!FLoop.IsCurrent())
        return FLoop.Run([this] { CheckTimers(); });
    using std::chrono::seconds;
    const TDateTime now = CurrentTime();
    {
        for (const ISipAccountPtr& account : FAccounts.Items()) {
            const TDateTime since = account->GetStateTime();
            switch (account->GetState()) {
            case rsStunSent: // no STUN answer: register with the local address
                if (now >= since + seconds(3))
                    SendRegister(account);
                break;
            case rsRegisterSent:
            case rsRegisterAuthSent:
            case rsUnregistering:
                // The REGISTER's transaction reports the loss when its repeats are over (32 s);
                // this only catches one that could not even be sent.
                if (now > since + seconds(40)) {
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

    // A snapshot, so that removing a call does not disturb the walk.
    for (const ISipCallPtr& call : Calls()) {
        {
            const TCallState state = call->GetState();
            const bool unanswered = state == csInviteSent || state == csInviteAuthSent || state == csRinging;
            if (!unanswered || now <= call->GetCreationTime() + seconds(120))
                continue;
            // The far phone may still be ringing: our CANCEL stops it. A caller still ringing
            // here is told that nobody answers.
            if (!call->GetIncoming())
                ShutdownStep([&] { SendForCall(*call, BuildCancel(*call)); });
            else if (!call->GetEnded())
                ShutdownStep([&] { SendInviteAnswer(*call, BuildCallResponse(*call, "480 Temporarily Unavailable")); });
            // The host reads the code when it hears of the ending, so it is in place first.
            call->SetFailureCode("408");
        call->SetFailureReason("Request Timeout");
            call->SetState(csIdle);
        }
        RemoveCall(call);
    }
}

// ---- Transactions that went unanswered ----

bool TSipEngine::SystemClock() const
{
    const auto* clock = FOptions.Clock.target<TDateTime (*)()>();
    return !FOptions.Clock || (clock && *clock == &Now);
}

TClock TSipEngine::TransactionClock() const
{
    if (SystemClock()) {
        // The wall clock may be set back or forth at any time; the repeats and time-outs of a
        // running phone go by the monotonic one.
        return [] {
            return TDateTime(std::chrono::duration_cast<TDateTime::duration>(
                std::chrono::steady_clock::now().time_since_epoch()));
        };
    }
    return FOptions.Clock;
}

TTransactions::TSettings TSipEngine::TransactionSettings()
{
    TTransactions::TSettings settings;
    settings.Clock = TransactionClock();
    settings.Send = [this](const std::string& text, const TSipRoute& route) { Transmit(text, route); };
    settings.OnTimeout = [this](const TTransactions::TTimeout& timeout) { TransactionTimedOut(timeout); };
    // The transactions' timers are one timer of the loop, set for the earliest of them.
    settings.Schedule = [this](TDateTime at) {
        FLoop.Cancel(FTransactionTimer);
        FTransactionTimer = FLoop.PostAt(at, [this] {
            FTransactionTimer = 0;
            FTransactions.RunTimers(FLoop.CurrentTime());
        });
    };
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
    if (timeout.Method == "MESSAGE") {
        MessageTimedOut(timeout.CallId);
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
        const TCallState state = call->GetState();
        const bool abandoned = (state == csReferSent || state == csReferAuthSent) && call->GetLocalCSeq() == timeout.CSeq;
        if (abandoned) {
            call->SetState(csEstablished);
            ReportTransferFailed(call, 408, "Request Timeout");
        }
    }
    // An INFO without answer changes nothing: the key press is lost, the call is not.
}

void TSipEngine::RegisterTimedOut(const std::string& callId)
{
    const ISipAccountPtr account = FAccounts.FindByCallId(callId);
    if (!account)
        return;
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
    {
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
        call->SetFailureReason("Request Timeout");
        call->SetState(csIdle);
    }
    RemoveCall(call);
}

void TSipEngine::EndUnacknowledgedCall(const ISipCallPtr& call)
{
    {
        if (call->GetState() == csIdle)
            return;
        // No ACK: the peer never heard our answer, or does not mean to take the call. It is
        // told so, and nothing more is sent to the address its offer named.
        HangUp(call);
        StopMedia(*call);
        call->SetFailureCode("408");
        call->SetFailureReason("Request Timeout");
        call->SetState(csIdle);
    }
    RemoveCall(call);
}

} // namespace talvo
