#include "media/RingThread.h"

#include "media/AudioBackend.h"
#include "sound/EmbeddedSounds.h"
#include "sound/PcmConverter.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

namespace talvo {

namespace {

constexpr int kPieceSamples = TRingThread::kPieceBytes / 2;
// Two pieces queued: one playing while the next waits, so the device never runs dry.
constexpr int kQueuedPieces = 2;

} // namespace

TRingThread::TRingThread(int resource, int device)
    : FDevice(device), FSound(ConvertToPcm(EmbeddedSound(resource), 16, kSampleRate)),
      FThread([this] { Execute(); })
{
}

TRingThread::~TRingThread()
{
    {
        std::lock_guard<std::mutex> guard(FLock);
        FTerminated = true;
    }
    FWake.notify_all();
    if (FThread.joinable())
        FThread.join();
}

void TRingThread::NextPiece(int16_t* piece)
{
    if (FSound.size() - FPosition < size_t(kPieceBytes))
        FPosition = 0;
    const size_t count = std::min(FSound.size() - FPosition, size_t(kPieceBytes));
    std::memcpy(piece, FSound.data() + FPosition, count);
    // Only a sound shorter than one piece leaves a gap, filled with silence.
    std::memset(reinterpret_cast<uint8_t*>(piece) + count, 0, size_t(kPieceBytes) - count);
    FPosition += count;
}

void TRingThread::Execute()
{
    RaiseAudioThreadPriority();
    std::unique_ptr<IAudioPlaybackStream> device;
    if (!FSound.empty()) {
        try {
            device = GetAudioBackend()->OpenPlayback(FDevice, kSampleRate, kPieceSamples, kQueuedPieces);
        } catch (const std::exception& e) {
            LogAudio("ring device " + std::to_string(FDevice) + ": " + e.what());
        }
    }
    if (device) {
        int16_t piece[kPieceSamples];
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(FLock);
                if (FTerminated)
                    return;
            }
            try {
                NextPiece(piece);
                // Returns as soon as the device has room, so two pieces stay queued.
                device->Write(piece, kPieceSamples);
            } catch (const std::exception& e) {
                LogAudio("ring device " + std::to_string(FDevice) + ": " + e.what());
                break;
            }
        }
    }
    // Silence: nothing to play, or a device that cannot play it. Wait to be destroyed.
    std::unique_lock<std::mutex> lock(FLock);
    FWake.wait(lock, [&] { return FTerminated; });
}

} // namespace talvo
