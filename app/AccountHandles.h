#pragma once
#include "sip/ISipAccount.h"

#include <functional>
#include <string>
#include <vector>

namespace talvo {

// The account handles the window has obtained from the client, one per distinct set of
// account settings. The engine keeps every handle it hands out for as long as it lives, and
// the window connects again every few minutes, so asking for a new handle each time would
// grow its list without end. Connecting again with the same settings registers the same
// handle again instead; the list grows only when the user configures a new account.
//
// Threads: the GUI thread only.
class TAccountHandles {
public:
    struct TSettings {
        std::string Server, User, Password, Stun, Proxy;
        TSipTransport Transport = TSipTransport::Udp;
        std::string CaFile;
        bool operator==(const TSettings&) const = default;
    };
    using TFactory = std::function<ISipAccountPtr(const TSettings&)>;

    // The handle obtained earlier for these settings, else a new one from Factory.
    ISipAccountPtr Obtain(const TSettings& settings, const TFactory& factory);
    // Forgets every handle: the engine that knew them has gone.
    void Clear() { FItems.clear(); }
    int Count() const { return static_cast<int>(FItems.size()); }

private:
    std::vector<std::pair<TSettings, ISipAccountPtr>> FItems;
};

} // namespace talvo
