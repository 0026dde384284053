#pragma once
#include "media/ISipSpeaker.h"
#include "media/SpeakerThread.h"

#include <memory>

namespace talvo {

// A speaker for one call: plays 16-bit mono frames at the call's sample rate on one playback device through a
// queue of 16 buffers (320 ms of 20 ms frames); see TSpeakerThread. The call's receive
// path plays and asks CanPlay; the device is opened on the speaker's own thread, and written
// there or, while a media loop pumps the speaker, on the loop's thread.
class TSpeaker : public ISipSpeaker {
public:
    // SampleRate: the call's (its codec's); the device is opened at it.
    explicit TSpeaker(int deviceId, int sampleRate = 8000);
    // Stops playing, closes the device and returns when the playback thread has ended.
    ~TSpeaker() override;

    void Play(const void* data, int length) override;
    bool CanPlay() override;
    int GetSampleRate() override;
    void Pump() override;
    void ReleasePump() override;

private:
    std::unique_ptr<TSpeakerThread> FThread;
};

} // namespace talvo
