#pragma once
#include "base/Mutex.h"
#include "sip/ISipCall.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace talvo {

// Ends the calls whose BYE goes unanswered. The engine sends each BYE once, and a lost
// datagram (or a peer that never answers) would otherwise leave the call on the user's line
// for good. Each call handed to Start is given back to OnExpiry once its wait is over, unless
// it has been released by then: the timer holds calls only weakly, so it never keeps one
// alive. OnExpiry decides whether the call is still waiting for its answer.
//
// Threads: Start may be called from any thread and never waits for OnExpiry. OnExpiry runs on
// the timer's own thread, one call at a time, without the timer's lock held; it may take the
// engine's and the call's locks. The destructor stops that thread and so must not run on it,
// nor while holding a lock that OnExpiry takes.
class TByeTimer {
public:
    using TClock = std::chrono::steady_clock;
    using TOnExpiry = std::function<void(const ISipCallPtr& call)>;

    explicit TByeTimer(TOnExpiry onExpiry);
    ~TByeTimer();
    TByeTimer(const TByeTimer&) = delete;
    TByeTimer& operator=(const TByeTimer&) = delete;

    void Start(const ISipCallPtr& call, std::chrono::milliseconds wait);

private:
    struct TPending {
        std::weak_ptr<ISipCall> Call;
        TClock::time_point Deadline;
    };

    void Execute();

    const TOnExpiry FOnExpiry;
    TMutex FLock;
    std::condition_variable FChanged;
    std::vector<TPending> FPending TALVO_GUARDED_BY(FLock);
    bool FTerminated TALVO_GUARDED_BY(FLock) = false;
    std::thread FThread; // last: it uses the fields above
};

} // namespace talvo
