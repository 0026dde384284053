#pragma once
#include "media/ISipMicrophone.h"
#include "media/MicrophoneThread.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace talvo {

// A microphone feeding one call. Its capture thread starts at once and runs until the
// microphone is destroyed; each captured 20 ms frame goes to the call's SendAudioFrame
// while a call is set, and is discarded while none is. Setting a call later starts the
// flow without reopening the device.
//
// Threads: any thread may get and set the call; the capture thread sends the frames. FLock
// guards FCall and FSending. The capture thread never holds FLock while it is inside the
// call, so a thread that holds the call's own locks can set the call without deadlock.
class TMicrophone : public ISipMicrophone {
public:
    explicit TMicrophone(int deviceId);
    // Stops the capture thread and closes the device, then lets go of the call. Never
    // destroy a microphone from inside the call's SendAudioFrame.
    ~TMicrophone() override;

    std::shared_ptr<ISipCall> GetCall() override;
    // Returns once the capture thread is no longer inside the call it replaces, so that call
    // may be destroyed as soon as this returns. Called from inside SendAudioFrame, it does not
    // wait (the capture thread is the caller).
    void SetCall(const std::shared_ptr<ISipCall>& value) override;

private:
    void OnFrame(int16_t* frame);

    std::mutex FLock;
    std::condition_variable FSendDone;
    std::shared_ptr<ISipCall> FCall;
    bool FSending = false;  // the capture thread is inside FCall's SendAudioFrame
    std::unique_ptr<TMicrophoneThread> FThread;  // last: the thread uses the fields above
};

} // namespace talvo
