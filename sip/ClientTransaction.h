#pragma once
#include "base/Clock.h"
#include "sip/SipMessage.h"
#include "sip/SipRoute.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// Who sent a request, and so who hears what becomes of it: each new answer (the first of
// every status and To tag; repeats are swallowed) and, once, that none came in time. The
// owner holds what it acts on weakly (a call, an account, a message's Call-ID): a request
// that outlives what sent it must not keep that alive, and reports to nobody then. Either
// handler may be empty (a NOTIFY or INFO whose outcome changes nothing).
struct TClientOwner {
    std::function<void(const TSipMessage& answer)> OnAnswer;
    std::function<void()> OnTimeout;
};

// One request of ours and everything that follows from it on the wire: its repeats until
// answered (UDP only; a stream is only timed), the answers that belong to it (by the branch of
// our Via, the CSeq number and method, and the Call-ID: nobody who saw only the Call-ID can
// make one up), the ACK of a failure answer to an INVITE, which it builds, sends and sends
// again with every repeat of that answer, and its time-out.
//
// An INVITE is repeated every 0.5, 1, 2, 4 ... s until any answer; other requests every 0.5,
// 1, 2, 4, 4 ... s until a final answer (at 4 s after a provisional one). One that gets no
// answer in 32 s times out; a BYE or CANCEL already after GiveUp, since the user has hung up
// and the line is to be free (it goes on being repeated until 32 s all the same).
//
// The ACK of a 2xx is the dialog's: it is handed over (KeepAck) only so that a repeat of the
// 2xx gets it again.
//
// Threads: none; TTransactions keeps it and calls it on the engine's loop.
class TClientTransaction {
public:
    using TTime = TDateTime;
    // A datagram to put on the wire.
    struct TDue {
        std::string Text;
        TSipRoute Route;
    };

    static constexpr std::chrono::milliseconds kT1{500};
    static constexpr std::chrono::milliseconds kT2{4000};
    static constexpr std::chrono::milliseconds kLifetime{64 * 500};

    // Request is Text parsed; it has just been sent by Route at Now.
    TClientTransaction(const TSipMessage& request, std::string text, const TSipRoute& route, TClientOwner owner,
                       TTime now, std::chrono::milliseconds giveUp);

    // The ACK we send for a failure answer (3xx to 6xx) to one of our INVITEs: to the answer's
    // Contact (or its To address without one), with the answer's Via, From, To and Call-ID,
    // and the INVITE's CSeq number.
    static std::string BuildFailureAck(const TSipMessage& answer);
    // True when Answer's status asks for that ACK: three characters, the first not 0, 1 or 2.
    static bool IsFailureStatus(const std::string& status);
    // The status code of a response's first line; 0 when it is not a number.
    static int StatusOf(std::string_view text);

    // Answer is ours: Branch is its top Via's branch, CSeq its number.
    bool Matches(const TSipMessage& answer, const std::string& branch, int cseq) const
    {
        return FBranch == branch && FCSeq == cseq && FMethod == answer.FCSeqMethod && FCallId == answer.FCallId;
    }
    // An answer that Matches has arrived at Now; what it asks to be sent (our ACK, again for a
    // repeat) goes to Send. True when the owner is to hear of it, false for a repeat.
    bool Receive(const TSipMessage& answer, TTime now, std::vector<TDue>& send);
    // The dialog acknowledged a 2xx of this INVITE with Text: a repeat of the 2xx gets it again.
    void KeepAck(const std::string& text, const TSipRoute& route);
    // The request was sent anew in another transaction (the same one sent again, a REGISTER
    // that replaces it): it stops repeating and reports nothing.
    void Supersede(TTime now);

    // The repeats due at Now go to Due. True when the owner is now to hear of the time-out.
    bool Tick(TTime now, std::vector<TDue>& due);
    // When the next repeat or time-out is due; max() when none is.
    TTime NextTimer() const;
    // Still repeating (or, over a stream, still waiting): its timers are running.
    bool Running() const { return FRunning; }
    // When it may be forgotten, once no timer runs.
    TTime Expires() const { return FExpires; }

    const TClientOwner& Owner() const { return FOwner; }
    const std::string& Method() const { return FMethod; }
    const std::string& CallId() const { return FCallId; }
    int CSeq() const { return FCSeq; }

private:
    // BYE and CANCEL report early, at GiveUp.
    bool ReportsEarly() const { return FMethod == "BYE" || FMethod == "CANCEL"; }

    const std::string FBranch;
    const std::string FMethod;
    const std::string FCallId;
    const int FCSeq;
    const std::string FText;
    const TSipRoute FRoute;
    const TClientOwner FOwner;
    const TTime FStarted;
    const std::chrono::milliseconds FGiveUp;
    TTime FExpires;
    TTime FNextSend;
    std::chrono::milliseconds FInterval = kT1;
    bool FRunning = true;   // no answer yet that stops the repeats
    bool FFinal = false;    // a final answer came
    bool FReported = false; // the owner has heard of the time-out (or is never to)
    // The answers seen ("<status> <to tag>"), so that repeats of them act once.
    std::vector<std::string> FSeen;
    // Our ACK to its final answer, sent again with each repeat of that answer.
    std::string FAck;
    TSipRoute FAckRoute;
};

} // namespace talvo
