#pragma once
#include "base/Mutex.h"

#include <cstdint>
#include <memory>

namespace webrtc {
class AudioProcessing;
class AudioFrame;
} // namespace webrtc

namespace talvo {

// Echo cancellation and noise suppression for one call (webrtc-audio-processing). What the
// speaker plays is given as the far end; each captured frame then loses the echo of it that
// the microphone picked up, and steady background noise. Frames are processed in place as
// two 10 ms halves, so nothing is held back: the canceller adds no delay to what is sent.
//
// The echo's delay (speaker queue, device buffers, the room) is found by the canceller itself
// and followed as it drifts; a change of the call's rate (a codec change) starts it afresh.
// Only 8, 16, 32 and 48 kHz frames of 20 ms are processed; anything else passes untouched.
//
// Threads: the receive path gives the far end, the capture thread processes; FLock guards the
// processing state, held for the length of one frame's work.
class TEchoCanceller {
public:
    TEchoCanceller();
    ~TEchoCanceller();
    TEchoCanceller(const TEchoCanceller&) = delete;
    TEchoCanceller& operator=(const TEchoCanceller&) = delete;

    // One frame of Samples samples at Rate on its way to the speaker. Ignored until a captured
    // frame at the same rate has been processed (that sets the rate) and while disabled.
    void AnalyzeFarEnd(const int16_t* frame, int samples, int rate);
    // Removes the far end's echo (and noise) from one captured frame, in place.
    void ProcessNearEnd(int16_t* frame, int samples, int rate);
    // Forgets what was learnt: the next captured frame starts the canceller afresh.
    void Reset();

    static bool SupportsRate(int rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

private:
    // Makes the processing for Rate; FLock held.
    bool Prepare(int rate) TALVO_REQUIRES(FLock);

    TMutex FLock;
    std::unique_ptr<webrtc::AudioProcessing> FProcessing TALVO_GUARDED_BY(FLock);
    std::unique_ptr<webrtc::AudioFrame> FFarFrame TALVO_GUARDED_BY(FLock);
    std::unique_ptr<webrtc::AudioFrame> FNearFrame TALVO_GUARDED_BY(FLock);
    int FRate TALVO_GUARDED_BY(FLock) = 0;
};

// Whether calls cancel echo. Off until the host turns it on: the host knows whether its sound
// goes through a room (the application, and talvo-cli with sound devices, turn it on unless
// the user said no, as a headset user does); sound that comes from and goes to files or memory
// has no echo, and must go out as it is. Read by every call at each frame, so a change applies
// to calls already running. Any thread.
void SetEchoCancellationEnabled(bool enabled);
bool GetEchoCancellationEnabled();

} // namespace talvo
