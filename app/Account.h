#pragma once
#include "sip/MediaEncryption.h"
#include "sip/TransportKind.h"

#include <QString>

namespace talvo {

// One SIP account as the settings file and the windows hold it. An account is identified by
// the pair (Server, User), compared exactly. Server may carry ":port" after the domain.
// Not named TAccount: that is the engine's account class, and two classes of one name in one
// program share their inline functions at link time (the engine's accounts were destroyed by
// this struct's destructor).
struct TAccountSettings {
    QString Server, User, Password, Stun, Proxy;
    // Requests that do not come from the server are refused (403): strangers cannot ring.
    bool ServerOnly = false;
    // SRTP for its calls; Default leaves the key out of the settings file.
    TMediaEncryption MediaEncryption = TMediaEncryption::Default;
    // What carries its SIP messages; UDP leaves the key out of the settings file.
    TSipTransport Transport = TSipTransport::Udp;
    // PEM file of the authorities its TLS server is checked against; empty: the system's.
    QString CaFile;

    bool SamePair(const QString& server, const QString& user) const { return Server == server && User == user; }
    bool operator==(const TAccountSettings&) const = default;
};

} // namespace talvo
