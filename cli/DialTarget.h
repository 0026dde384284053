#pragma once
#include <string>

namespace talvo {

// Whom a dial or transfer command names, read the way people type or paste it: a number with
// blanks, dots, hyphens or brackets between its digits ("06 12 34 56 78", "+33 6.12.34",
// "(555) 123-4567"), a name ("bob"), or an address ("bob@pbx.example.org", "sip:bob@10.0.0.5:5080",
// "<sip:bob@127.0.0.1>", "Bob <sip:bob@host;transport=udp>"). The display name, the scheme,
// the brackets and the address's parameters are dropped.
class TDialTarget {
public:
    std::string FUser;  // the number without its separators, or the name
    std::string FHost;  // empty: none given
    int FPort = 0;      // 0: none given

    // Reads Text; on failure returns false and says why in Problem.
    bool Parse(const std::string& text, std::string& problem);

    // "user", "user@host" or "user@host:port", as the engine takes it.
    std::string Address() const;
};

} // namespace talvo
