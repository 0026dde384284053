#pragma once
#include "media/IAudioBackend.h"
#include "media/PlaybackRecording.h"

#include <map>
#include <mutex>
#include <string>

namespace talvo {

// Audio devices without sound hardware, for tests and headless use. A capture device
// produces silence, a sine tone or a WAV file played in a loop; a playback device discards
// what it is given, keeps it in a TPlaybackRecording, or writes it to a WAV file (16-bit PCM
// mono at the stream's rate) when the stream closes. Both run on the clock like a device:
// a read returns once its samples would have been captured, a write once the device has
// room for it, on an absolute schedule so that timing does not drift. A reader that falls
// far behind loses its place, as on a device that overflowed; a writer that lets the device
// run dry starts it again from the moment it writes, as a device plays on after a gap.
//
// Device numbers 0 to count - 1 exist; -1 is the default device, which behaves as device 0
// unless it is given a setting of its own. Opening any other number fails with
// kAudioErrorBadDevice. Settings apply to streams opened afterwards; all operations are
// thread-safe.
class TMemoryAudioBackend : public IAudioBackend {
public:
    struct TCaptureSource {
        enum EKind { csSilence, csTone, csWavFile };
        EKind FKind = csSilence;
        double FFrequency = 0;  // tone, Hz
        double FAmplitude = 0;  // tone, peak sample value
        std::string FFileName;  // sound files (a list, as for TWavFile), read as the stream plays

        static TCaptureSource Silence() { return {}; }
        static TCaptureSource Tone(double frequency, double amplitude) { return {csTone, frequency, amplitude, {}}; }
        static TCaptureSource WavFile(const std::string& fileName) { return {csWavFile, 0, 0, fileName}; }
    };

    // Speed above 1 runs the devices' clock that many times faster than real time.
    explicit TMemoryAudioBackend(int captureDevices = 1, int playbackDevices = 1, double speed = 1.0);

    // Setting a device number at or above the count adds devices up to it.
    void SetCapture(int device, const TCaptureSource& source);
    // Makes playback device Device keep what it plays in the returned recording.
    std::shared_ptr<TPlaybackRecording> SetPlaybackToMemory(int device);
    void SetPlaybackToWavFile(int device, const std::string& fileName);
    // How many capture streams were opened on Device (-1 counts apart from device 0).
    int GetCaptureOpenCount(int device);

    std::vector<std::string> GetCaptureDeviceNames() override;
    std::vector<std::string> GetPlaybackDeviceNames() override;
    std::unique_ptr<IAudioCaptureStream> OpenCapture(int device, int sampleRate, int framesPerBuffer) override;
    std::unique_ptr<IAudioPlaybackStream> OpenPlayback(int device, int sampleRate, int framesPerBuffer,
                                                       int bufferCount) override;
    bool PlaysInRealTime() const override { return false; }

private:
    struct TPlaybackTarget {
        std::shared_ptr<TPlaybackRecording> FRecording;  // null: not kept in memory
        std::string FFileName;                           // empty: no file
    };

    // The key a device number's setting is stored under, or raises kAudioErrorBadDevice.
    int SettingKey(int device, int count, bool hasOwnDefault);

    std::mutex FLock;
    const double FSpeed;
    int FCaptureCount;
    int FPlaybackCount;
    std::map<int, TCaptureSource> FCapture;
    std::map<int, TPlaybackTarget> FPlayback;
    std::map<int, int> FCaptureOpens;
};

} // namespace talvo
