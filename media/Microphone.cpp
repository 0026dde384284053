#include "media/Microphone.h"

#include "media/IMediaStream.h"

namespace talvo {

TMicrophone::TMicrophone(int deviceId, int sampleRate)
{
    FThread = std::make_unique<TMicrophoneThread>([this](int16_t* frame, int samples) { OnFrame(frame, samples); },
                                                  deviceId, sampleRate, [this] { OnCaptureEnd(); });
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
    bool detach = false;
    {
        std::unique_lock<std::mutex> lock(FLock);
        old = std::move(FStream);
        FStream = value;
        if (old && old != value && !FThread->IsCurrent())
            FSendDone.wait(lock, [&] { return !FSending; });
        detach = old && old != value && FAttached == old.get();
        if (detach)
            FAttached = nullptr;
    }
    // Our loop no longer drives the old stream: it receives and plays by itself again.
    if (detach)
        old->DetachLoop();
    // The replaced stream is released here, outside the lock: if this was its last
    // reference, its destruction may close its socket and wait for that thread.
}

void TMicrophone::OnFrame(int16_t* frame, int samples)
{
    // The microphone's own reference keeps the stream alive while it is used: SetStream does
    // not let go of it before the send has returned. So the capture thread never holds the
    // last reference and never destroys a stream.
    IMediaStream* stream;
    bool attach = false;
    {
        std::lock_guard<std::mutex> guard(FLock);
        stream = FStream.get();
        if (!stream)
            return;
        FSending = true;
        attach = FAttached != stream;
        if (attach)
            FAttached = stream;
    }
    try {
        if (attach)
            stream->AttachLoop();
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

void TMicrophone::OnCaptureEnd()
{
    // As for a frame: SetStream waits while we are inside the stream, so it stays alive.
    IMediaStream* stream = nullptr;
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (FAttached && FAttached == FStream.get()) {
            stream = FAttached;
            FSending = true;
        }
        FAttached = nullptr;
    }
    if (!stream)
        return;
    try {
        stream->DetachLoop();
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> guard(FLock);
        FSending = false;
    }
    FSendDone.notify_all();
}

} // namespace talvo
