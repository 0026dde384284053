#pragma once
#include <chrono>
#include <cstdint>

namespace talvo {

// Registration and call times are wall-clock times; a zero value means "none".
using TDateTime = std::chrono::system_clock::time_point;

inline TDateTime Now() { return std::chrono::system_clock::now(); }

// The 32-bit millisecond tick the media paths measure short delays with. It wraps after
// about 49 days, so differences are taken in unsigned arithmetic.
inline uint32_t TickCount()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace talvo
