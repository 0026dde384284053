#pragma once
#include "media/IAudioBackend.h"

namespace talvo {

// The sound server's devices (PulseAudio, or PipeWire through the same protocol). Capture
// device k is the server's k-th source and playback device k its k-th sink, in the server's
// own order and named by their descriptions; -1 is whatever the server has as its default
// when the stream opens. Each stream connects to the server on its own and is paced by it;
// the server keeps about BufferCount buffers of a playback stream and starts it one buffer of
// silence ahead of what it is given, so that a buffer that comes a little late is no gap.
//
// A stream that loses the server (it restarted, or the user's session reloaded it) keeps
// its reader or writer going on the clock, with silence in and sound dropped out, and
// connects again to the same device about every half second until the server is back: a
// call never ends or stalls because of it. The loss is told to LogAudio once per outage.
//
// Every operation may be called from any thread; no server is ever started on our behalf.
class TPulseAudioBackend : public IAudioBackend {
public:
    // True when a sound server answers now, within about a second.
    static bool ServerAnswers();

    std::vector<std::string> GetCaptureDeviceNames() override;
    std::vector<std::string> GetPlaybackDeviceNames() override;
    std::unique_ptr<IAudioCaptureStream> OpenCapture(int device, int sampleRate, int framesPerBuffer) override;
    std::unique_ptr<IAudioPlaybackStream> OpenPlayback(int device, int sampleRate, int framesPerBuffer,
                                                       int bufferCount) override;
    bool PlaysInRealTime() const override { return true; }
};

} // namespace talvo
