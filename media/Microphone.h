#pragma once
#include "media/ISipMicrophone.h"
#include "media/MicrophoneThread.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace talvo {

// A microphone feeding one call's media stream. Its capture thread starts at once and runs
// until the microphone is destroyed; each captured 20 ms frame goes to the stream's
// SendAudioFrame while a stream is set, and is discarded while none is. Setting a stream later
// starts the flow without reopening the device.
//
// The capture thread is the stream's media loop: before the first frame it sends a stream it
// attaches itself (IMediaStream::AttachLoop), so the frame's tick also receives and plays; it
// detaches when the stream is replaced, and when the thread ends (the microphone goes, or its
// device failed), so the stream receives and plays on its own threads again.
//
// Threads: any thread may get and set the stream; the capture thread sends the frames. FLock
// guards FStream, FAttached and FSending. The capture thread never holds FLock while it is inside
// the stream, so a thread that holds the stream's own locks can set the stream without deadlock.
class TMicrophone : public ISipMicrophone {
public:
    // SampleRate: the call's (its codec's); the device is opened at it.
    explicit TMicrophone(int deviceId, int sampleRate = 8000);
    // Stops the capture thread and closes the device, then lets go of the stream. Never
    // destroy a microphone from inside the stream's SendAudioFrame.
    ~TMicrophone() override;

    std::shared_ptr<IMediaStream> GetStream() override;
    // Returns once the capture thread is no longer inside the stream it replaces, so that
    // stream may be destroyed as soon as this returns. Called from inside SendAudioFrame, it does not
    // wait (the capture thread is the caller).
    void SetStream(const std::shared_ptr<IMediaStream>& value) override;

private:
    void OnFrame(int16_t* frame, int samples);
    void OnCaptureEnd();

    std::mutex FLock;
    std::condition_variable FSendDone;
    std::shared_ptr<IMediaStream> FStream;
    bool FSending = false;  // the capture thread is inside FStream (a frame, an attach or a detach)
    IMediaStream* FAttached = nullptr;  // the stream our loop is attached to, if any
    std::unique_ptr<TMicrophoneThread> FThread;  // last: the thread uses the fields above
};

} // namespace talvo
