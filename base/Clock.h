#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

namespace talvo {

// Registration and call times are wall-clock times; a zero value means "none".
using TDateTime = std::chrono::system_clock::time_point;

inline TDateTime Now() { return std::chrono::system_clock::now(); }

// A clock handed down by an owner (the engine's options) to what it makes, so that a test
// drives every time of a subsystem from one place. &Now when nobody hands one down.
using TClock = std::function<TDateTime()>;

// The 32-bit millisecond tick the media paths measure short delays with. It wraps after
// about 49 days, so differences are taken in unsigned arithmetic.
inline uint32_t TickCount()
{
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

} // namespace talvo
