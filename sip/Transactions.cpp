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

// The status code of a response's first line; 0 when it is not a number.
int StatusOf(std::string_view text)
{
    if (text.size() < 11)
        return 0;
    int status = 0;
    for (size_t i = 8; i < 11; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return 0;
        status = status * 10 + (text[i] - '0');
    }
    return status;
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

void TTransactions::Sent(const std::string& text, const TSipRoute& route)
{
    // Keep-alives and STUN are no SIP messages.
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0])))
        return;
    const TSipMessage message(text);
    if (message.FCSeqMethod.empty())
        return;
    const TTime now = CurrentTime();
    Prune(now);
    if (IsResponse(text))
        SentResponse(message, text, route, now);
    else
        SentRequest(message, text, route, now);
}

void TTransactions::SentRequest(const TSipMessage& request, const std::string& text, const TSipRoute& route,
                                TTime now)
{
    const std::string& method = request.FCSeqMethod;
    const int cseq = ParseIntOr(request.FCSeq, -1);
    if (method == "ACK") {
        // Never repeated by itself: only as the answer to a repeated final answer.
        for (auto it = FClients.rbegin(); it != FClients.rend(); ++it) {
            if (it->Method == "INVITE" && it->CallId == request.FCallId && it->CSeq == cseq) {
                it->Ack = text;
                it->AckRoute = route;
                break;
            }
        }
        return;
    }
    if (method == "BYE" || method == "CANCEL") {
        // The call is over for us: an answer of ours still waiting for its ACK has had its day.
        for (TServer& server : FServers)
            if (server.CallId == request.FCallId)
                server.AwaitingAck = false;
    }
    const std::string branch = TopBranch(request);
    for (TClient& old : FClients) {
        // The same request sent again by the engine itself is still one transaction; a new
        // REGISTER of an account replaces the one under way, which nobody waits for any more.
        const bool same = old.Branch == branch && old.Method == method && old.CSeq == cseq;
        const bool replaced = method == "REGISTER" && old.Method == "REGISTER" && old.CallId == request.FCallId;
        if ((same || replaced) && old.Repeating) {
            old.Repeating = false;
            old.Reported = true;
            old.Expires = now;
            NoteExpiry(now);
        }
    }
    TClient client;
    client.Branch = branch;
    client.Method = method;
    client.CallId = request.FCallId;
    client.CSeq = cseq;
    client.Text = text;
    client.Route = route;
    client.Started = now;
    client.Interval = kT1;
    // A stream loses nothing on the way: the request is only timed.
    client.NextSend = route.Reliable() ? TTime::max() : now + kT1;
    client.Expires = now + kLifetime;
    NoteExpiry(client.Expires);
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
    server->Status = StatusOf(text);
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
    std::vector<TDue> resend;
    Prune(now);
    const TVerdict verdict = response ? ReceivedResponse(message, now, resend)
                                      : ReceivedRequest(message, now, resend) ? TVerdict::Act : TVerdict::Repeat;
    SendAll(resend);
    return verdict;
}

TTransactions::TVerdict TTransactions::ReceivedResponse(const TSipMessage& message, TTime now,
                                                        std::vector<TDue>& resend)
{
    // An answer belongs to the request whose branch, method, number and Call-ID it repeats;
    // anyone who saw only a Call-ID cannot make one up.
    const std::string branch = TopBranch(message);
    if (branch.empty())
        return TVerdict::Stray;
    const int cseq = ParseIntOr(message.FCSeq, -1);
    const auto it = std::find_if(FClients.rbegin(), FClients.rend(), [&](const TClient& c) {
        return c.Branch == branch && c.CSeq == cseq && c.Method == message.FCSeqMethod &&
               c.CallId == message.FCallId;
    });
    if (it == FClients.rend())
        return TVerdict::Stray;
    TClient& client = *it;
    const int status = StatusOf(message.FText);
    const std::string seen = std::to_string(status) + " " + message.FToTag;
    if (std::find(client.Seen.begin(), client.Seen.end(), seen) != client.Seen.end() ||
        (client.Final && status < 200)) {
        // The peer did not hear our ACK: it gets it again.
        if (status >= 200 && !client.Ack.empty())
            resend.push_back({client.Ack, client.AckRoute});
        return TVerdict::Repeat;
    }
    client.Seen.push_back(seen);
    const bool invite = client.Method == "INVITE";
    if (status < 200) {
        if (invite) {
            client.Repeating = false;
            client.Expires = now + kRingingLifetime;
            NoteExpiry(client.Expires);
        } else if (!client.Route.Reliable()) {
            // The far end has it and is working on it: a slower pace until its final answer.
            client.Interval = kT2;
            client.NextSend = now + kT2;
        }
        return TVerdict::Act;
    }
    client.Repeating = false;
    client.Final = true;
    client.Expires = now + kLifetime;
    NoteExpiry(client.Expires);
    return TVerdict::Act;
}

bool TTransactions::ReceivedRequest(const TSipMessage& message, TTime now, std::vector<TDue>& resend)
{
    const std::string& method = message.FCSeqMethod;
    const int cseq = ParseIntOr(message.FCSeq, -1);
    if (method == "ACK") {
        if (TServer* server = FindServer(message.FCallId, cseq, "INVITE"))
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
        std::erase_if(FClients, [&](const TClient& c) { return !c.Repeating && now >= c.Expires; });
        std::erase_if(FServers, [&](const TServer& s) { return !s.AwaitingAck && now >= s.Expires; });
        FNextExpiry = TTime::max();
        for (const TClient& c : FClients)
            NoteExpiry(c.Expires);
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
    bound(FClients, kMaxClientRecords, [](const TClient& c) { return c.Repeating; });
    bound(FServers, kMaxServerRecords, [](const TServer& s) { return s.AwaitingAck; });
}

TDateTime TTransactions::NextTimer() const
{
    TTime next = TTime::max();
    for (const TClient& client : FClients) {
        if (!client.Repeating)
            continue;
        next = std::min({next, client.NextSend, client.Started + kLifetime});
        if ((client.Method == "BYE" || client.Method == "CANCEL") && !client.Reported)
            next = std::min(next, client.Started + FSettings.ByeGiveUp);
    }
    for (const TServer& server : FServers)
        if (server.AwaitingAck)
            next = std::min({next, server.NextSend, server.AckDeadline});
    return next;
}

void TTransactions::Tick(TTime now, std::vector<TDue>& due, std::vector<TTimeout>& timeouts)
{
    for (TClient& client : FClients) {
        if (!client.Repeating)
            continue;
        const auto report = [&] {
            client.Reported = true;
            timeouts.push_back({TTimeout::TKind::NoAnswer, client.Method, client.CallId, client.CSeq, 0});
        };
        if (now >= client.Started + kLifetime) {
            client.Repeating = false;
            client.Expires = now;
            NoteExpiry(now);
            if (!client.Reported)
                report();
            continue;
        }
        if ((client.Method == "BYE" || client.Method == "CANCEL") && !client.Reported &&
            now >= client.Started + FSettings.ByeGiveUp)
            report();
        if (now >= client.NextSend) {
            due.push_back({client.Text, client.Route});
            client.Interval = client.Method == "INVITE" ? client.Interval * 2 : std::min(client.Interval * 2, kT2);
            client.NextSend = now + client.Interval;
        }
    }
    for (TServer& server : FServers) {
        if (!server.AwaitingAck)
            continue;
        if (now >= server.AckDeadline) {
            server.AwaitingAck = false;
            if (server.Status >= 200 && server.Status < 300)
                timeouts.push_back({TTimeout::TKind::NoAck, server.Method, server.CallId, server.CSeq, server.Status});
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
    std::vector<TTimeout> timeouts;
    Tick(now, due, timeouts);
    Prune(now);
    SendAll(due);
    for (const TTimeout& timeout : timeouts) {
        try {
            if (FSettings.OnTimeout)
                FSettings.OnTimeout(timeout);
        } catch (...) {
            // One transaction that cannot be ended does not keep the others waiting.
        }
    }
    if (const TTime next = NextTimer(); next != TTime::max())
        WakeBy(next);
}

} // namespace talvo
