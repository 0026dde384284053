#include "base/EventLoop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace talvo {

TEventLoop::TEventLoop(TClock clock, bool driven, TTask onThreadStart)
    : FClock(clock ? std::move(clock) : TClock(&Now)), FDriven(driven)
{
    FWakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    FThread = std::thread([this, start = std::move(onThreadStart)] { Execute(start); });
}

TEventLoop::~TEventLoop()
{
    Stop();
    if (FWakeFd >= 0)
        close(FWakeFd);
}

void TEventLoop::Stop()
{
    FStopped.store(true);
    Wake();
    if (FThread.joinable())
        FThread.join();
}

void TEventLoop::Wake()
{
    if (FWakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = write(FWakeFd, &one, sizeof one);
    }
}

void TEventLoop::Post(TTask task)
{
    bool queued = false;
    bool first = false;
    {
        TLockGuard guard(FPostedLock);
        if (!FClosed) {
            FPosted.push_back(std::move(task));
            queued = true;
            // The first task of a batch wakes the loop; the others find it awake.
            first = FPosted.size() == 1;
        }
    }
    if (queued) {
        if (first)
            Wake();
        return;
    }
    // The loop is gone: nothing runs beside the caller any more.
    try {
        task();
    } catch (...) {
    }
}

void TEventLoop::Run(const TTask& task)
{
    if (IsCurrent()) {
        task();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneChanged;
    bool done = false;
    std::exception_ptr error;
    Post([&] {
        try {
            task();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(doneLock);
        done = true;
        doneChanged.notify_one();
    });
    std::unique_lock<std::mutex> lock(doneLock);
    doneChanged.wait(lock, [&] { return done; });
    if (error)
        std::rethrow_exception(error);
}

TEventLoop::TTimerId TEventLoop::PostAt(TDateTime at, TTask task)
{
    const TTimerId id = ++FLastTimerId;
    FClockTimers.emplace(at, TTimer{id, std::move(task)});
    return id;
}

TEventLoop::TTimerId TEventLoop::PostAfter(std::chrono::milliseconds delay, TTask task)
{
    const TTimerId id = ++FLastTimerId;
    FSteadyTimers.emplace(TSteady::now() + delay, TTimer{id, std::move(task)});
    return id;
}

void TEventLoop::Cancel(TTimerId id)
{
    const auto drop = [id](auto& timers) {
        for (auto it = timers.begin(); it != timers.end(); ++it)
            if (it->second.Id == id) {
                timers.erase(it);
                return true;
            }
        return false;
    };
    if (!drop(FClockTimers))
        drop(FSteadyTimers);
}

void TEventLoop::Watch(int fd, TTask onReadable)
{
    Unwatch(fd);
    FWatched.emplace_back(fd, std::move(onReadable));
}

void TEventLoop::Unwatch(int fd)
{
    std::erase_if(FWatched, [fd](const auto& w) { return w.first == fd; });
}

void TEventLoop::WatchWritable(int fd, TTask onWritable)
{
    UnwatchWritable(fd);
    FWriteWatched.emplace_back(fd, std::move(onWritable));
}

void TEventLoop::UnwatchWritable(int fd)
{
    std::erase_if(FWriteWatched, [fd](const auto& w) { return w.first == fd; });
}

int TEventLoop::WaitMs()
{
    using std::chrono::milliseconds;
    long long wait = -1;
    const auto shorten = [&wait](long long ms) { wait = wait < 0 ? ms : std::min(wait, ms); };
    if (!FClockTimers.empty()) {
        const auto left = std::chrono::ceil<milliseconds>(FClockTimers.begin()->first - FClock()).count();
        shorten(std::max<long long>(left, 0));
        // A test's clock may jump at any moment: it is looked at again soon.
        if (FDriven)
            shorten(kDrivenCheck.count());
    }
    if (!FSteadyTimers.empty()) {
        const auto left = std::chrono::ceil<milliseconds>(FSteadyTimers.begin()->first - TSteady::now()).count();
        shorten(std::max<long long>(left, 0));
    }
    return static_cast<int>(std::min<long long>(wait, INT_MAX));
}

void TEventLoop::RunPosted()
{
    std::vector<TTask> tasks;
    {
        TLockGuard guard(FPostedLock);
        tasks.swap(FPosted);
    }
    for (const TTask& task : tasks) {
        try {
            task();
        } catch (...) {
            // One failing task does not end the loop.
        }
    }
}

void TEventLoop::RunDueTimers()
{
    // Taken one at a time: a task may post, cancel or add timers.
    if (!FClockTimers.empty()) {
        const TDateTime now = FClock();
        while (!FClockTimers.empty() && FClockTimers.begin()->first <= now) {
            TTask task = std::move(FClockTimers.begin()->second.Task);
            FClockTimers.erase(FClockTimers.begin());
            try {
                task();
            } catch (...) {
            }
        }
    }
    if (!FSteadyTimers.empty()) {
        const auto now = TSteady::now();
        while (!FSteadyTimers.empty() && FSteadyTimers.begin()->first <= now) {
            TTask task = std::move(FSteadyTimers.begin()->second.Task);
            FSteadyTimers.erase(FSteadyTimers.begin());
            try {
                task();
            } catch (...) {
            }
        }
    }
}

void TEventLoop::Execute(const TTask& onThreadStart)
{
    FThreadId.store(std::this_thread::get_id());
    if (onThreadStart) {
        try {
            onThreadStart();
        } catch (...) {
        }
    }
    std::vector<pollfd> waits;
    // Descriptors found ready this turn, each with whether it is for writing.
    std::vector<std::pair<int, bool>> ready;
    while (!FStopped.load()) {
        waits.assign(1, pollfd{FWakeFd, POLLIN, 0});
        for (const auto& [fd, task] : FWatched)
            waits.push_back(pollfd{fd, POLLIN, 0});
        const size_t firstWrite = waits.size();
        for (const auto& [fd, task] : FWriteWatched)
            waits.push_back(pollfd{fd, POLLOUT, 0});
        // Without the wake-up descriptor a posted task waits at most one short slice.
        int waitMs = WaitMs();
        if (FWakeFd < 0 && (waitMs < 0 || waitMs > 10))
            waitMs = 10;
        const int count = poll(waits.data(), waits.size(), waitMs);
        if (FStopped.load())
            break;
        // A task is posted with a wake-up (the first of a batch writes the eventfd), so the
        // queue's lock is taken only when one came; without the eventfd it is looked at always.
        if (FWakeFd < 0) {
            RunPosted();
        } else if (count > 0 && (waits[0].revents & POLLIN)) {
            uint64_t value = 0;
            [[maybe_unused]] ssize_t ignored = read(FWakeFd, &value, sizeof value);
            RunPosted();
        }
        if (count > 0) {
            ready.clear();
            for (size_t i = 1; i < waits.size(); ++i) {
                const bool write = i >= firstWrite;
                if (waits[i].revents & ((write ? POLLOUT : POLLIN) | POLLERR | POLLHUP))
                    ready.emplace_back(waits[i].fd, write);
            }
            for (const auto& entry : ready) {
                const int fd = entry.first;
                const bool write = entry.second;
                // Looked up again: an earlier task may have stopped watching it.
                auto& watched = write ? FWriteWatched : FWatched;
                const auto it = std::find_if(watched.begin(), watched.end(), [fd](const auto& w) { return w.first == fd; });
                if (it == watched.end())
                    continue;
                const TTask task = it->second;
                try {
                    task();
                } catch (...) {
                }
            }
        }
        RunDueTimers();
    }
    // Whatever was posted before the end still runs (a caller of Run waits for it); what
    // comes later runs on its poster.
    std::vector<TTask> last;
    {
        TLockGuard guard(FPostedLock);
        FClosed = true;
        last.swap(FPosted);
    }
    for (const TTask& task : last) {
        try {
            task();
        } catch (...) {
        }
    }
    FThreadId.store(std::thread::id());
}

} // namespace talvo
