#pragma once
#include <mutex>

// Lock contracts the compiler checks. Under clang with -Wthread-safety, a field marked
// TALVO_GUARDED_BY(m) read or written without m held is a compile-time warning; other compilers
// ignore the marks. The wrappers behave exactly like the std:: types they hold.
#if defined(__clang__)
#define TALVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALVO_THREAD_ANNOTATION(x)
#endif

#define TALVO_CAPABILITY(x) TALVO_THREAD_ANNOTATION(capability(x))
#define TALVO_SCOPED_CAPABILITY TALVO_THREAD_ANNOTATION(scoped_lockable)
#define TALVO_GUARDED_BY(x) TALVO_THREAD_ANNOTATION(guarded_by(x))
#define TALVO_PT_GUARDED_BY(x) TALVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define TALVO_REQUIRES(...) TALVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TALVO_EXCLUDES(...) TALVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TALVO_ACQUIRE(...) TALVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TALVO_RELEASE(...) TALVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TALVO_NO_THREAD_SAFETY_ANALYSIS TALVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace talvo {

// std::mutex with the analysis's capability mark.
class TALVO_CAPABILITY("mutex") TMutex {
public:
    void lock() TALVO_ACQUIRE() { FMutex.lock(); }
    void unlock() TALVO_RELEASE() { FMutex.unlock(); }
    bool try_lock() { return FMutex.try_lock(); }
    // For std::condition_variable, which waits on the std::mutex itself.
    std::mutex& Native() { return FMutex; }

private:
    std::mutex FMutex;
};

// std::recursive_mutex with the analysis's capability mark: for the locks that a thread may
// take again while it holds them (a call's dialog lock, the engine's lists).
class TALVO_CAPABILITY("mutex") TRecursiveMutex {
public:
    void lock() TALVO_ACQUIRE() { FMutex.lock(); }
    void unlock() TALVO_RELEASE() { FMutex.unlock(); }

private:
    std::recursive_mutex FMutex;
};

// Holds a TMutex or TRecursiveMutex for its scope.
template <typename M>
class TALVO_SCOPED_CAPABILITY TLockGuard {
public:
    explicit TLockGuard(M& mutex) TALVO_ACQUIRE(mutex) : FMutex(mutex) { FMutex.lock(); }
    ~TLockGuard() TALVO_RELEASE() { FMutex.unlock(); }
    TLockGuard(const TLockGuard&) = delete;
    TLockGuard& operator=(const TLockGuard&) = delete;

private:
    M& FMutex;
};

} // namespace talvo
