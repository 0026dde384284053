#include "media/Microphone.h"

#include "media/IMediaStream.h"

namespace talvo {

TMicrophone::TMicrophone(int deviceId, int sampleRate)
{
    FThread = std::make_unique<TMicrophoneThread>([this](int16_t* frame, int samples) { OnFrame(frame, samples); },
                                                  deviceId, sampleRate);
}

TMicrophone::~TMicrophone()
{
    FThread.reset();
}

std::shared_ptr<IMediaStream> TMicrophone::GetStream()
{
    std::lock_guard<std::mutex> guard(FLock);
    return FStream;
}

void TMicrophone::SetStream(const std::shared_ptr<IMediaStream>& value)
{
    std::shared_ptr<IMediaStream> old;
    {
        std::unique_lock<std::mutex> lock(FLock);
        old = std::move(FStream);
        FStream = value;
        if (old && old != value && !FThread->IsCurrent())
            FSendDone.wait(lock, [&] { return !FSending; });
    }
    // The replaced stream is released here, outside the lock: if this was its last
    // reference, its destruction may close its socket and wait for that thread.
}

void TMicrophone::OnFrame(int16_t* frame, int samples)
{
    // The microphone's own reference keeps the stream alive while it is used: SetStream does
    // not let go of it before the send has returned. So the capture thread never holds the
    // last reference and never destroys a stream.
    IMediaStream* stream;
    {
        std::lock_guard<std::mutex> guard(FLock);
        stream = FStream.get();
        if (!stream)
            return;
        FSending = true;
    }
    try {
        stream->SendAudioFrame(frame, samples);
    } catch (...) {
        // The stream could not use this frame; the next one is sent as usual.
    }
    {
        std::lock_guard<std::mutex> guard(FLock);
        FSending = false;
    }
    FSendDone.notify_all();
}

} // namespace talvo
