/*
 * Draws 16 random bytes from the kernel and writes them as 32 upper-case hex digits; tags and
 * branches are shortened from such a string.
 */
#include "sip/Identifiers.h"
#include "sip/SipError.h"
#include <cstdint>
#include <sys/random.h>

namespace talvo {

std::string NewCallId()
{
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0)
            throw ESipError("no random numbers available");
        got += static_cast<size_t>(n);
    }
    static const char digits[] = "0123456789ABCDEF";
    std::string id(32, '0');
    for (size_t i = 0; i < 16; ++i) {
        id[2 * i] = digits[bytes[i] >> 4];
        id[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return id;
}

std::string NewTag() { return NewCallId().substr(0, 9); }

// RFC 3261 has every branch start with this cookie; ten hex digits (40 random bits) follow.
std::string NewBranch() { return "z9hG4bK" + NewCallId().substr(0, 10); }

} // namespace talvo
