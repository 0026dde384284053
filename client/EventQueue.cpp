/*
 * Passes events from posting threads to the host thread, with every access to the deque made under
 * one mutex.
 */
#include "client/EventQueue.h"
#include <chrono>

namespace talvo {

void TEventQueue::Post(TClientEvent event)
{
    {
        std::lock_guard<std::mutex> guard(FMutex);
        FEvents.push_back(std::move(event));
    }
    FCond.notify_one();
    // Called with the lock released, so a callback that drains the queue at once does not
    // deadlock.
    if (FWakeUp)
        FWakeUp();
}

bool TEventQueue::TryTake(TClientEvent& event)
{
    std::lock_guard<std::mutex> guard(FMutex);
    if (FEvents.empty())
        return false;
    event = std::move(FEvents.front());
    FEvents.pop_front();
    return true;
}

bool TEventQueue::Take(TClientEvent& event, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(FMutex);
    auto ready = [this] { return !FEvents.empty(); };
    // The condition is tested before sleeping, so an event posted earlier is taken at once, and a
    // spurious wake-up resumes the wait.
    if (timeoutMs < 0)
        FCond.wait(lock, ready);
    else if (!FCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return false;
    event = std::move(FEvents.front());
    FEvents.pop_front();
    return true;
}

void TEventQueue::Clear()
{
    std::deque<TClientEvent> dropped;
    {
        std::lock_guard<std::mutex> guard(FMutex);
        dropped.swap(FEvents);
    }
    // The references are released outside the lock: a call's destructor may take its time.
}

} // namespace talvo
