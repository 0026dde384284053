#pragma once
#include <string>
#include <vector>

namespace talvo {

class TSipMessage;

// What identifies one dialog and what a request within it needs: the Call-ID and both tags,
// both parties' URIs (and the From/To lines of the INVITE that made it, which our answers
// repeat), where the peer is reached (its remote target), the proxies it is routed through,
// and both CSeq counters. A plain value: copied, compared and changed by whoever holds it (a
// call keeps one under its own lock and hands out copies).
//
// "Local" is our side whichever side called: our tag is the To tag of a request the peer sends
// in the dialog and the From tag of an answer to one of ours.
struct TDialog {
    std::string CallId;
    std::string LocalTag;
    std::string RemoteTag; // empty until the peer has given one (or when it never gives any)
    std::string LocalUri;
    std::string RemoteUri;
    // The From and To lines of the INVITE that created the dialog on the called side, as
    // received: our answers to it repeat them.
    std::string FromHeader;
    std::string ToHeader;
    // The peer's Contact as the target of our requests.
    std::string RemoteTarget;
    // The Record-Route values of the message that set it, the last one first.
    std::vector<std::string> RouteSet;
    int LocalCSeq = 0;
    int RemoteCSeq = 0;

    // The called side's dialog: made from the INVITE the peer sent, with LocalTag, the tag of
    // our answers to it.
    static TDialog FromInvite(const TSipMessage& invite, const std::string& localTag);
    // The calling side's dialog before any answer: what our INVITE says.
    static TDialog ForInvite(const std::string& callId, const std::string& localTag, const std::string& localUri,
                             const std::string& remoteUri, int localCSeq);
    // The calling side's dialog once Answer (a 1xx or 2xx with a To tag, to our INVITE) came:
    // the peer's tag, URI, contact and the route the proxies recorded; the CSeq is the one
    // the answer acknowledges, and the peer has sent nothing of its own yet.
    TDialog Answered(const TSipMessage& answer) const;

    // True when Message belongs to this dialog: its Call-ID and both tags. A request the peer
    // sends names our tag in its To (which it must carry) and its own in its From; an answer to
    // ours the other way round. A dialog whose peer gave no tag matches only messages that name
    // none for it either.
    bool Matches(const TSipMessage& message) const;

    // Takes the peer's new contact from a target-refresh request of this dialog (INVITE,
    // UPDATE) or a 2xx answer to one, when it carries a Contact. Anything else (another method,
    // a provisional or failed answer, no Contact, another dialog) leaves the target as it was.
    // True when the message was taken.
    bool RefreshTarget(const TSipMessage& message);

    // Takes the route set from the Record-Route lines of Message (none leaves it empty).
    void TakeRouteSet(const TSipMessage& message);

    friend bool operator==(const TDialog&, const TDialog&) = default;
};

} // namespace talvo
