#pragma once

namespace talvo {

// What a media stream reports to the call that owns it. Called on the stream's media threads
// (the RTP receive thread, a capture thread) and, for digits received by SIP INFO, on the SIP
// thread; an observer returns at once.
class IMediaStreamObserver {
public:
    virtual ~IMediaStreamObserver() = default;
    // A received digit that passed the repeat window ('\0' never reaches here), reported before
    // the stream adds it to its received digits.
    virtual void StreamDtmf(char digit) = 0;
    // Silence lasted the silence timeout.
    virtual void StreamSilence() = 0;
    // The sound played into the call has ended.
    virtual void StreamWavStopped() = 0;
};

} // namespace talvo
