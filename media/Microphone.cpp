#include "media/Microphone.h"

#include "sip/ISipCall.h"

namespace talvo {

TMicrophone::TMicrophone(int deviceId)
{
    FThread = std::make_unique<TMicrophoneThread>([this](int16_t* frame) { OnFrame(frame); }, deviceId);
}

TMicrophone::~TMicrophone()
{
    FThread.reset();
}

std::shared_ptr<ISipCall> TMicrophone::GetCall()
{
    std::lock_guard<std::mutex> guard(FLock);
    return FCall;
}

void TMicrophone::SetCall(const std::shared_ptr<ISipCall>& value)
{
    std::shared_ptr<ISipCall> old;
    {
        std::unique_lock<std::mutex> lock(FLock);
        old = std::move(FCall);
        FCall = value;
        if (old && old != value && !FThread->IsCurrent())
            FSendDone.wait(lock, [&] { return !FSending; });
    }
    // The replaced call is released here, outside the lock: if this was its last reference,
    // its destruction may stop media and come back into this microphone.
}

void TMicrophone::OnFrame(int16_t* frame)
{
    // The microphone's own reference keeps the call alive while it is used: SetCall does
    // not let go of it before the send has returned. So the capture thread never holds the
    // last reference and never destroys a call.
    ISipCall* call;
    {
        std::lock_guard<std::mutex> guard(FLock);
        call = FCall.get();
        if (!call)
            return;
        FSending = true;
    }
    try {
        call->SendAudioFrame(frame);
    } catch (...) {
        // The call could not use this frame; the next one is sent as usual.
    }
    {
        std::lock_guard<std::mutex> guard(FLock);
        FSending = false;
    }
    FSendDone.notify_all();
}

} // namespace talvo
