#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace talvo {

class TEventLoop;

// Looks host names up on a thread of its own, so that a slow or silent name server never holds
// up the signalling thread; each answer is handed back on the loop, in the order asked.
class TNameResolver {
public:
    // Address: the first IPv4 address of the name, empty when it does not resolve.
    using TDone = std::function<void(const std::string& address)>;

    explicit TNameResolver(TEventLoop& loop) : FLoop(loop) {}
    ~TNameResolver() { Stop(); }
    TNameResolver(const TNameResolver&) = delete;
    TNameResolver& operator=(const TNameResolver&) = delete;

    // Done runs on the loop once Name is looked up (a literal address needs no lookup, but is
    // still answered later, never from inside this call). Nothing runs once stopped.
    void Resolve(const std::string& name, TDone done);
    // Waits for the lookup under way, if any, and drops the others; Resolve then does nothing.
    void Stop();

private:
    struct TJob {
        std::string Name;
        TDone Done;
    };
    void Work();

    TEventLoop& FLoop;
    std::mutex FLock; // guards the jobs and the stop mark
    std::condition_variable FWake;
    std::deque<TJob> FJobs;
    bool FStopped = false;
    std::thread FThread; // started with the first lookup
};

} // namespace talvo
