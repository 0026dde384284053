#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace talvo {

// An auto-reset event a program can wait on from any thread. Pulse wakes only the threads
// waiting at that moment and leaves the event unsignalled; Set signals it until one waiter
// (present or future) takes it.
class TWaitableEvent {
public:
    void Pulse();
    void Set();
    void Reset();
    // Waits up to timeoutMs milliseconds (negative: forever); true when signalled or pulsed.
    bool Wait(int timeoutMs);
    bool IsSet();
    // How many threads wait on it now: lets a test pulse only once its waiter is waiting.
    int Waiting();

private:
    std::mutex FMutex;
    std::condition_variable FCond;
    bool FSignalled = false;
    uint64_t FPulses = 0;
    int FWaiting = 0;
};

} // namespace talvo
