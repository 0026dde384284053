#pragma once
#include <memory>

namespace talvo {

// A playback device for one call, with a small bounded queue of frames.
class ISipSpeaker {
public:
    virtual ~ISipSpeaker() = default;
    // Queues Length bytes of 16-bit mono PCM at GetSampleRate() for playing.
    virtual void Play(const void* data, int length) = 0;
    // True while the queue has room for another frame.
    virtual bool CanPlay() = 0;
    // The rate the speaker plays at; the call converts its frames when its own differs.
    virtual int GetSampleRate() { return 8000; }
    // Called by a media loop once per frame, after the frame's received audio was queued:
    // plays the next queued frame on the loop's thread. From the first call on the speaker's
    // own playback thread stands aside, until ReleasePump gives the playing back to it (the
    // loop ended). A speaker that plays without a thread ignores both.
    virtual void Pump() {}
    virtual void ReleasePump() {}
};

using ISipSpeakerPtr = std::shared_ptr<ISipSpeaker>;

} // namespace talvo
