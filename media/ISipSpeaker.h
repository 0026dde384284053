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
};

using ISipSpeakerPtr = std::shared_ptr<ISipSpeaker>;

} // namespace talvo
