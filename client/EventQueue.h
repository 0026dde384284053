#pragma once
#include "client/ClientEvent.h"
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace talvo {

// A first-in first-out queue of events between any number of posting threads and the one
// host thread that drains it. Posting never waits for the host: it appends under a short
// lock and calls the wake-up callback, which must not block either (a Qt host queues a
// call on its GUI thread; a console host may leave it empty and wait with Take).
class TEventQueue {
public:
    explicit TEventQueue(std::function<void()> wakeUp = nullptr) : FWakeUp(std::move(wakeUp)) {}

    void Post(TClientEvent event);
    // Takes the oldest event; false when the queue is empty.
    bool TryTake(TClientEvent& event);
    // Waits up to timeoutMs (negative: forever) for an event and takes it.
    bool Take(TClientEvent& event, int timeoutMs);
    // Drops every queued event and the references it holds.
    void Clear();

private:
    std::function<void()> FWakeUp;
    std::mutex FMutex;
    std::condition_variable FCond;
    std::deque<TClientEvent> FEvents;
};

} // namespace talvo
