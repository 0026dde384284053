#pragma once
// Waiting in tests for what they assert on, instead of sleeping for a while and hoping.
#include <chrono>
#include <functional>
#include <thread>

namespace talvo::test {

// Waits until Done holds, looking again every millisecond; false when TimeoutMs passed first.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace talvo::test
