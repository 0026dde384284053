#include "sip/Transactions.h"
#include "sip/Decimal.h"

#include <algorithm>
#include <cctype>

namespace talvo {

namespace {

using std::chrono::milliseconds;

// An INVITE that has been answered provisionally may ring for minutes; its final answer (and
// the repeats of that) must still be known as such.
constexpr milliseconds kRingingLifetime{180000};

} // namespace

std::string TTransactions::BranchOf(std::string_view vias)
{
    const std::string_view top = vias.substr(0, vias.find("\r\n"));
    const size_t at = top.find(";branch=");
    if (at == std::string_view::npos)
        return std::string();
    const size_t start = at + 8;
    const size_t stop = top.find_first_of(";, \t", start);
    return std::string(top.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start));
}

namespace {

// A response starts with the version; a request with its method. Lines further down (a
// sipfrag body, a message text) play no part.
bool IsResponse(std::string_view text)
{
    return text.starts_with("SIP/2.0 ");
}

} // namespace

TTransactions::TTransactions(TSettings settings) : FSettings(std::move(settings))
{
}

TTransactions::TTime TTransactions::CurrentTime()
{
    return FSettings.Clock ? FSettings.Clock() : Now();
}

void TTransactions::Clear()
{
    FClients.clear();
    FServers.clear();
    FNextExpiry = TTime::max();
    FScheduled = TTime::max();
}

void TTransactions::WakeBy(TTime at)
{
    if (at >= FScheduled)
        return;
    FScheduled = at;
    if (FSettings.Schedule)
        FSettings.Schedule(at);
}

// ---- What we send ----

bool TTransactions::IsSipText(const std::string& text)
{
    // Keep-alives and STUN are no SIP messages.
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text[0]));
}

void TTransactions::Start(const std::string& text, const TSipRoute& route, TClientOwner owner)
{
    if (!IsSipText(text))
        return;
    const TSipMessage request(text);
    if (request.FCSeqMethod.empty() || IsResponse(text))
        return;
    const TTime now = CurrentTime();
    Prune(now);
    StartParsed(request, text, route, std::move(owner), now);
}

void TTransactions::Sent(const std::string& text, const TSipRoute& route)
{
    if (!IsSipText(text))
        return;
    const TSipMessage message(text);
    if (message.FCSeqMethod.empty())
        return;
    const TTime now = CurrentTime();
    Prune(now);
    if (IsResponse(text)) {
        SentResponse(message, text, route, now);
    } else if (message.FCSeqMethod == "ACK") {
        // The dialog's ACK of a 2xx: never repeated by itself, only as the answer to a repeat
        // of that 2xx, which the INVITE's transaction sees.
        const int cseq = ParseIntOr(message.FCSeq, -1);
        for (auto it = FClients.rbegin(); it != FClients.rend(); ++it) {
            TClientTransaction& client = **it;
            if (client.Method() == "INVITE" && client.CallId() == message.FCallId && client.CSeq() == cseq) {
                client.KeepAck(text, route);
                break;
            }
        }
    } else {
        StartParsed(message, text, route, TClientOwner{}, now);
    }
}

void TTransactions::StartParsed(const TSipMessage& request, const std::string& text, const TSipRoute& route,
                                TClientOwner owner, TTime now)
{
    const std::string& method = request.FCSeqMethod;
    const int cseq = ParseIntOr(request.FCSeq, -1);
    if (method == "BYE" || method == "CANCEL") {
        // The call is over for us: an answer of ours still waiting for its ACK has had its day.
        for (TServer& server : FServers)
            if (server.CallId == request.FCallId)
                server.AwaitingAck = false;
    }
    const std::string branch = TopBranch(request);
    for (const std::unique_ptr<TClientTransaction>& old : FClients) {
        // The same request sent again by the engine itself is still one transaction; a new
        // REGISTER of an account replaces the one under way, which nobody waits for any more.
        const bool same = old->Matches(request, branch, cseq);
        const bool replaced = method == "REGISTER" && old->Method() == "REGISTER" && old->CallId() == request.FCallId;
        if (same || replaced) {
            old->Supersede(now);
            NoteExpiry(old->Expires());
        }
    }
    auto client = std::make_unique<TClientTransaction>(request, text, route, std::move(owner), now,
                                                       FSettings.ByeGiveUp);
    NoteExpiry(client->Expires());
    FClients.push_back(std::move(client));
    WakeBy(route.Reliable() ? now + std::min<milliseconds>(kLifetime, FSettings.ByeGiveUp) : now + kT1);
}

void TTransactions::SentResponse(const TSipMessage& response, const std::string& text, const TSipRoute& route,
                                 TTime now)
{
    const int cseq = ParseIntOr(response.FCSeq, -1);
    TServer* server = FindServer(response.FCallId, cseq, response.FCSeqMethod);
    if (!server) {
        // An answer to a request we no longer (or never) had on record: it is kept all the
        // same, so that its repeats and the ACK it wants are handled alike.
        TServer created;
        created.Branch = TopBranch(response);
        created.Method = response.FCSeqMethod;
        created.CallId = response.FCallId;
        created.CSeq = cseq;
        FServers.push_back(std::move(created));
        server = &FServers.back();
    }
    server->Answer = text;
    server->Route = route;
    server->Status = TClientTransaction::StatusOf(text);
    // A call that rings is still known as such when the caller repeats its INVITE late.
    server->Expires = now + (server->Method == "INVITE" && server->Status < 200 ? kRingingLifetime : kLifetime);
    NoteExpiry(server->Expires);
    if (server->Method == "INVITE" && server->Status >= 200) {
        server->AwaitingAck = true;
        server->Interval = kT1;
        server->NextSend = route.Reliable() ? TTime::max() : now + kT1;
        server->AckDeadline = now + kLifetime;
        WakeBy(std::min(server->NextSend, server->AckDeadline));
    }
}

TTransactions::TServer* TTransactions::FindServer(const std::string& callId, int cseq, const std::string& method)
{
    for (auto it = FServers.rbegin(); it != FServers.rend(); ++it)
        if (it->CSeq == cseq && it->Method == method && it->CallId == callId)
            return &*it;
    return nullptr;
}

// ---- What arrives ----

TTransactions::TVerdict TTransactions::Received(const TSipMessage& message)
{
    const bool response = IsResponse(message.FText);
    if (message.FCSeqMethod.empty())
        return response ? TVerdict::Stray : TVerdict::Act;
    const TTime now = CurrentTime();
    std::vector<TDue> send;
    Prune(now);
    if (!response) {
        const bool fresh = ReceivedRequest(message, now, send);
        SendAll(send);
        return fresh ? TVerdict::Act : TVerdict::Repeat;
    }
    // An answer belongs to the request whose branch, method, number and Call-ID it repeats;
    // anyone who saw only a Call-ID cannot make one up.
    const std::string branch = TopBranch(message);
    if (branch.empty())
        return TVerdict::Stray;
    const int cseq = ParseIntOr(message.FCSeq, -1);
    const auto it = std::find_if(FClients.rbegin(), FClients.rend(),
                                 [&](const auto& c) { return c->Matches(message, branch, cseq); });
    if (it == FClients.rend())
        return TVerdict::Stray;
    TClientTransaction& client = **it;
    const bool fresh = client.Receive(message, now, send);
    // The ACK leaves before the owner acts: a challenge's ACK before the request with credentials.
    SendAll(send);
    if (!fresh)
        return TVerdict::Repeat;
    // A copy: the handler may start transactions of its own, and the table moves meanwhile.
    const std::function<void(const TSipMessage&)> onAnswer = client.Owner().OnAnswer;
    if (onAnswer)
        onAnswer(message);
    return TVerdict::Act;
}

bool TTransactions::ReceivedRequest(const TSipMessage& message, TTime now, std::vector<TDue>& resend)
{
    const std::string& method = message.FCSeqMethod;
    const int cseq = ParseIntOr(message.FCSeq, -1);
    if (method == "ACK") {
        // The ACK of a failure answer is part of the INVITE's transaction and carries its
        // branch; the ACK of a 2xx is a request of its own, with a branch of its own.
        if (TServer* server = FindServer(message.FCallId, cseq, "INVITE"))
            if ((server->Status >= 200 && server->Status < 300) || server->Branch == TopBranch(message))
                server->AwaitingAck = false;
        return true;
    }
    if (method == "BYE") {
        // The peer ends the call: it does not wait for our answer to its INVITE any more.
        for (TServer& server : FServers)
            if (server.CallId == message.FCallId && server.Method == "INVITE")
                server.AwaitingAck = false;
    }
    const std::string branch = TopBranch(message);
    if (TServer* server = FindServer(message.FCallId, cseq, method)) {
        if (server->Branch == branch) {
            // A repeat: our answer was lost, or is still to come (the user has not picked up).
            if (!server->Answer.empty())
                resend.push_back({server->Answer, server->Route});
            return false;
        }
        // The same numbers from another branch: a request of its own.
        *server = TServer{};
        server->Branch = branch;
        server->Method = method;
        server->CallId = message.FCallId;
        server->CSeq = cseq;
        server->Expires = now + kLifetime;
        NoteExpiry(server->Expires);
        return true;
    }
    TServer server;
    server.Branch = branch;
    server.Method = method;
    server.CallId = message.FCallId;
    server.CSeq = cseq;
    server.Expires = now + kLifetime;
    NoteExpiry(server.Expires);
    FServers.push_back(std::move(server));
    return true;
}

// ---- Time ----

void TTransactions::Prune(TTime now)
{
    // Walking every record for each message would cost more than the message itself once a
    // few hundred are kept; until the first of them is due, nothing can go but by the bounds.
    if (now >= FNextExpiry) {
        std::erase_if(FClients, [&](const auto& c) { return !c->Running() && now >= c->Expires(); });
        std::erase_if(FServers, [&](const TServer& s) { return !s.AwaitingAck && now >= s.Expires; });
        FNextExpiry = TTime::max();
        for (const auto& c : FClients)
            NoteExpiry(c->Expires());
        for (const TServer& s : FServers)
            NoteExpiry(s.Expires);
    }
    // Beyond the bounds (a flood of requests), the oldest that no timer waits on go first.
    const auto bound = [](auto& records, size_t max, auto busy) {
        while (records.size() > max) {
            auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return !busy(r); });
            records.erase(it == records.end() ? records.begin() : it);
        }
    };
    bound(FClients, kMaxClientRecords, [](const auto& c) { return c->Running(); });
    bound(FServers, kMaxServerRecords, [](const TServer& s) { return s.AwaitingAck; });
}

TDateTime TTransactions::NextTimer() const
{
    TTime next = TTime::max();
    for (const auto& client : FClients)
        next = std::min(next, client->NextTimer());
    for (const TServer& server : FServers)
        if (server.AwaitingAck)
            next = std::min({next, server.NextSend, server.AckDeadline});
    return next;
}

void TTransactions::Tick(TTime now, std::vector<TDue>& due, std::vector<std::function<void()>>& reports)
{
    for (const auto& client : FClients) {
        const bool report = client->Tick(now, due);
        NoteExpiry(client->Expires());
        if (report && client->Owner().OnTimeout)
            reports.push_back(client->Owner().OnTimeout);
    }
    for (TServer& server : FServers) {
        if (!server.AwaitingAck)
            continue;
        if (now >= server.AckDeadline) {
            server.AwaitingAck = false;
            if (server.Status >= 200 && server.Status < 300 && FSettings.OnUnacknowledged) {
                const std::string callId = server.CallId;
                const int cseq = server.CSeq;
                reports.push_back([this, callId, cseq] { FSettings.OnUnacknowledged(callId, cseq); });
            }
            continue;
        }
        if (now >= server.NextSend) {
            due.push_back({server.Answer, server.Route});
            server.Interval = std::min(server.Interval * 2, kT2);
            server.NextSend = now + server.Interval;
        }
    }
}

void TTransactions::SendAll(const std::vector<TDue>& due)
{
    for (const TDue& d : due) {
        try {
            if (FSettings.Send)
                FSettings.Send(d.Text, d.Route);
        } catch (...) {
            // One datagram that cannot leave does not hold back the others.
        }
    }
}

void TTransactions::RunTimers(TTime now)
{
    FScheduled = TTime::max();
    std::vector<TDue> due;
    std::vector<std::function<void()>> reports;
    Tick(now, due, reports);
    Prune(now);
    SendAll(due);
    for (const std::function<void()>& report : reports) {
        try {
            report();
        } catch (...) {
            // One transaction that cannot be ended does not keep the others waiting.
        }
    }
    if (const TTime next = NextTimer(); next != TTime::max())
        WakeBy(next);
}

} // namespace talvo
