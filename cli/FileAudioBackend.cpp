#include "cli/FileAudioBackend.h"

#include "sound/WavFileWriter.h"
#include "media/AudioBackend.h"

namespace talvo {

// A playback device of the memory backend, which keeps the pace, with the file written beside it.
class TFileAudioBackend::TPlaybackStream : public IAudioPlaybackStream {
public:
    TPlaybackStream(TFileAudioBackend& owner, std::unique_ptr<IAudioPlaybackStream> device, TWavFileWriter* writer)
        : FOwner(owner), FDevice(std::move(device)), FWriter(writer)
    {
    }
    ~TPlaybackStream() override
    {
        if (FWriter) {
            FWriter->Patch();
            FOwner.GiveBack(FWriter);
        }
    }

    bool CanWrite(int count) override { return FDevice->CanWrite(count); }

    void Write(const int16_t* samples, int count) override
    {
        FDevice->Write(samples, count);
        if (!FWriter)
            return;
        const bool failed = !FWriter->Failure().empty();
        FWriter->Append(samples, count);
        // Said once: the call goes on without its recording.
        if (!failed && !FWriter->Failure().empty())
            LogAudio(FWriter->Failure());
    }

private:
    TFileAudioBackend& FOwner;
    std::unique_ptr<IAudioPlaybackStream> FDevice;
    TWavFileWriter* FWriter;  // owned by the backend; ours until given back
};

TFileAudioBackend::TFileAudioBackend(const std::string& micFiles, const std::string& speakerFile, double speed)
    : FDevices(1, 1, speed), FSpeakerFile(speakerFile)
{
    if (!micFiles.empty())
        FDevices.SetCapture(0, TMemoryAudioBackend::TCaptureSource::WavFile(micFiles));
    if (!speakerFile.empty()) {
        // Created now: a path that cannot be written is told at start, and a run without calls
        // leaves an empty sound rather than no file.
        TLockGuard guard(FLock);
        FWriter = std::make_unique<TWavFileWriter>(speakerFile, kAudioSampleRate);
    }
}

TFileAudioBackend::~TFileAudioBackend() = default;

std::vector<std::string> TFileAudioBackend::GetCaptureDeviceNames() { return FDevices.GetCaptureDeviceNames(); }

std::vector<std::string> TFileAudioBackend::GetPlaybackDeviceNames() { return FDevices.GetPlaybackDeviceNames(); }

std::unique_ptr<IAudioCaptureStream> TFileAudioBackend::OpenCapture(int device, int sampleRate, int framesPerBuffer)
{
    return FDevices.OpenCapture(device, sampleRate, framesPerBuffer);
}

std::unique_ptr<IAudioPlaybackStream> TFileAudioBackend::OpenPlayback(int device, int sampleRate, int framesPerBuffer,
                                                                      int bufferCount)
{
    auto stream = FDevices.OpenPlayback(device, sampleRate, framesPerBuffer, bufferCount);
    return std::make_unique<TPlaybackStream>(*this, std::move(stream), TakeWriter(sampleRate));
}

TWavFileWriter* TFileAudioBackend::TakeWriter(int sampleRate)
{
    TLockGuard guard(FLock);
    if (!FWriter || FWriterTaken)
        return nullptr;
    if (FWriter->SampleRate() != sampleRate) {
        try {
            FWriter.reset();
            FWriter = std::make_unique<TWavFileWriter>(FSpeakerFile, sampleRate);
        } catch (const std::exception& e) {
            LogAudio(e.what());
            return nullptr;
        }
    }
    FWriterTaken = true;
    return FWriter.get();
}

void TFileAudioBackend::GiveBack(TWavFileWriter* writer)
{
    TLockGuard guard(FLock);
    if (writer == FWriter.get())
        FWriterTaken = false;
}

} // namespace talvo
