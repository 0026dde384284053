/*
 * Collects played samples in one growing buffer and lets other threads read it or wait on it. One
 * mutex guards all state, and one condition variable serves both those waiting for samples and
 * writers held by a stall. Append does not look at the stall itself, so a writer calls
 * WaitWhileStalled first.
 */
#include "media/PlaybackRecording.h"

#include <chrono>

namespace talvo {

std::vector<int16_t> TPlaybackRecording::GetSamples() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FSamples;
}

size_t TPlaybackRecording::GetSampleCount() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FSamples.size();
}

bool TPlaybackRecording::WaitForSamples(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(FLock);
    // The predicate is checked before sleeping, so samples already there count; on timeout its
    // last value is returned.
    return FChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return FSamples.size() >= count; });
}

int TPlaybackRecording::GetSampleRate() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FSampleRate;
}

bool TPlaybackRecording::IsOpen() const
{
    std::lock_guard<std::mutex> guard(FLock);
    // Streams may overlap: two opened and one closed leaves 1, still open.
    return FOpenStreams > 0;
}

int TPlaybackRecording::GetOpenCount() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FOpenCount;
}

void TPlaybackRecording::Clear()
{
    std::lock_guard<std::mutex> guard(FLock);
    // Rate, open counts and stall stay; a later WaitForSamples counts from zero again.
    FSamples.clear();
}

bool TPlaybackRecording::IsStalled() const
{
    std::lock_guard<std::mutex> guard(FLock);
    return FStalled;
}

void TPlaybackRecording::SetStalled(bool value)
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStalled = value;
    }
    // Notifies all, since a single wake-up could go to a thread waiting for samples instead of the
    // stalled writer.
    FChanged.notify_all();
}

void TPlaybackRecording::Opened(int sampleRate)
{
    std::lock_guard<std::mutex> guard(FLock);
    FSampleRate = sampleRate;
    ++FOpenStreams;
    ++FOpenCount;
}

void TPlaybackRecording::Closed()
{
    std::lock_guard<std::mutex> guard(FLock);
    --FOpenStreams;
}

void TPlaybackRecording::WaitWhileStalled()
{
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [&] { return !FStalled; });
}

void TPlaybackRecording::Append(const int16_t* samples, int count)
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FSamples.insert(FSamples.end(), samples, samples + count);
    }
    FChanged.notify_all();
}

} // namespace talvo
