#pragma once
#include "media/AudioBackend.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace talvo {

// The playback thread of a speaker with its bounded queue. Play copies a frame into one of
// 16 fixed buffers and queues it; the thread opens playback device DeviceId (-1: the
// default) of the process's audio backend at 8 kHz mono 16-bit and writes the queued
// buffers to it in order, freeing each once the device has taken it. With no buffer free,
// Play drops the frame. A device that cannot be opened, or that fails, is reported to
// LogAudio and frees no buffer any more: after 16 more frames CanPlay stays false. A backlog
// that outlasts a second of playing is dropped, keeping the newest frame (see SpeakerThread.cpp).
//
// Threads: the call's receive thread plays; the playback thread writes to the device.
// FLock guards the queue, the buffers' in-use marks and FFreeCount.
class TSpeakerThread {
public:
    static constexpr int kBufferCount = 16;
    static constexpr int kBufferBytes = 2560;

    explicit TSpeakerThread(int deviceId);
    // Drops what is queued, closes the device and returns when the thread has ended.
    ~TSpeakerThread();
    TSpeakerThread(const TSpeakerThread&) = delete;
    TSpeakerThread& operator=(const TSpeakerThread&) = delete;

    // Queues Length bytes (at most 2560, an even number: 16-bit samples) for playing.
    void Play(const void* data, int length);
    // True while a buffer is free.
    bool CanPlay();

private:
    struct TBuffer {
        int16_t FSamples[kBufferBytes / 2];
        int FLength = 0;  // bytes
        bool FInUse = false;
    };

    void Execute();
    void BufferDone(int index);
    void WaitForTermination();

    const int FDeviceId;
    std::mutex FLock;
    std::condition_variable FWake;
    std::array<TBuffer, kBufferCount> FBuffers{};
    std::array<int, kBufferCount> FQueue{};  // buffer numbers in playing order, from FQueueHead
    int FQueueHead = 0;
    int FQueueCount = 0;
    int FFreeCount = kBufferCount;
    int FBackloggedFrames = 0;  // frames in a row taken while another waited behind
    bool FTerminated = false;
    std::thread FThread;  // last: the thread uses the fields above
};

} // namespace talvo
