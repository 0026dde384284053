#include "base/ThreadPriority.h"
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace talvo {

void RaiseThreadPriority()
{
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20);
}

void RestoreThreadPriority()
{
    // The main thread's niceness is the process's, as it was started.
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (errno == 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), own);
}

} // namespace talvo
