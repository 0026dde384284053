#include "sip/ByeTimer.h"

#include <algorithm>

namespace talvo {

TByeTimer::TByeTimer(TOnExpiry onExpiry) : FOnExpiry(std::move(onExpiry)), FThread([this] { Execute(); }) {}

TByeTimer::~TByeTimer()
{
    {
        TLockGuard guard(FLock);
        FTerminated = true;
    }
    FChanged.notify_all();
    if (FThread.joinable())
        FThread.join();
}

void TByeTimer::Start(const ISipCallPtr& call, std::chrono::milliseconds wait)
{
    {
        TLockGuard guard(FLock);
        FPending.push_back({call, TClock::now() + wait});
    }
    FChanged.notify_all();
}

void TByeTimer::Execute()
{
    std::unique_lock<std::mutex> lock(FLock.Native());
    for (;;) {
        // The analysis cannot follow a lock taken through Native(): the fields are read here
        // with FLock held all the same.
        [&]() TALVO_NO_THREAD_SAFETY_ANALYSIS {
            if (FPending.empty()) {
                FChanged.wait(lock, [&]() TALVO_NO_THREAD_SAFETY_ANALYSIS { return FTerminated || !FPending.empty(); });
                return;
            }
            // A copy: the wait lets go of the lock, and a Start meanwhile may move the list.
            const TClock::time_point deadline =
                std::min_element(FPending.begin(), FPending.end(), [](const TPending& a, const TPending& b) {
                    return a.Deadline < b.Deadline;
                })->Deadline;
            FChanged.wait_until(lock, deadline);
        }();
        std::vector<ISipCallPtr> expired;
        bool terminated = false;
        [&]() TALVO_NO_THREAD_SAFETY_ANALYSIS {
            terminated = FTerminated;
            const auto now = TClock::now();
            for (auto it = FPending.begin(); it != FPending.end();) {
                if (it->Deadline <= now || it->Call.expired()) {
                    if (ISipCallPtr call = it->Call.lock())
                        expired.push_back(std::move(call));
                    it = FPending.erase(it);
                } else {
                    ++it;
                }
            }
        }();
        if (terminated)
            return;
        if (expired.empty())
            continue;
        lock.unlock();
        for (const ISipCallPtr& call : expired) {
            try {
                FOnExpiry(call);
            } catch (...) {
                // One call that cannot be ended does not keep the others waiting.
            }
        }
        // The last reference to a call may be released here, on this thread: the engine
        // stopped its media at hang-up, so no media thread is left to end.
        expired.clear();
        lock.lock();
    }
}

} // namespace talvo
