#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

namespace talvo {

// The capture thread of a microphone. It opens capture device DeviceId (-1: the default) of
// the process's audio backend at SampleRate (8 kHz unless told) mono 16-bit, then reads one 20 ms frame after the
// other into its one frame buffer and hands each complete frame to OnFrame, on this
// thread, until it is destroyed. An exception from OnFrame costs that frame only. A device
// that cannot be opened or that fails ends the thread, with the reason sent to LogAudio;
// no frame arrives after that.
class TMicrophoneThread {
public:
    // Frame holds Samples samples: 20 ms at the thread's rate.
    using TOnFrame = std::function<void(int16_t* frame, int samples)>;

    // Called on the capture thread as it ends, whether the device failed or the thread is
    // being destroyed: no frame follows.
    using TOnEnd = std::function<void()>;

    TMicrophoneThread(TOnFrame onFrame, int deviceId, int sampleRate = 8000, TOnEnd onEnd = nullptr);
    // Stops capturing and closes the device; returns when the thread has ended, within about
    // one frame. Never call it on the capture thread itself.
    ~TMicrophoneThread();
    TMicrophoneThread(const TMicrophoneThread&) = delete;
    TMicrophoneThread& operator=(const TMicrophoneThread&) = delete;

    // True when called on the capture thread.
    bool IsCurrent() const { return std::this_thread::get_id() == FThreadId.load(); }

private:
    void Execute();

    void Run();

    const TOnFrame FOnFrame;
    const TOnEnd FOnEnd;
    const int FDeviceId;
    const int FSampleRate;
    std::atomic<bool> FTerminated{false};
    std::atomic<std::thread::id> FThreadId{};
    std::thread FThread;
};

} // namespace talvo
