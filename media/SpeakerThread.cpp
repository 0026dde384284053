#include "media/SpeakerThread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string>

namespace talvo {

namespace {

// The device holds two frames beyond the one it plays: enough to ride over a late wake-up
// of this thread, little enough to keep the delay short.
constexpr int kDeviceFrames = 2;
// A device that plays in real time holds one more, for a pumping loop: see Pump.
constexpr int kLoopDeviceFrames = kDeviceFrames + 1;

// The sender and the device keep the same pace, so frames that piled up behind a hiccup (a
// late wake-up, a burst from the network, a device that held back) never drain by themselves:
// each would add its 20 ms to the rest of the call. The measure of it is the frames found
// waiting each time the device has taken one: when that never fell to zero through a window of
// kDriftWindow frames played (a second), the least of it stood all along and is delay and
// nothing else. The oldest waiting frame is then dropped, one per window, so the delay comes
// back down 20 ms at a time, rarely enough not to be heard, while a passing burst, which drains
// by itself, costs nothing. A device that stalls for a while still plays everything queued
// before it.
constexpr int kDriftWindow = 50;
// More than this many frames standing is no drift but what a stall left behind (the device or
// the sound server held back for a while, or came back after a restart): it goes at once, as
// before, where one frame a second would keep the call that far behind for as many seconds.
constexpr int kStallBacklog = 5;
// A device may take a few frames and then hold back for a while as it starts (a sound server
// waking an idle sink held ours back for 180 ms): what stood from the kStartSettle-th to the
// kStartWindow-th frame played is that start's delay, and it is dropped at once.
constexpr int kStartSettle = 10;
constexpr int kStartWindow = 25;

} // namespace

TSpeakerThread::TSpeakerThread(int deviceId, int sampleRate)
    : FDeviceId(deviceId), FSampleRate(sampleRate), FThread([this] { Execute(); })
{
}

TSpeakerThread::~TSpeakerThread()
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FTerminated = true;
    }
    FWake.notify_all();
    if (FThread.joinable())
        FThread.join();
    if (AudioStatsWanted()) {
        const auto longestWrite = std::chrono::duration_cast<std::chrono::milliseconds>(FStats.FLongestWrite);
        LogAudio("speaker " + std::to_string(FDeviceId) + " stats: " + std::to_string(FStats.FPlayed) + " played, " +
                 std::to_string(FStats.FDriftDrops) + " dropped as delay, " + std::to_string(FStats.FFullDrops) +
                 " dropped on a full queue, " + std::to_string(FStats.FIdle) + " times idle, " +
                 std::to_string(FStats.FBridged) + " bridged, most queued " + std::to_string(FStats.FMostQueued) +
                 " after " + std::to_string(FStats.FMostQueuedAt) + " played, longest write " +
                 std::to_string(longestWrite.count()) + " ms");
    }
}

void TSpeakerThread::Play(const void* data, int length)
{
    length = std::min(length, kBufferBytes) & ~1;
    if (length <= 0 || !data)
        return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FFreeCount == 0) {
            ++FStats.FFullDrops;
            return;
        }
        auto free = std::find_if(FBuffers.begin(), FBuffers.end(), [](const TBuffer& b) { return !b.FInUse; });
        --FFreeCount;
        free->FInUse = true;
        free->FLength = length;
        std::memcpy(free->FSamples, data, size_t(length));
        FQueue[size_t((FQueueHead + FQueueCount) % kBufferCount)] = int(free - FBuffers.begin());
        ++FQueueCount;
        if (FQueueCount > FStats.FMostQueued) {
            FStats.FMostQueued = FQueueCount;
            FStats.FMostQueuedAt = FStats.FPlayed;
        }
        // A pumping loop takes the frame itself: the standing-aside thread is left asleep.
        wake = !FPumped;
    }
    if (wake)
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

void TSpeakerThread::DropOldest()
{
    FBuffers[size_t(FQueue[size_t(FQueueHead)])].FInUse = false;
    ++FFreeCount;
    FQueueHead = (FQueueHead + 1) % kBufferCount;
    --FQueueCount;
}

void TSpeakerThread::TrimStandingBacklog(int waited)
{
    if (FStats.FPlayed == uint64_t(kStartSettle))
        FLeastBacklog = kBufferCount;
    if (FStats.FPlayed > 0)
        FLeastBacklog = std::min(FLeastBacklog, waited);
    const bool starting = FStats.FPlayed < uint64_t(kStartWindow);
    if (++FWindowFrames < (starting ? kStartWindow : kDriftWindow))
        return;
    // The newest frame is never dropped.
    const bool atOnce = starting || FLeastBacklog > kStallBacklog;
    const int drop = std::min(atOnce ? FLeastBacklog : std::min(FLeastBacklog, 1), FQueueCount - 1);
    for (int i = 0; i < drop; ++i)
        DropOldest();
    FStats.FDriftDrops += uint64_t(std::max(drop, 0));
    FWindowFrames = 0;
    FLeastBacklog = kBufferCount;
}

void TSpeakerThread::WaitForTermination()
{
    std::unique_lock<std::mutex> lock(FLock);
    FWake.wait(lock, [&] { return FTerminated; });
}

int TSpeakerThread::TakeFrame(int waited)
{
    TrimStandingBacklog(waited);
    ++FStats.FPlayed;
    const int index = FQueue[size_t(FQueueHead)];
    FQueueHead = (FQueueHead + 1) % kBufferCount;
    --FQueueCount;
    return index;
}

void TSpeakerThread::WriteFrame(int index)
{
    // The buffer stays marked in use, so Play leaves it alone while the device reads it.
    const TBuffer& buffer = FBuffers[size_t(index)];
    // Kept for Bridge: the frame to play again should the next one be late.
    std::memcpy(FLastFrame.data(), buffer.FSamples, size_t(buffer.FLength));
    FLastLength = buffer.FLength;
    FDeviceWritten = true;
    try {
        const auto start = std::chrono::steady_clock::now();
        FDevice->Write(buffer.FSamples, buffer.FLength / 2);
        const auto took = std::chrono::steady_clock::now() - start;
        std::lock_guard<std::mutex> guard(FLock);
        FStats.FLongestWrite = std::max(FStats.FLongestWrite, took);
    } catch (const std::exception& e) {
        LogAudio("playback device " + std::to_string(FDeviceId) + ": " + e.what());
        // No buffer is freed any more: the queue fills and CanPlay turns false.
        FDeviceFailed = true;
        return;
    }
    BufferDone(index);
}

void TSpeakerThread::Pump()
{
    std::lock_guard<std::mutex> device(FDeviceLock);
    {
        std::lock_guard<std::mutex> guard(FLock);
        FPumped = true;
        // Until the thread has opened the device, frames wait in the queue; the delay rules
        // drop what stood through the start.
        if (!FDevice || FDeviceFailed)
            return;
        if (FQueueCount == 0 && FStats.FPlayed > 0)
            ++FStats.FIdle;
    }
    // A full device (it plays slower than we capture, or held back for a while) is not waited
    // for: the frame stays queued for the next pump, and the delay rules see it stand.
    // While the device has room, frames that stood in the queue follow this one: written one
    // per pump, a frame held back once would keep the device a frame short for good, and any
    // late tick after that would leave it dry. The device's room bounds the delay this adds;
    // kLoopDeviceFrames more bounds the pump's time should a device always say it has room.
    //
    // A playback thread of its own holds the next frame ready while the device is full and
    // writes it the moment the device has room; the pump writes only once a frame, when the
    // capture device wakes the loop. Fed only at the pace it plays, the device would hold a
    // frame less than it did, and the loop wakes as late as capture delivers: a capture that
    // comes in bursts (the sound server hands over what it holds in fragments of its own) would
    // leave it dry. So a device that plays in real time holds a frame more (kLoopDeviceFrames)
    // and the pump starts it with that frame of silence ahead of the first: the device then
    // carries over a capture a frame late, and the frame's delay is what the thread gave it.
    int written = 0;
    for (; written <= kLoopDeviceFrames; ++written) {
        if (!FDevice->CanWrite(FSampleRate / 50))
            break;
        int index = 0;
        {
            std::lock_guard<std::mutex> guard(FLock);
            if (FQueueCount == 0)
                break;
            // The frame taken is the oldest; the others waited for the device, all but the
            // margin the pump keeps (see Bridge).
            index = TakeFrame(std::max(FQueueCount - 1 - FMargin, 0));
        }
        if (FRealTime && !FDeviceWritten && !WriteLead())
            return;
        WriteFrame(index);
        if (FDeviceFailed)
            return;
    }
    // Only a flow that stopped this very pump is bridged: a far end that went quiet (hold, a
    // telephone event) costs one repeated frame at most.
    const bool fed = written > 0;
    if (!fed && FFedLastPump)
        Bridge();
    FFedLastPump = fed;
}

bool TSpeakerThread::WriteLead()
{
    FDeviceWritten = true;
    FLastFrame.fill(0);
    try {
        FDevice->Write(FLastFrame.data(), FSampleRate / 50);
    } catch (const std::exception& e) {
        LogAudio("playback device " + std::to_string(FDeviceId) + ": " + e.what());
        FDeviceFailed = true;
        return false;
    }
    return true;
}

void TSpeakerThread::Bridge()
{
    // The pump runs on the capture clock, the frames come on the far end's: a frame due at
    // this pump can miss it by a hair and wait a whole frame for the next, and the device,
    // fed only as much as it plays, runs dry before then. When it will not last until the next
    // pump (half a frame to spare), the last frame is played again to carry it over. The late
    // frame comes after it, one frame later than it would have, and from then on a frame is
    // left standing in the queue as a margin (not taken for delay by the delay rules): a frame
    // that misses its pump again finds the one before it still waiting, and the device plays
    // on. The margin costs one frame of delay, and only on calls whose frames missed a pump.
    const int frame = FSampleRate / 50;
    if (FLastLength <= 0)
        return;
    const int left = FDevice->LeftToPlay();
    if (left < 0 || left >= frame + frame / 2 || !FDevice->CanWrite(frame))
        return;
    try {
        FDevice->Write(FLastFrame.data(), FLastLength / 2);
    } catch (const std::exception& e) {
        LogAudio("playback device " + std::to_string(FDeviceId) + ": " + e.what());
        FDeviceFailed = true;
        return;
    }
    std::lock_guard<std::mutex> guard(FLock);
    ++FStats.FBridged;
    FMargin = 1;
}

void TSpeakerThread::ReleasePump()
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (!FPumped)
            return;
        FPumped = false;
    }
    FWake.notify_all();
}

void TSpeakerThread::Execute()
{
    RaiseAudioThreadPriority();

    {
        std::lock_guard<std::mutex> device(FDeviceLock);
        try {
            const IAudioBackendPtr backend = GetAudioBackend();
            FRealTime = backend->PlaysInRealTime();
            FDevice = backend->OpenPlayback(FDeviceId, FSampleRate, FSampleRate / 50,
                                            FRealTime ? kLoopDeviceFrames : kDeviceFrames);
        } catch (const std::exception& e) {
            LogAudio("playback device " + std::to_string(FDeviceId) + ": " + e.what());
            FDeviceFailed = true;
        }
    }

    for (;;) {
        int waited = 0;
        {
            std::unique_lock<std::mutex> lock(FLock);
            // Frames that came while the device was still taking the last one waited on a full
            // device: when some always do, that wait is delay the device does not need.
            waited = FQueueCount;
            if (waited == 0 && FStats.FPlayed > 0 && !FPumped)
                ++FStats.FIdle;
            FWake.wait(lock, [&] { return FTerminated || (!FPumped && FQueueCount > 0); });
            if (FTerminated)
                break;
        }
        std::unique_lock<std::mutex> device(FDeviceLock);
        if (FDeviceFailed) {
            // Nothing is played any more; a pumping loop finds the device failed as well.
            device.unlock();
            WaitForTermination();
            break;
        }
        int index = 0;
        {
            std::lock_guard<std::mutex> guard(FLock);
            // A loop took the device over, or took the frame, while we waited for it.
            if (FPumped || FQueueCount == 0)
                continue;
            index = TakeFrame(waited);
        }
        WriteFrame(index);
    }
    // The device closes on the thread that opened it.
    std::lock_guard<std::mutex> device(FDeviceLock);
    FDevice.reset();
}

} // namespace talvo
