#include "media/AudioBackend.h"
#include "base/ThreadPriority.h"

#include "media/MemoryAudioBackend.h"
#include "media/PortAudioBackend.h"
#include "media/PulseAudioBackend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

namespace talvo {

namespace {

std::mutex GBackendLock;
IAudioBackendPtr GBackend;

std::mutex GLogLock;
TAudioLogHandler GLogHandler;

} // namespace

IAudioBackendPtr ChooseAudioBackend()
{
    // A sound server sees every device by the name the desktop gives it and lets the user
    // move streams; ALSA through PortAudio only sees cards, or the server as one "pulse".
    if (TPulseAudioBackend::ServerAnswers())
        return std::make_shared<TPulseAudioBackend>();
    auto portAudio = std::make_shared<TPortAudioBackend>();
    if (!portAudio->GetCaptureDeviceNames().empty() || !portAudio->GetPlaybackDeviceNames().empty())
        return portAudio;
    return std::make_shared<TMemoryAudioBackend>(0, 0);
}

bool IsSilentAudioBackend(const IAudioBackendPtr& backend)
{
    auto* memory = dynamic_cast<TMemoryAudioBackend*>(backend.get());
    return memory && memory->GetCaptureDeviceNames().empty() && memory->GetPlaybackDeviceNames().empty();
}

IAudioBackendPtr GetAudioBackend()
{
    std::lock_guard<std::mutex> guard(GBackendLock);
    if (!GBackend)
        GBackend = ChooseAudioBackend();
    return GBackend;
}

void SetAudioBackend(const IAudioBackendPtr& backend)
{
    IAudioBackendPtr old;
    std::lock_guard<std::mutex> guard(GBackendLock);
    old.swap(GBackend);
    GBackend = backend;
}

void SetAudioLogHandler(TAudioLogHandler handler)
{
    std::lock_guard<std::mutex> guard(GLogLock);
    GLogHandler = std::move(handler);
}

void LogAudio(const std::string& message)
{
    std::lock_guard<std::mutex> guard(GLogLock);
    if (GLogHandler) {
        try {
            GLogHandler(message);
        } catch (...) {
            // A failing log handler must not take an audio thread down with it.
        }
        return;
    }
    std::fprintf(stderr, "talvo audio: %s\n", message.c_str());
}

bool AudioStatsWanted()
{
    static const bool wanted = std::getenv("TALVO_AUDIO_STATS") != nullptr;
    return wanted;
}

namespace {

// Looks at the backend in place without choosing one: a thread that plays no audio itself
// must not set off the probing of sound devices.
bool ClockPacedAudio()
{
    std::lock_guard<std::mutex> guard(GBackendLock);
    return GBackend && !GBackend->PlaysInRealTime();
}

} // namespace

void RaiseAudioThreadPriority()
{
    // A memory or file device keeps time with a plain sleep and cannot underrun, so a higher
    // priority buys it nothing; it costs CPU, though: a raised thread preempts whoever is
    // running each time it wakes, which adds a context switch per frame on a busy machine.
    if (ClockPacedAudio())
        return;
    RaiseThreadPriority();
}

} // namespace talvo
