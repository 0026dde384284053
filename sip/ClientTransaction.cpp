#include "sip/ClientTransaction.h"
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

int TClientTransaction::StatusOf(std::string_view text)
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

TClientTransaction::TClientTransaction(const TSipMessage& request, std::string text, const TSipRoute& route,
                                       TClientOwner owner, TTime now, milliseconds giveUp)
    : FBranch(TTransactions::BranchOf(request.FVias)), FMethod(request.FCSeqMethod), FCallId(request.FCallId),
      FCSeq(ParseIntOr(request.FCSeq, -1)), FText(std::move(text)), FRoute(route), FOwner(std::move(owner)),
      FStarted(now), FGiveUp(giveUp), FExpires(now + kLifetime),
      // A stream loses nothing on the way: the request is only timed.
      FNextSend(route.Reliable() ? TTime::max() : now + kT1)
{
}

bool TClientTransaction::IsFailureStatus(const std::string& status)
{
    // A status that is no number at all is taken for a failure too: the peer is done with the
    // INVITE, and repeats whatever it sent until it is acknowledged.
    if (status.size() != 3)
        return false;
    const char first = status[0];
    return first < '0' || first > '2';
}

std::string TClientTransaction::BuildFailureAck(const TSipMessage& answer)
{
    const std::string target =
        answer.FContactUri.empty() ? "sip:" + answer.FToUser + "@" + answer.FToHostPort : answer.ContactTarget();
    return "ACK " + target + " SIP/2.0\r\n" + answer.FVias + "Max-Forwards: 70\r\n" + answer.FFrom + "\r\n" +
           answer.FTo + "\r\n" + "Call-ID: " + answer.FCallId + "\r\n" + "CSeq: " + answer.FCSeq + " ACK\r\n" +
           "Content-Length: 0\r\n\r\n";
}

bool TClientTransaction::Receive(const TSipMessage& answer, TTime now, std::vector<TDue>& send)
{
    const int status = StatusOf(answer.FText);
    // A status that is no number ends the request as a failure does.
    const bool failure = IsFailureStatus(answer.FStatusCode);
    const bool final = status >= 200 || failure;
    const std::string seen = answer.FStatusCode + " " + answer.FToTag;
    if (std::find(FSeen.begin(), FSeen.end(), seen) != FSeen.end() || (FFinal && !final)) {
        // The peer did not hear our ACK: it gets it again.
        if (final && !FAck.empty())
            send.push_back({FAck, FAckRoute});
        return false;
    }
    FSeen.push_back(seen);
    const bool invite = FMethod == "INVITE";
    if (invite && failure) {
        // The ACK of a failure belongs to the INVITE's transaction: it goes where the INVITE
        // went, whatever has become of whoever sent the INVITE.
        FAck = BuildFailureAck(answer);
        FAckRoute = FRoute;
        send.push_back({FAck, FAckRoute});
    }
    if (!final) {
        if (invite) {
            FRunning = false;
            FExpires = now + kRingingLifetime;
        } else if (!FRoute.Reliable()) {
            // The far end has it and is working on it: a slower pace until its final answer.
            FInterval = kT2;
            FNextSend = now + kT2;
        }
        return true;
    }
    FRunning = false;
    FFinal = true;
    FExpires = now + kLifetime;
    return true;
}

void TClientTransaction::KeepAck(const std::string& text, const TSipRoute& route)
{
    FAck = text;
    FAckRoute = route;
}

void TClientTransaction::Supersede(TTime now)
{
    if (!FRunning)
        return;
    FRunning = false;
    FReported = true;
    FExpires = now;
}

TDateTime TClientTransaction::NextTimer() const
{
    if (!FRunning)
        return TTime::max();
    TTime next = std::min(FNextSend, FStarted + kLifetime);
    if (ReportsEarly() && !FReported)
        next = std::min(next, FStarted + FGiveUp);
    return next;
}

bool TClientTransaction::Tick(TTime now, std::vector<TDue>& due)
{
    if (!FRunning)
        return false;
    if (now >= FStarted + kLifetime) {
        FRunning = false;
        FExpires = now;
        const bool report = !FReported;
        FReported = true;
        return report;
    }
    bool report = false;
    if (ReportsEarly() && !FReported && now >= FStarted + FGiveUp) {
        FReported = true;
        report = true;
    }
    if (now >= FNextSend) {
        due.push_back({FText, FRoute});
        FInterval = FMethod == "INVITE" ? FInterval * 2 : std::min(FInterval * 2, kT2);
        FNextSend = now + FInterval;
    }
    return report;
}

} // namespace talvo
