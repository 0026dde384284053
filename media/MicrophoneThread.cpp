#include "media/MicrophoneThread.h"

#include "media/AudioBackend.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

namespace talvo {

namespace {

// 20 ms at 48 kHz, the highest rate of any codec.
constexpr int kMaxFrameSamples = 960;

} // namespace

TMicrophoneThread::TMicrophoneThread(TOnFrame onFrame, int deviceId, int sampleRate, TOnEnd onEnd)
    : FOnFrame(std::move(onFrame)), FOnEnd(std::move(onEnd)), FDeviceId(deviceId), FSampleRate(sampleRate),
      FThread([this] { Execute(); })
{
}

TMicrophoneThread::~TMicrophoneThread()
{
    FTerminated = true;
    if (FThread.joinable())
        FThread.join();
}

void TMicrophoneThread::Execute()
{
    Run();
    if (FOnEnd) {
        try {
            FOnEnd();
        } catch (...) {
        }
    }
}

void TMicrophoneThread::Run()
{
    FThreadId = std::this_thread::get_id();
    RaiseAudioThreadPriority();

    const int frameSamples = std::clamp(FSampleRate / 50, 1, kMaxFrameSamples);
    std::unique_ptr<IAudioCaptureStream> device;
    try {
        device = GetAudioBackend()->OpenCapture(FDeviceId, FSampleRate, frameSamples);
    } catch (const std::exception& e) {
        LogAudio("capture device " + std::to_string(FDeviceId) + ": " + e.what());
        return;
    }

    // The device reads straight into this buffer, and the frame is handed over from here:
    // the one copy of each frame on the capture path.
    int16_t frame[kMaxFrameSamples];
    // For AudioStatsWanted: frames read, and the longest time between two of them.
    uint64_t frames = 0;
    std::chrono::steady_clock::duration longest{};
    auto last = std::chrono::steady_clock::now();
    struct TReport {
        ~TReport()
        {
            if (AudioStatsWanted())
                LogAudio("microphone " + std::to_string(FDevice) + " stats: " + std::to_string(FFrames) +
                         " frames, longest between two " +
                         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(FLongest).count()) +
                         " ms");
        }
        const int FDevice;
        const uint64_t& FFrames;
        const std::chrono::steady_clock::duration& FLongest;
    } report{FDeviceId, frames, longest};
    while (!FTerminated) {
        try {
            device->Read(frame, frameSamples);
        } catch (const std::exception& e) {
            LogAudio("capture device " + std::to_string(FDeviceId) + ": " + e.what());
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (frames++ > 0)
            longest = std::max(longest, now - last);
        last = now;
        if (FTerminated)
            break;
        try {
            if (FOnFrame)
                FOnFrame(frame, frameSamples);
        } catch (...) {
            // The frame is lost; capture goes on with the next one.
        }
    }
}

} // namespace talvo
