/*
 * Builds a dialog's identity as a plain value and keeps it current. The called side gets its value
 * from the INVITE at once; the calling side starts with its own half and applies an answer to a
 * copy, so answers with different To tags can each yield a dialog from the same start. Later
 * messages must match by Call-ID and tags before they may move the remote target.
 */
#include "sip/Dialog.h"
#include "sip/Decimal.h"
#include "sip/SipMessage.h"

namespace talvo {

namespace {

bool IsAnswer(const TSipMessage& message)
{
    // Only the first line tells: a body may hold a line that starts like a status line.
    return message.FText.starts_with("SIP/2.0 ");
}

} // namespace

TDialog TDialog::FromInvite(const TSipMessage& invite, const std::string& localTag)
{
    TDialog dialog;
    dialog.CallId = invite.FCallId;
    dialog.LocalTag = localTag;
    dialog.RemoteTag = invite.FFromTag;
    dialog.LocalUri = invite.FToUri;
    dialog.RemoteUri = invite.FFromUri;
    dialog.FromHeader = invite.FFrom;
    dialog.ToHeader = invite.FTo;
    dialog.RemoteTarget = invite.ContactTarget();
    dialog.TakeRouteSet(invite);
    // LocalCSeq stays 0, since we have sent no request in this dialog yet.
    dialog.RemoteCSeq = ParseIntOr(invite.FCSeq, 0);
    return dialog;
}

TDialog TDialog::ForInvite(const std::string& callId, const std::string& localTag, const std::string& localUri,
                           const std::string& remoteUri, int localCSeq)
{
    TDialog dialog;
    dialog.CallId = callId;
    dialog.LocalTag = localTag;
    dialog.LocalUri = localUri;
    dialog.RemoteUri = remoteUri;
    dialog.LocalCSeq = localCSeq;
    return dialog;
}

TDialog TDialog::Answered(const TSipMessage& answer) const
{
    TDialog dialog = *this;
    dialog.RemoteTag = answer.FToTag;
    dialog.RemoteUri = answer.FToUri;
    dialog.RemoteTarget = answer.ContactTarget();
    dialog.TakeRouteSet(answer);
    // An unreadable CSeq counts as 1 here, not as 0 as in FromInvite.
    dialog.LocalCSeq = ParseIntOr(answer.FCSeq, 1);
    dialog.RemoteCSeq = 0;
    return dialog;
}

bool TDialog::Matches(const TSipMessage& message) const
{
    if (message.FCallId != CallId)
        return false;
    if (IsAnswer(message))
        return message.FFromTag == LocalTag && message.FToTag == RemoteTag;
    // A request without a To tag starts a dialog, it is in none.
    return !message.FToTag.empty() && message.FToTag == LocalTag && message.FFromTag == RemoteTag;
}

bool TDialog::RefreshTarget(const TSipMessage& message)
{
    if (message.FContactUri.empty() || !Matches(message))
        return false;
    if (message.FCSeqMethod != "INVITE" && message.FCSeqMethod != "UPDATE")
        return false;
    // An answer's CSeq names the method it answers, so the test above serves requests and answers
    // alike; here 200 passes, while 180 and 486 leave the target alone.
    if (IsAnswer(message) && (message.FStatusCode.size() != 3 || message.FStatusCode[0] != '2'))
        return false;
    // Only the target moves; the route set stays as the dialog was set up with.
    RemoteTarget = message.ContactTarget();
    return true;
}

void TDialog::TakeRouteSet(const TSipMessage& message)
{
    // Answered works on a copy, which may still hold an earlier route set.
    RouteSet.clear();
    for (int i = message.RecordRouteCount() - 1; i >= 0; --i)
        RouteSet.push_back(message.RecordRoute(i));
}

} // namespace talvo
