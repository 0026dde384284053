#pragma once
#include "base/Clock.h"
#include "sip/SipMessage.h"
#include "sip/SipRoute.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace talvo {

// The SIP transactions over UDP, seen from the wire: every message the engine sends and
// receives passes through here, and datagrams that are lost are made good by repeating the
// very same text.
//
// - Our requests (ACK aside) are repeated until answered (over a stream, which delivers or
//   fails by itself, they are not repeated, only timed): an INVITE every 0.5, 1, 2, 4 ... s
//   until any answer; other requests every 0.5, 1, 2, 4, 4 ... s until a final answer (at
//   4 s after a provisional one). One that gets no answer in 32 s is reported to OnTimeout,
//   a BYE or CANCEL already after ByeGiveUp: the user has hung up and the line is to be free
//   (it goes on being repeated until 32 s all the same).
// - Answers from the peer that repeat one already seen for the same request are swallowed;
//   a repeated final answer to an INVITE gets our ACK to it again.
// - Requests from the peer are remembered for 32 s with our last answer to each: a repeat of
//   the request gets that answer again and is not acted on a second time.
// - Our final answers to an INVITE are repeated (0.5 s doubling up to 4 s; over a stream not at
//   all) until the peer's ACK; a 2xx that gets none in 32 s is reported to OnTimeout.
//
// Time goes by Clock, which a test may drive. The owner keeps the time: Schedule asks it to
// call RunTimers once Clock reads a given time (the engine posts a timer to its event loop).
//
// Threads: none of its own, and no lock. Every call, and Send, OnTimeout and Schedule, runs on
// the owner's thread (the engine's event loop).
class TTransactions {
public:
    // What went unanswered: our request (Kind NoAnswer; Method is the request's) or our
    // final answer to an INVITE (Kind NoAck; Status is its code).
    struct TTimeout {
        enum class TKind { NoAnswer, NoAck };
        TKind Kind = TKind::NoAnswer;
        std::string Method;
        std::string CallId;
        int CSeq = 0;
        int Status = 0;
    };

    struct TSettings {
        std::function<TDateTime()> Clock = &Now;
        // Puts one message on the wire (a repeat: never passed to Sent again).
        std::function<void(const std::string& text, const TSipRoute& route)> Send;
        std::function<void(const TTimeout& timeout)> OnTimeout;
        // RunTimers is due by At (an earlier At than the last one asked replaces it).
        std::function<void(TDateTime at)> Schedule;
        // How long a BYE or CANCEL waits for its answer before it is reported.
        std::chrono::milliseconds ByeGiveUp{32000};
    };

    static constexpr std::chrono::milliseconds kT1{500};
    static constexpr std::chrono::milliseconds kT2{4000};
    static constexpr std::chrono::milliseconds kLifetime{64 * 500};
    // Requests from peers that are remembered at most (the oldest go first).
    static constexpr size_t kMaxServerRecords = 512;
    static constexpr size_t kMaxClientRecords = 512;

    explicit TTransactions(TSettings settings);
    TTransactions(const TTransactions&) = delete;
    TTransactions& operator=(const TTransactions&) = delete;

    // Text is about to leave by Route. Requests open a transaction of ours, an ACK is kept
    // with the INVITE it acknowledges, answers are kept with the peer's request.
    void Sent(const std::string& text, const TSipRoute& route);
    // What the engine is to do with a message that has arrived.
    enum class TVerdict {
        Act,    // new: the engine acts on it
        Repeat, // a repeat of what has been dealt with (whatever it asked for is sent again here)
        Stray,  // an answer to no request of ours (wrong branch, method, number or Call-ID):
                // whoever sent it is not the one we asked, and nothing may follow from it
    };
    TVerdict Received(const TSipMessage& message);
    // The top Via's branch of Message; empty without one.
    static std::string TopBranch(const TSipMessage& message) { return BranchOf(message.FVias); }
    // The branch of the first of these Via lines; empty without one.
    static std::string BranchOf(std::string_view vias);
    // Forgets everything (the engine's socket is gone).
    void Clear();
    // Sends the repeats and reports the time-outs that are due at Now, then asks for the next
    // call by Schedule.
    void RunTimers(TDateTime now);
    // When the next repeat or time-out is due; TDateTime::max() when none is.
    TDateTime NextTimer() const;

private:
    using TTime = TDateTime;

    // One request of ours.
    struct TClient {
        std::string Branch;
        std::string Method;
        std::string CallId;
        int CSeq = 0;
        std::string Text;
        TSipRoute Route;
        TTime Started{};
        TTime Expires{}; // when the record may go, once nothing repeats
        TTime NextSend{};
        std::chrono::milliseconds Interval{};
        bool Repeating = true; // no answer yet that stops the repeats
        bool Final = false;    // a final answer came
        bool Reported = false;
        // The answers seen ("<status> <to tag>"), so that repeats of them act once.
        std::vector<std::string> Seen;
        // Our ACK to its final answer, sent again with each repeat of that answer.
        std::string Ack;
        TSipRoute AckRoute;
    };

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

    struct TDue {
        std::string Text;
        TSipRoute Route;
    };

    TVerdict ReceivedResponse(const TSipMessage& message, TTime now, std::vector<TDue>& resend);
    bool ReceivedRequest(const TSipMessage& message, TTime now, std::vector<TDue>& resend);
    void SentRequest(const TSipMessage& request, const std::string& text, const TSipRoute& route, TTime now);
    void SentResponse(const TSipMessage& response, const std::string& text, const TSipRoute& route, TTime now);
    TServer* FindServer(const std::string& callId, int cseq, const std::string& method);
    // A record's Expires was set to At: the next walk of Prune is due by then.
    void NoteExpiry(TTime at) { FNextExpiry = std::min(FNextExpiry, at); }
    // Drops records whose time is over, and the oldest beyond the bounds.
    void Prune(TTime now);
    // The repeats and reports that are due at Now.
    void Tick(TTime now, std::vector<TDue>& due, std::vector<TTimeout>& timeouts);
    void SendAll(const std::vector<TDue>& due);
    // A timer was set that runs out at At: the owner is asked to be back by then.
    void WakeBy(TTime at);
    TTime CurrentTime();

    const TSettings FSettings;
    std::vector<TClient> FClients;
    std::vector<TServer> FServers;
    // The earliest Expires of any record (no earlier one can be due).
    TTime FNextExpiry = TTime::max();
    // The time the owner was last asked to call RunTimers by; max() when it was not.
    TTime FScheduled = TTime::max();
};

} // namespace talvo
