#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace talvo {

// A call's reception as RTCP and the RTP that came tell it. Lost and jitter are of what we
// receive; PeerLossPercent is what the far end reported of what we send; RttMs is -1 until a
// report of the far end answered one of ours.
struct TStreamQuality {
    uint64_t Received = 0;
    int64_t Lost = 0;
    double LossPercent = 0;
    double JitterMs = 0;
    double RttMs = -1;
    double PeerLossPercent = -1; // -1: no report from the far end yet
    double Mos = 0;              // 0 until something was received
    int ReportsSent = 0;
    int ReportsReceived = 0;
};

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
    // The figures so far (and after media stopped, those of the last session); any thread.
    virtual TStreamQuality GetQuality() { return {}; }
    // A media loop (a microphone's capture thread) drives the stream from AttachLoop to
    // DetachLoop: each SendAudioFrame then also takes in the RTP that came and plays the next
    // received frame on the loop's thread. Attached loops are counted; without any, the stream
    // receives and plays on threads of its own.
    virtual void AttachLoop() {}
    virtual void DetachLoop() {}
};

using IMediaStreamPtr = std::shared_ptr<IMediaStream>;

} // namespace talvo
