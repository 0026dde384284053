#include "media/MicrophoneThread.h"

#include "media/AudioBackend.h"

#include <exception>
#include <string>

namespace talvo {

TMicrophoneThread::TMicrophoneThread(TOnFrame onFrame, int deviceId)
    : FOnFrame(std::move(onFrame)), FDeviceId(deviceId), FThread([this] { Execute(); })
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
    FThreadId = std::this_thread::get_id();
    RaiseAudioThreadPriority();

    std::unique_ptr<IAudioCaptureStream> device;
    try {
        device = GetAudioBackend()->OpenCapture(FDeviceId, kAudioSampleRate, kAudioFrameSamples);
    } catch (const std::exception& e) {
        LogAudio("capture device " + std::to_string(FDeviceId) + ": " + e.what());
        return;
    }

    // The device reads straight into this buffer, and the frame is handed over from here:
    // the one copy of each frame on the capture path.
    int16_t frame[kAudioFrameSamples];
    while (!FTerminated) {
        try {
            device->Read(frame, kAudioFrameSamples);
        } catch (const std::exception& e) {
            LogAudio("capture device " + std::to_string(FDeviceId) + ": " + e.what());
            return;
        }
        if (FTerminated)
            break;
        try {
            if (FOnFrame)
                FOnFrame(frame);
        } catch (...) {
            // The frame is lost; capture goes on with the next one.
        }
    }
}

} // namespace talvo
