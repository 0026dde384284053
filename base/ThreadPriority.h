#pragma once

namespace talvo {

// Raises the calling thread's scheduling priority as far as the process is allowed to, which
// is not at all without privileges: signalling and audio work the same either way, they only
// wait less behind ordinary work when it succeeds. Every thread that asks for a higher
// priority asks here.
void RaiseThreadPriority();

// Gives the calling thread the process's own priority back.
void RestoreThreadPriority();

} // namespace talvo
