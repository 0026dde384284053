#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace talvo {

// What a memory playback device has been given to play: every sample written to it, in
// order, across all the times it was opened. Thread-safe: the playing thread appends while
// a test reads or waits.
class TPlaybackRecording {
public:
    std::vector<int16_t> GetSamples() const;
    size_t GetSampleCount() const;
    // Waits up to TimeoutMs for at least Count samples; true when they are there.
    bool WaitForSamples(size_t count, int timeoutMs) const;
    // The rate of the stream opened last, 0 before the first.
    int GetSampleRate() const;
    bool IsOpen() const;
    // How many times a stream was opened on this device.
    int GetOpenCount() const;
    void Clear();

    // While stalled, writes block as on a device that stopped taking buffers back.
    // Unstall before closing the device: a stalled write does not end by itself.
    void SetStalled(bool value);
    bool IsStalled() const;

    // The playback stream's side.
    void Opened(int sampleRate);
    void Closed();
    void WaitWhileStalled();
    void Append(const int16_t* samples, int count);

private:
    mutable std::mutex FLock;
    mutable std::condition_variable FChanged;
    std::vector<int16_t> FSamples;
    int FSampleRate = 0;
    int FOpenStreams = 0;
    int FOpenCount = 0;
    bool FStalled = false;
};

} // namespace talvo
