/*
 * Works through host name lookups one at a time on a worker thread: Resolve queues a job, Work
 * takes the oldest and posts its answer to the event loop.
 */
#include "sip/NameResolver.h"
#include "base/EventLoop.h"
#include "sip/NetAddress.h"


namespace talvo {

void TNameResolver::Resolve(const std::string& name, TDone done)
{
    std::lock_guard guard(FLock);
    if (FStopped)
        return;
    FJobs.push_back({name, std::move(done)});
    if (!FThread.joinable())
        FThread = std::thread([this] { Work(); });
    FWake.notify_one();
}

void TNameResolver::Stop()
{
    {
        std::lock_guard guard(FLock);
        FStopped = true;
        FJobs.clear();
    }
    FWake.notify_one();
    // Joined with the lock released, because Work must take it again to see the stop mark and end.
    if (FThread.joinable())
        FThread.join();
}

void TNameResolver::Work()
{
    for (;;) {
        TJob job;
        {
            std::unique_lock lock(FLock);
            FWake.wait(lock, [this] { return FStopped || !FJobs.empty(); });
            if (FStopped)
                return;
            job = std::move(FJobs.front());
            FJobs.pop_front();
        }
        // Looked up without the lock, so that Resolve can queue more names during a slow lookup.
        const std::string address = IsUnicastIPv4(job.Name) ? job.Name : ResolveHost(job.Name);
        std::lock_guard guard(FLock);
        // Handed over under the lock, so that no answer reaches the loop after Stop returned.
        if (!FStopped)
            FLoop.Post([done = std::move(job.Done), address] { done(address); });
    }
}

} // namespace talvo
