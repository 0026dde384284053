#pragma once
#include <QString>

namespace talvo {

// One SIP account as the settings file and the windows hold it. An account is identified by
// the pair (Server, User), compared exactly. Server may carry ":port" after the domain.
struct TAccount {
    QString Server, User, Password, Stun, Proxy;

    bool SamePair(const QString& server, const QString& user) const { return Server == server && User == user; }
    bool operator==(const TAccount&) const = default;
};

} // namespace talvo
