#pragma once
#include "media/IAudioBackend.h"

namespace talvo {

// The machine's sound devices through PortAudio's blocking read and write API. Capture
// device k is the k-th PortAudio device with input channels, playback device k the k-th
// with output channels; -1 is PortAudio's default input or output device.
//
// PortAudio is initialised while it is in use (a list being taken, a stream open) and
// terminated when nothing uses it, so a list taken while no stream is open sees devices
// plugged in since. Its set-up calls are serialised; reads and writes of different streams
// run in parallel. The noise ALSA and JACK print to stderr while devices are probed is
// silenced. A device that cannot run at the requested rate or as mono is opened at its own
// rate and channel count, and the stream converts.
class TPortAudioBackend : public IAudioBackend {
public:
    std::vector<std::string> GetCaptureDeviceNames() override;
    std::vector<std::string> GetPlaybackDeviceNames() override;
    std::unique_ptr<IAudioCaptureStream> OpenCapture(int device, int sampleRate, int framesPerBuffer) override;
    std::unique_ptr<IAudioPlaybackStream> OpenPlayback(int device, int sampleRate, int framesPerBuffer,
                                                       int bufferCount) override;
    bool PlaysInRealTime() const override { return true; }
};

} // namespace talvo
