#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace talvo {

// Identifiers every SIP request carries, drawn from 128 fresh random bits each time.
// Call-ID: 32 upper-case hexadecimal digits; tag: its first 9; branch: "z9hG4bK" + its first 10.
std::string NewCallId();
std::string NewTag();
std::string NewBranch();

} // namespace talvo

namespace talvo {

// Size bytes from the kernel's generator (getrandom); raises ESipError when it has none.
void RandomBytes(void* buffer, size_t size);

// A uniform random integer in [0, Bound) from the kernel's generator; Bound must be > 0.
uint32_t RandomBelow(uint32_t bound);

} // namespace talvo
