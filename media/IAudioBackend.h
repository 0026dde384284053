#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvo {

// One open capture device delivering mono 16-bit samples at the rate it was opened with.
// Only the thread that opened it reads it; destroying it closes the device.
class IAudioCaptureStream {
public:
    virtual ~IAudioCaptureStream() = default;
    // Blocks until Count samples have been captured and copies them to Samples. Samples the
    // reader was too late for may have been dropped, as a device drops them on overflow.
    // Raises ESipError when the device has failed for good.
    virtual void Read(int16_t* samples, int count) = 0;
};

// One open playback device taking mono 16-bit samples at the rate it was opened with.
// Only the thread that opened it writes to it; destroying it drops what is still queued
// and closes the device.
class IAudioPlaybackStream {
public:
    virtual ~IAudioPlaybackStream() = default;
    // Blocks until the device has room for Count samples, then queues them. Raises ESipError
    // when the device has failed for good.
    virtual void Write(const int16_t* samples, int count) = 0;
    // True when a Write of Count samples would not wait for the device (or when the device
    // cannot tell). A media loop asks before it writes: its thread also captures, and must not
    // sit on a full playback device while captured sound piles up.
    virtual bool CanWrite(int count) { return count >= 0; }
    // Samples written and not yet played, what the device and anything behind it (a sound
    // server's own buffer) still hold: how long the device lasts without another write.
    // -1 when the device cannot tell, or never falls silent for want of samples (a file).
    virtual int LeftToPlay() { return -1; }
};

// Where sound comes from and goes to. Devices are numbered by their position in the
// capture list and in the playback list; -1 is the system's default device. Every
// operation may be called from any thread.
class IAudioBackend {
public:
    virtual ~IAudioBackend() = default;
    // The names of the devices, in device-number order, as they are now.
    virtual std::vector<std::string> GetCaptureDeviceNames() = 0;
    virtual std::vector<std::string> GetPlaybackDeviceNames() = 0;
    // Open a device for mono 16-bit PCM at SampleRate. A capture device buffers
    // FramesPerBuffer samples at a time; a playback device holds BufferCount buffers of
    // FramesPerBuffer samples ahead of what it plays. Raise ESipError with the reason
    // when the device cannot be opened (see AudioBackend.h for the texts).
    virtual std::unique_ptr<IAudioCaptureStream> OpenCapture(int device, int sampleRate, int framesPerBuffer) = 0;
    virtual std::unique_ptr<IAudioPlaybackStream> OpenPlayback(int device, int sampleRate, int framesPerBuffer,
                                                               int bufferCount) = 0;
    // True when the devices play and capture in real time (a sound card, the sound server),
    // where a thread that wakes late is heard: the audio threads then ask for a raised
    // priority. Devices that keep time by the clock alone (memory, files) cannot underrun and
    // say false, so that their threads stay at the process's priority. Every backend states
    // its own answer; one built on another (files over memory) cannot inherit it unawares.
    virtual bool PlaysInRealTime() const = 0;
};

using IAudioBackendPtr = std::shared_ptr<IAudioBackend>;

} // namespace talvo
