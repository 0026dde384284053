#pragma once
#include "base/Clock.h"
#include "base/Mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace talvo {

// One thread that does everything of its owner, one task at a time: it sleeps in poll() until
// a watched descriptor is readable (or writable, while a write watch is armed), a posted task arrives (an eventfd wakes it) or a timer is
// due. Whatever runs on it needs no lock against anything else that runs on it.
//
// Timers come in two kinds. PostAt goes by the owner's clock: when that clock is a test's
// (Driven), time moves only when the test moves it, so the loop looks at it every
// kDrivenCheck while such a timer waits. PostAfter goes by the monotonic clock whatever the
// owner's is: for work that is about real time, such as keep-alives that hold a NAT binding.
//
// Threads: Post, Run and IsCurrent may be called from any thread. Watch, Unwatch, WatchWritable,
// UnwatchWritable, PostAt, PostAfter and Cancel are for tasks that run on the loop (its owner's state is theirs alone).
// A task's exception is swallowed, except one that Run passes back to its caller. The
// destructor (or Stop) ends the thread and must not run on it.
class TEventLoop {
public:
    using TTask = std::function<void()>;
    using TTimerId = uint64_t;

    static constexpr std::chrono::milliseconds kDrivenCheck{5};

    // Clock: the owner's; Driven: it is a test's clock, not the system's. OnThreadStart runs
    // first on the new thread (where the owner sets its priority).
    TEventLoop(TClock clock, bool driven, TTask onThreadStart = nullptr);
    ~TEventLoop();
    TEventLoop(const TEventLoop&) = delete;
    TEventLoop& operator=(const TEventLoop&) = delete;

    // Ends the thread once the tasks posted so far have run; from then on Post and Run run a
    // task on their caller's thread.
    void Stop();
    // True on the loop's own thread.
    bool IsCurrent() const { return std::this_thread::get_id() == FThreadId.load(); }
    // Runs Task on the loop soon, after what was posted before it.
    void Post(TTask task);
    // Runs Task on the loop and waits for it: at once when called on the loop, or on the
    // caller's thread once the loop has stopped. Its exception reaches the caller.
    void Run(const TTask& task);
    // Run for a task with a result.
    template <typename F>
    auto Call(F f) -> decltype(f())
    {
        if constexpr (std::is_void_v<decltype(f())>) {
            Run(f);
        } else {
            std::optional<decltype(f())> result;
            Run([&] { result.emplace(f()); });
            return std::move(*result);
        }
    }

    // The owner's time.
    TDateTime CurrentTime() const { return FClock(); }
    // Task runs on the loop once the owner's clock reads At or later.
    TTimerId PostAt(TDateTime at, TTask task);
    // Task runs on the loop after Delay of real (monotonic) time.
    TTimerId PostAfter(std::chrono::milliseconds delay, TTask task);
    // A timer that has not run yet never will; nothing for one that has.
    void Cancel(TTimerId id);
    // OnReadable runs on the loop each time Fd has something to read, until Unwatch.
    void Watch(int fd, TTask onReadable);
    void Unwatch(int fd);
    // OnWritable runs on the loop each time Fd can be written (or has failed), until
    // UnwatchWritable. A writable socket stays so, so this is armed only while something waits
    // to go out: left armed, the loop would spin. Independent of the read watch of the same Fd.
    void WatchWritable(int fd, TTask onWritable);
    void UnwatchWritable(int fd);
    // How many descriptors are watched for writing now: none while their owners have nothing to send.
    size_t WriteWatchCount() const { return FWriteWatched.size(); }

private:
    using TSteady = std::chrono::steady_clock;
    struct TTimer {
        TTimerId Id = 0;
        TTask Task;
    };

    void Execute(const TTask& onThreadStart);
    void Wake();
    // How long poll() may sleep, in milliseconds (-1: until something arrives).
    int WaitMs();
    void RunPosted();
    void RunDueTimers();

    const TClock FClock;
    const bool FDriven;
    int FWakeFd = -1;
    std::atomic<bool> FStopped{false};
    std::atomic<std::thread::id> FThreadId{};

    TMutex FPostedLock;
    std::vector<TTask> FPosted TALVO_GUARDED_BY(FPostedLock);
    // The thread has taken its last tasks: whatever comes later runs on its poster.
    bool FClosed TALVO_GUARDED_BY(FPostedLock) = false;

    // The loop's own, touched only on its thread.
    std::multimap<TDateTime, TTimer> FClockTimers;
    std::multimap<TSteady::time_point, TTimer> FSteadyTimers;
    TTimerId FLastTimerId = 0;
    std::vector<std::pair<int, TTask>> FWatched;
    std::vector<std::pair<int, TTask>> FWriteWatched;

    std::thread FThread; // last: it uses the fields above
};

} // namespace talvo
