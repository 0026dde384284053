#pragma once
#include "media/AudioBackend.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <memory>
#include <thread>

namespace talvo {

// The playback thread of a speaker with its bounded queue. Play copies a frame into one of
// 16 fixed buffers and queues it; the thread opens playback device DeviceId (-1: the
// default) of the process's audio backend at SampleRate (8 kHz unless told) mono 16-bit and writes the queued
// buffers to it in order, freeing each once the device has taken it. With no buffer free,
// Play drops the frame. A device that cannot be opened, or that fails, is reported to
// LogAudio and frees no buffer any more: after 16 more frames CanPlay stays false. The queue
// is kept short: a backlog that stood through a second of playing loses its oldest frame, one
// frame a second until it clears; what stood through the device's start, or a backlog of more
// than five frames that a stall left, is dropped at once (see SpeakerThread.cpp). With TALVO_AUDIO_STATS set, the figures (frames played and
// dropped, the longest queue and write) go to LogAudio when the thread ends.
//
// Pumped: a media loop may take the device's side over (Pump, once per frame): from its first
// call the playback thread stands aside and each Pump writes the queued frames to the device
// on the loop's thread while it has room (a few at most), under the same delay rules, so that
// the frame the loop received reaches the device without waking another thread, and a frame
// the device once held back is made up as soon as it has room again. A device that plays in
// real time has a frame more of room, which the pump fills with silence as it starts, for the
// frame a thread of its own would have held ready (see Pump). When a frame misses its
// pump and the device would run dry before the next, the pump plays the last frame again and
// keeps a frame of margin from then on (see Bridge). ReleasePump gives the device back to the
// playback thread.
//
// Threads: the call's receive path plays; the playback thread (or the pumping loop) writes to
// the device. FLock guards the queue, the buffers' in-use marks, FFreeCount, the drift window,
// FStats and the pumping state; FDeviceLock is held by whoever takes a frame and writes it, so
// frames reach the device in order whoever writes them.
class TSpeakerThread {
public:
    static constexpr int kBufferCount = 16;
    // 20 ms at 48 kHz, the longest frame of any codec, with room to spare.
    static constexpr int kBufferBytes = 2560;

    explicit TSpeakerThread(int deviceId, int sampleRate = kAudioSampleRate);
    int GetSampleRate() const { return FSampleRate; }
    // Drops what is queued, closes the device and returns when the thread has ended.
    ~TSpeakerThread();
    TSpeakerThread(const TSpeakerThread&) = delete;
    TSpeakerThread& operator=(const TSpeakerThread&) = delete;

    // Queues Length bytes (at most 2560, an even number: 16-bit samples) for playing.
    void Play(const void* data, int length);
    // True while a buffer is free.
    bool CanPlay();
    // Writes the queued frames the device has room for on the calling thread (see above).
    void Pump();
    void ReleasePump();

private:
    struct TBuffer {
        int16_t FSamples[kBufferBytes / 2];
        int FLength = 0;  // bytes
        bool FInUse = false;
    };

    void Execute();
    void BufferDone(int index);
    // Frees the frame at the head of the queue; FLock held.
    void DropOldest();
    // The delay rules, as a frame is taken; Waited frames were queued when the device took the
    // last one. FLock held.
    void TrimStandingBacklog(int waited);
    void WaitForTermination();
    // Takes the next frame for the device by the delay rules; FLock held, a frame queued.
    int TakeFrame(int waited);
    // Writes the buffer to the device and frees it; FDeviceLock held.
    void WriteFrame(int index);
    // Carries a device that will run dry before the next pump over a late frame; FDeviceLock
    // held, on a pump that wrote nothing.
    void Bridge();
    // The frame of silence a pump puts ahead of a real-time device's first; FDeviceLock held.
    // False when the device failed.
    bool WriteLead();

    const int FDeviceId;
    const int FSampleRate;
    std::mutex FLock;
    std::condition_variable FWake;
    std::array<TBuffer, kBufferCount> FBuffers{};
    std::array<int, kBufferCount> FQueue{};  // buffer numbers in playing order, from FQueueHead
    int FQueueHead = 0;
    int FQueueCount = 0;
    int FFreeCount = kBufferCount;
    // The delay window: frames taken since it began, and the fewest found waiting as the
    // device took one.
    int FWindowFrames = 0;
    int FLeastBacklog = kBufferCount;
    struct TStats {
        uint64_t FPlayed = 0;
        uint64_t FDriftDrops = 0;
        uint64_t FFullDrops = 0;
        uint64_t FIdle = 0;  // the device took a frame and none was waiting
        uint64_t FBridged = 0;  // frames played again over a late one (Bridge)
        int FMostQueued = 0;
        uint64_t FMostQueuedAt = 0;  // frames played when the queue was at its longest
        std::chrono::steady_clock::duration FLongestWrite{};
    } FStats;
    bool FTerminated = false;
    bool FPumped = false;  // a loop writes; the playback thread stands aside
    std::mutex FDeviceLock;
    std::unique_ptr<IAudioPlaybackStream> FDevice;  // opened by the playback thread; FDeviceLock
    bool FDeviceFailed = false;                     // FDeviceLock
    // The pump's own state, FDeviceLock: the last frame written, and whether the last pump
    // wrote any.
    std::array<int16_t, kBufferBytes / 2> FLastFrame{};
    int FLastLength = 0;  // bytes
    bool FFedLastPump = false;
    bool FRealTime = false;       // the device plays in real time (set as it opens)
    bool FDeviceWritten = false;  // anything was written to the device
    int FMargin = 0;  // frames the pump leaves standing without taking them for delay; FLock
    std::thread FThread;  // last: the thread uses the fields above
};

} // namespace talvo
