#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace talvo {

// Rings: loops a built-in sound on one playback device from a thread of its own until it is
// destroyed. The sound is converted once, at creation, to 22050 Hz 16-bit mono and played
// in 100 ms pieces (4410 bytes) with two pieces queued on the device; a tail shorter than a
// piece is skipped and the sound starts again. A device that cannot be opened gives silence
// (the reason goes to LogAudio) until the player is destroyed.
//
// Threads: the creating thread creates and destroys; the sound and the device belong to the
// player's thread once it runs.
class TRingThread {
public:
    static constexpr int kSampleRate = 22050;
    static constexpr int kPieceBytes = 4410;

    // Resource: an embedded sound number (13, the ring tone); Device: a playback device
    // number, -1 for the default. Starts ringing at once. Raises ESipError when the sound
    // cannot be converted.
    TRingThread(int resource, int device);
    // Stops the sound at once and returns when the thread has finished (within one piece).
    ~TRingThread();
    TRingThread(const TRingThread&) = delete;
    TRingThread& operator=(const TRingThread&) = delete;

private:
    void Execute();
    // Copies the next piece into Piece, starting over when less than a piece is left.
    void NextPiece(int16_t* piece);

    const int FDevice;
    std::vector<uint8_t> FSound;
    size_t FPosition = 0;
    std::mutex FLock;
    std::condition_variable FWake;
    bool FTerminated = false;  // under FLock
    std::thread FThread;       // last: the thread uses the fields above
};

} // namespace talvo
