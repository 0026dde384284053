#include "cli/CliAudio.h"

#include "base/SipError.h"
#include "cli/FileAudioBackend.h"
#include "media/AudioBackend.h"
#include "media/PortAudioBackend.h"
#include "media/PulseAudioBackend.h"
#include "sound/SoundFileLoop.h"
#include "sound/WavFile.h"
#include "sound/WavHeader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvo {

namespace {

// The kind of an existing file, read without opening it (opening a FIFO blocks); false when
// there is no such file. Raises ESipError when it cannot be looked at for another reason.
bool FileMode(const std::string& option, const std::string& name, mode_t& mode)
{
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
        mode = st.st_mode;
        return true;
    }
    if (errno == ENOENT)
        return false;
    throw ESipError("cannot use " + option + " " + name + ": " + std::strerror(errno));
}

const char* KindOf(mode_t mode)
{
    return S_ISFIFO(mode) ? "a FIFO" : S_ISDIR(mode) ? "a directory" : S_ISSOCK(mode) ? "a socket" : "a device";
}

// The first bytes of a regular file, enough for every header worth reading.
std::vector<uint8_t> FileStart(const std::string& name)
{
    std::vector<uint8_t> bytes(64 * 1024);
    // Not blocking even if the file was swapped for a FIFO since it was looked at.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw ESipError("cannot read the sound file \"" + name + "\": " + std::strerror(errno));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

} // namespace

std::vector<std::string> TCliAudio::CheckMicFiles(const std::string& fileNames)
{
    std::vector<std::string> warnings;
    for (const std::string& name : TWavFile::SplitFileNames(fileNames)) {
        mode_t mode = 0;
        if (!FileMode("--mic", name, mode))
            throw ESipError("cannot read the sound file \"" + name + "\": " + std::strerror(ENOENT));
        if (!S_ISREG(mode))
            throw ESipError("--mic " + name + " is " + KindOf(mode) + ", not a sound file: calls play a file round and round from its start");
        const std::vector<uint8_t> start = FileStart(name);
        const TWavHeader header = ReadWavHeader(start);
        if (start.empty())
            warnings.push_back("warning --mic " + name + " is empty: nothing of it is heard");
        else if (header.FFormatTag == kWavFormatRaw)
            warnings.push_back("warning --mic " + name +
                               " is not a WAV file: its bytes are played as raw 8 kHz 16-bit audio");
        else if (header.FDataSize == 0 && start.size() < 64 * 1024)
            warnings.push_back("warning --mic " + name + " is a WAV header without sound: nothing of it is heard");
    }
    // Raises ESipError naming a file it cannot read or convert; reads only the files' headers.
    TSoundFileLoop check(fileNames, kAudioSampleRate);
    return warnings;
}

void TCliAudio::CheckSpeakerFile(const std::string& fileName)
{
    mode_t mode = 0;
    if (FileMode("--speaker", fileName, mode) && !S_ISREG(mode))
        throw ESipError("--speaker " + fileName + " is " + KindOf(mode) + ", not a file a WAV can be written to");
}

std::vector<std::string> TCliAudio::SetUp(const TCliOptions& options)
{
    std::vector<std::string> warnings;
    if (options.FAudio == TCliOptions::audioPortAudio) {
        SetAudioBackend(std::make_shared<TPortAudioBackend>());
        return warnings;
    }
    if (options.FAudio == TCliOptions::audioPulse) {
        if (!TPulseAudioBackend::ServerAnswers())
            warnings.push_back("warning no sound server answers: calls stay silent until one does");
        SetAudioBackend(std::make_shared<TPulseAudioBackend>());
        return warnings;
    }
    if (!options.FileAudio()) {
        // Chosen now rather than when the first call opens its devices.
        if (IsSilentAudioBackend(GetAudioBackend()))
            warnings.push_back("warning no sound device: calls capture silence and what they play is not heard");
        return warnings;
    }
    if (!options.FMic.empty())
        warnings = CheckMicFiles(options.FMic);
    if (!options.FSpeaker.empty())
        CheckSpeakerFile(options.FSpeaker);
    SetAudioBackend(std::make_shared<TFileAudioBackend>(options.FMic, options.FSpeaker));
    return warnings;
}

} // namespace talvo
