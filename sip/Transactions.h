#pragma once
#include "base/Clock.h"
#include "sip/ClientTransaction.h"
#include "sip/SipMessage.h"
#include "sip/SipRoute.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talvo {

// The SIP transactions, seen from the engine: every request we send opens a client
// transaction (TClientTransaction) that belongs to whoever sent it and reports to it alone;
// every request from a peer opens a server transaction that holds our last answer. Datagrams
// that are lost are made good by repeating the very same text.
//
// - Client: see TClientTransaction. An answer that matches none of ours is dropped here.
// - Requests from the peer are remembered for 32 s with our last answer to each (matched by
//   Call-ID, CSeq number and method, then by the top Via's branch): a repeat of the request
//   gets that answer again and is not acted on a second time.
// - Our final answers to an INVITE are repeated (0.5 s doubling up to 4 s; over a stream not at
//   all) until the peer's ACK (for a failure answer, an ACK with the INVITE's branch); a 2xx
//   that gets none in 32 s is reported to OnUnacknowledged.
//
// Time goes by Clock, which a test may drive. The owner keeps the time: Schedule asks it to
// call RunTimers once Clock reads a given time (the engine posts a timer to its event loop).
//
// Threads: none of its own, and no lock. Every call, and Send, the owners' handlers,
// OnUnacknowledged and Schedule, runs on the engine's thread (its event loop). A handler may
// send requests and answers of its own (call Start and Sent) while it runs.
class TTransactions {
public:
    struct TSettings {
        std::function<TDateTime()> Clock = &Now;
        // Puts one message on the wire (a repeat or an ACK of ours: never passed to Sent).
        std::function<void(const std::string& text, const TSipRoute& route)> Send;
        // A 2xx of ours to the peer's INVITE (Call-ID, CSeq number) never got its ACK.
        std::function<void(const std::string& callId, int cseq)> OnUnacknowledged;
        // RunTimers is due by At (an earlier At than the last one asked replaces it).
        std::function<void(TDateTime at)> Schedule;
        // How long a BYE or CANCEL waits for its answer before it is reported.
        std::chrono::milliseconds ByeGiveUp{32000};
    };

    static constexpr std::chrono::milliseconds kT1 = TClientTransaction::kT1;
    static constexpr std::chrono::milliseconds kT2 = TClientTransaction::kT2;
    static constexpr std::chrono::milliseconds kLifetime = TClientTransaction::kLifetime;
    // Requests from peers that are remembered at most (the oldest go first).
    static constexpr size_t kMaxServerRecords = 512;
    static constexpr size_t kMaxClientRecords = 512;

    explicit TTransactions(TSettings settings);
    TTransactions(const TTransactions&) = delete;
    TTransactions& operator=(const TTransactions&) = delete;

    // Text, a request of ours (not an ACK), is about to leave by Route: its client transaction
    // starts, and reports to Owner.
    void Start(const std::string& text, const TSipRoute& route, TClientOwner owner);
    // Text, an answer of ours or an ACK, is about to leave by Route: an answer is kept with the
    // peer's request, the ACK of a 2xx with the INVITE it acknowledges. A request other than
    // an ACK starts a transaction that reports to nobody.
    void Sent(const std::string& text, const TSipRoute& route);
    // What the engine is to do with a message that has arrived.
    enum class TVerdict {
        Act,    // a new request: the engine acts on it; a new answer: its owner has had it
        Repeat, // a repeat of what has been dealt with (whatever it asked for is sent again here)
        Stray,  // an answer to no request of ours (wrong branch, method, number or Call-ID):
                // whoever sent it is not the one we asked, and nothing may follow from it
    };
    // A new answer goes to the owner of its transaction before this returns.
    TVerdict Received(const TSipMessage& message);
    // The top Via's branch of Message; empty without one.
    static std::string TopBranch(const TSipMessage& message) { return BranchOf(message.FVias); }
    // The branch of the first of these Via lines; empty without one.
    static std::string BranchOf(std::string_view vias);
    // Forgets everything (the engine's socket is gone); no owner hears of it.
    void Clear();
    // Sends the repeats and reports the time-outs that are due at Now, then asks for the next
    // call by Schedule.
    void RunTimers(TDateTime now);
    // When the next repeat or time-out is due; TDateTime::max() when none is.
    TDateTime NextTimer() const;

private:
    using TTime = TDateTime;
    using TDue = TClientTransaction::TDue;

    // One request of the peer's, and our last answer to it.
    struct TServer {
        std::string Branch;
        std::string Method;
        std::string CallId;
        int CSeq = 0;
        TTime Expires{};
        std::string Answer;
        TSipRoute Route;
        int Status = 0;
        // A final answer to an INVITE, repeated until the ACK.
        bool AwaitingAck = false;
        TTime NextSend{};
        std::chrono::milliseconds Interval{};
        TTime AckDeadline{};
    };

    // Text may be a SIP message (keep-alives and STUN are not).
    static bool IsSipText(const std::string& text);
    bool ReceivedRequest(const TSipMessage& message, TTime now, std::vector<TDue>& resend);
    void StartParsed(const TSipMessage& request, const std::string& text, const TSipRoute& route,
                     TClientOwner owner, TTime now);
    void SentResponse(const TSipMessage& response, const std::string& text, const TSipRoute& route, TTime now);
    TServer* FindServer(const std::string& callId, int cseq, const std::string& method);
    // A record's Expires was set to At: the next walk of Prune is due by then.
    void NoteExpiry(TTime at) { FNextExpiry = std::min(FNextExpiry, at); }
    // Drops records whose time is over, and the oldest beyond the bounds.
    void Prune(TTime now);
    // The repeats that are due at Now, and the handlers to call.
    void Tick(TTime now, std::vector<TDue>& due, std::vector<std::function<void()>>& reports);
    void SendAll(const std::vector<TDue>& due);
    // A timer was set that runs out at At: the owner is asked to be back by then.
    void WakeBy(TTime at);
    TTime CurrentTime();

    const TSettings FSettings;
    // Each on the heap: an owner's handler may start more while its own is being called.
    std::vector<std::unique_ptr<TClientTransaction>> FClients;
    std::vector<TServer> FServers;
    // The earliest Expires of any record (no earlier one can be due).
    TTime FNextExpiry = TTime::max();
    // The time the owner was last asked to call RunTimers by; max() when it was not.
    TTime FScheduled = TTime::max();
};

} // namespace talvo
