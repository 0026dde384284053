#pragma once
#include "base/Mutex.h"
#include "media/MemoryAudioBackend.h"

#include <memory>
#include <string>

namespace talvo {

class TWavFileWriter;

// The devices of talvo-cli's file audio: the memory backend's, one capture and one playback
// device, paced by the clock, with what is played written to a WAV file as it comes (a call of
// an hour is never held in memory, and the file is valid while the call goes on).
//
// The file is created when the backend is and holds everything played, one stream after the
// other, for as long as the backend lives. While one playback stream writes to it, another
// opened at the same time (a second call) plays to nowhere: two calls mixed sample by sample
// would make neither heard. A stream opened at another rate than the file's starts the file
// again at its rate. Thread-safe.
class TFileAudioBackend : public IAudioBackend {
public:
    // MicFiles: the capture device's sound, looped (empty: silence). SpeakerFile: where what
    // is played goes (empty: nowhere); raises ESipError when it cannot be written. Speed as
    // for the memory backend.
    TFileAudioBackend(const std::string& micFiles, const std::string& speakerFile, double speed = 1.0);
    ~TFileAudioBackend() override;

    std::vector<std::string> GetCaptureDeviceNames() override;
    std::vector<std::string> GetPlaybackDeviceNames() override;
    std::unique_ptr<IAudioCaptureStream> OpenCapture(int device, int sampleRate, int framesPerBuffer) override;
    std::unique_ptr<IAudioPlaybackStream> OpenPlayback(int device, int sampleRate, int framesPerBuffer,
                                                       int bufferCount) override;
    // Files keep time by the clock, as memory devices do.
    bool PlaysInRealTime() const override { return false; }

private:
    class TPlaybackStream;

    // The writer for a stream of SampleRate, taken by that stream until it gives it back;
    // null when another stream holds it or there is no file.
    TWavFileWriter* TakeWriter(int sampleRate);
    void GiveBack(TWavFileWriter* writer);

    TMemoryAudioBackend FDevices;
    const std::string FSpeakerFile;
    TMutex FLock;
    std::unique_ptr<TWavFileWriter> FWriter TALVO_GUARDED_BY(FLock);
    bool FWriterTaken TALVO_GUARDED_BY(FLock) = false;
};

} // namespace talvo
