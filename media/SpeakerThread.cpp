#include "media/SpeakerThread.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

namespace talvo {

namespace {

// The device holds two frames beyond the one it plays: enough to ride over a late wake-up
// of this thread, little enough to keep the delay short.
constexpr int kDeviceFrames = 2;

// The sender and the device keep the same pace, so frames that piled up behind a hiccup (a
// late wake-up, a burst from the network) never drain by themselves: each would add its 20 ms
// to the rest of the call. A backlog (a frame still waiting behind the one taken) that has
// lasted through kBacklogPatience frames played (a second) is dropped, oldest first, down to
// the newest frame. A device that stalls for a while still plays everything queued before it.
constexpr int kBacklogPatience = 50;

} // namespace

TSpeakerThread::TSpeakerThread(int deviceId) : FDeviceId(deviceId), FThread([this] { Execute(); }) {}

TSpeakerThread::~TSpeakerThread()
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FTerminated = true;
    }
    FWake.notify_all();
    if (FThread.joinable())
        FThread.join();
}

void TSpeakerThread::Play(const void* data, int length)
{
    length = std::min(length, kBufferBytes) & ~1;
    if (length <= 0 || !data)
        return;
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FFreeCount == 0)
            return;
        auto free = std::find_if(FBuffers.begin(), FBuffers.end(), [](const TBuffer& b) { return !b.FInUse; });
        --FFreeCount;
        free->FInUse = true;
        free->FLength = length;
        std::memcpy(free->FSamples, data, size_t(length));
        FQueue[size_t((FQueueHead + FQueueCount) % kBufferCount)] = int(free - FBuffers.begin());
        ++FQueueCount;
    }
    FWake.notify_all();
}

bool TSpeakerThread::CanPlay()
{
    std::lock_guard<std::mutex> guard(FLock);
    return FFreeCount > 0;
}

void TSpeakerThread::BufferDone(int index)
{
    std::lock_guard<std::mutex> guard(FLock);
    ++FFreeCount;
    FBuffers[size_t(index)].FInUse = false;
}

void TSpeakerThread::WaitForTermination()
{
    std::unique_lock<std::mutex> lock(FLock);
    FWake.wait(lock, [&] { return FTerminated; });
}

void TSpeakerThread::Execute()
{
    RaiseAudioThreadPriority();

    std::unique_ptr<IAudioPlaybackStream> device;
    try {
        device = GetAudioBackend()->OpenPlayback(FDeviceId, kAudioSampleRate, kAudioFrameSamples, kDeviceFrames);
    } catch (const std::exception& e) {
        LogAudio("playback device " + std::to_string(FDeviceId) + ": " + e.what());
        WaitForTermination();
        return;
    }

    for (;;) {
        int index;
        {
            std::unique_lock<std::mutex> lock(FLock);
            FWake.wait(lock, [&] { return FTerminated || FQueueCount > 0; });
            if (FTerminated)
                return;
            FBackloggedFrames = FQueueCount > 1 ? FBackloggedFrames + 1 : 0;
            if (FBackloggedFrames > kBacklogPatience) {
                FBackloggedFrames = 0;
                while (FQueueCount > 1) {
                    FBuffers[size_t(FQueue[size_t(FQueueHead)])].FInUse = false;
                    ++FFreeCount;
                    FQueueHead = (FQueueHead + 1) % kBufferCount;
                    --FQueueCount;
                }
            }
            index = FQueue[size_t(FQueueHead)];
            FQueueHead = (FQueueHead + 1) % kBufferCount;
            --FQueueCount;
        }
        // The buffer stays marked in use, so Play leaves it alone while the device reads it.
        const TBuffer& buffer = FBuffers[size_t(index)];
        try {
            device->Write(buffer.FSamples, buffer.FLength / 2);
        } catch (const std::exception& e) {
            LogAudio("playback device " + std::to_string(FDeviceId) + ": " + e.what());
            WaitForTermination();
            return;
        }
        BufferDone(index);
    }
}

} // namespace talvo
