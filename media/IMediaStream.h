#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace talvo {

// What a microphone and a conference see of a call's media stream: the send tick they drive,
// and the few settings a mix follows.
class IMediaStream {
public:
    virtual ~IMediaStream() = default;
    // The 20 ms send tick, called from a capture thread with one captured frame of Samples
    // samples (20 ms at the capture device's rate; the stream converts it to the call's rate
    // when they differ). The stream may replace the frame's content in place (a sound played
    // into the call, the mute frame, a conference mix) before encoding it.
    virtual void SendAudioFrame(int16_t* frame, int samples) = 0;
    // A frame of 160 samples: 8 kHz.
    void SendAudioFrame(int16_t* frame) { SendAudioFrame(frame, 160); }
    // Names the stream among those of a conference (the call's Call-ID).
    virtual const std::string& GetStreamKey() = 0;
    virtual bool GetMicrophoneEnabled() = 0;
    virtual bool GetSpeakerEnabled() = 0;
};

using IMediaStreamPtr = std::shared_ptr<IMediaStream>;

} // namespace talvo
