/*
 * Draws random bytes from the kernel and shapes them into bounded integers and SIP identifiers,
 * tag and branch being cut from a fresh Call-ID.
 */
#include "base/Identifiers.h"
#include "base/SipError.h"
#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace talvo {

void RandomBytes(void* buffer, size_t size)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    size_t got = 0;
    while (got < size) {
        ssize_t n = getrandom(bytes + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw ESipError("no random numbers available");
        }
        // getrandom may return fewer bytes than asked; the loop then fetches the rest.
        got += static_cast<size_t>(n);
    }
}

uint32_t RandomBelow(uint32_t bound)
{
    // Rejection sampling keeps the result uniform for any bound.
    const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    uint32_t value;
    // With bound 10, limit is 4294967290, so the six values from there up are drawn again.
    do
        RandomBytes(&value, sizeof value);
    while (value >= limit);
    return value % bound;
}

std::string NewCallId()
{
    uint8_t bytes[16];
    RandomBytes(bytes, sizeof bytes);
    static const char digits[] = "0123456789ABCDEF";
    std::string id(32, '0');
    for (size_t i = 0; i < 16; ++i) {
        // High nibble first: 0xA7 gives "A7".
        id[2 * i] = digits[bytes[i] >> 4];
        id[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return id;
}

std::string NewTag() { return NewCallId().substr(0, 9); }

// Ten digits keep 40 random bits after RFC 3261's fixed prefix.
std::string NewBranch() { return "z9hG4bK" + NewCallId().substr(0, 10); }

} // namespace talvo
