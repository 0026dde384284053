/*
 * Wakes waiters through one mutex and condition variable, and tells a pulse from a signal by
 * comparing the pulse count taken on entry to Wait with the current one.
 */
#include "base/WaitableEvent.h"
#include <chrono>

namespace talvo {

void TWaitableEvent::Pulse()
{
    {
        std::lock_guard<std::mutex> guard(FMutex);
        ++FPulses;
    }
    FCond.notify_all();
}

void TWaitableEvent::Set()
{
    {
        std::lock_guard<std::mutex> guard(FMutex);
        FSignalled = true;
    }
    FCond.notify_one();
}

void TWaitableEvent::Reset()
{
    std::lock_guard<std::mutex> guard(FMutex);
    FSignalled = false;
}

bool TWaitableEvent::IsSet()
{
    std::lock_guard<std::mutex> guard(FMutex);
    return FSignalled;
}

int TWaitableEvent::Waiting()
{
    std::lock_guard<std::mutex> guard(FMutex);
    return FWaiting;
}

bool TWaitableEvent::Wait(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(FMutex);
    const uint64_t pulses = FPulses;
    auto ready = [&] { return FSignalled || FPulses != pulses; };
    bool woke;
    ++FWaiting;
    if (timeoutMs < 0) {
        FCond.wait(lock, ready);
        woke = true;
    } else {
        woke = FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    --FWaiting;
    // A wait ended by a pulse leaves FSignalled alone, so a Set that coincides with a Pulse still
    // releases a later waiter. A timeout takes nothing either.
    if (woke && FPulses == pulses)
        FSignalled = false; // auto-reset: this waiter took the signal
    return woke;
}

} // namespace talvo
