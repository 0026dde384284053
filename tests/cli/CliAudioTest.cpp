// talvo-cli's file audio as it is set up at start: --mic and --speaker files that are no
// regular files are refused without waiting on them, --mic files that hold no WAV sound are
// told once, and what calls play reaches the --speaker file as it comes.
#include "cli/CliAudio.h"
#include "cli/FileAudioBackend.h"

#include "base/SipError.h"
#include "media/AudioBackend.h"
#include "media/MemoryAudioBackend.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace talvo;

namespace {

// The sizes and samples of a 16-bit mono 8 kHz PCM WAV file whose header is consistent with
// itself and with the file's length; Valid is false otherwise.
struct TWavContent {
    bool FValid = false;
    std::vector<int16_t> FSamples;
};

TWavContent ReadPcmWav(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto u16 = [&](size_t at) { return unsigned(uint8_t(data[at])) | unsigned(uint8_t(data[at + 1])) << 8; };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    TWavContent content;
    if (data.size() < 44 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 8, "WAVEfmt ") != 0 ||
        data.compare(36, 4, "data") != 0)
        return content;
    const size_t dataSize = u32(40);
    if (u32(4) != dataSize + 36 || u16(20) != 1 || u16(22) != 1 || u32(24) != 8000 || u16(34) != 16 ||
        44 + dataSize > data.size())
        return content;
    content.FValid = true;
    content.FSamples.resize(dataSize / 2);
    std::memcpy(content.FSamples.data(), data.data() + 44, dataSize / 2 * 2);
    return content;
}

// One 20 ms frame whose samples count on from Start.
std::vector<int16_t> Frame(int start)
{
    std::vector<int16_t> frame(160);
    for (int i = 0; i < 160; ++i)
        frame[size_t(i)] = int16_t(start + i);
    return frame;
}

// The samples Frames frames starting at frame First hold.
std::vector<int16_t> Frames(int first, int count)
{
    std::vector<int16_t> samples;
    for (int f = first; f < first + count; ++f) {
        const std::vector<int16_t> frame = Frame(f * 160);
        samples.insert(samples.end(), frame.begin(), frame.end());
    }
    return samples;
}

void WriteFrames(IAudioPlaybackStream& stream, int first, int count)
{
    for (int f = first; f < first + count; ++f)
        stream.Write(Frame(f * 160).data(), 160);
}

class CliAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-cli-audio-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        FDir = templ;
    }
    void TearDown() override
    {
        SetAudioBackend(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(FDir, ec);
    }

    std::filesystem::path Write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(FDir / name, std::ios::binary) << bytes;
        return FDir / name;
    }

    static TCliOptions FileOptions(const std::string& mic, const std::string& speaker)
    {
        TCliOptions options;
        options.FMic = mic;
        options.FSpeaker = speaker;
        return options;
    }

    std::filesystem::path FDir;
};

// A WAV header of 16-bit mono 8 kHz PCM declaring DataBytes of samples.
std::string WavHeader(uint32_t dataBytes)
{
    static const char kHeader[] = "RIFF....WAVEfmt \x10\0\0\0\x01\0\x01\0\x40\x1f\0\0\x80\x3e\0\0\x02\0\x10\0data....";
    static_assert(sizeof kHeader == 45);
    std::string header(kHeader, 44);
    const auto put = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            header[at + size_t(i)] = char(value >> (8 * i));
    };
    put(4, dataBytes + 36);
    put(40, dataBytes);
    return header;
}

} // namespace

// The other end of the FIFO is opened by a helper that blocks until talvo-cli opens its end:
// had talvo-cli opened the FIFO, the helper would have got through before the test let it.
TEST_F(CliAudio, FifosAsMicOrSpeakerAreRefusedWithoutBeingOpened)
{
    for (const bool mic : {true, false}) {
        const std::filesystem::path fifo = FDir / (mic ? "mic.fifo" : "speaker.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::atomic<bool> released{false};
        std::atomic<bool> openedEarly{false};
        std::thread otherEnd([&] {
            const int fd = ::open(fifo.c_str(), mic ? O_WRONLY : O_RDONLY);
            openedEarly = !released;
            if (fd >= 0)
                ::close(fd);
        });

        std::string error;
        try {
            TCliAudio::SetUp(mic ? FileOptions(fifo.string(), "") : FileOptions("", fifo.string()));
        } catch (const ESipError& e) {
            error = e.what();
        }
        // Lets the helper through, whether it waits in open already or not yet: a FIFO opened
        // for reading and writing at once counts as both ends and never blocks.
        released = true;
        const int fd = ::open(fifo.c_str(), O_RDWR);
        otherEnd.join();
        if (fd >= 0)
            ::close(fd);

        EXPECT_FALSE(openedEarly) << (mic ? "--mic" : "--speaker") << ": the FIFO was opened";
        EXPECT_NE(error.find(std::string(mic ? "--mic " : "--speaker ") + fifo.string() + " is a FIFO"),
                  std::string::npos)
            << error;
    }
}

TEST_F(CliAudio, MicFilesWithoutWavSoundAreToldOnceAndStillUsed)
{
    const std::string tone = WavHeader(3200) + std::string(3200, '\x10');
    const struct {
        const char* FName;
        std::string FBytes;
        const char* FWarning; // empty: none
    } cases[] = {
        {"text.wav", "hello, this is no sound\n", "is not a WAV file: its bytes are played as raw 8 kHz 16-bit audio"},
        {"empty.wav", "", "is empty: nothing of it is heard"},
        {"header.wav", WavHeader(0), "is a WAV header without sound: nothing of it is heard"},
        {"riff.wav", "RIFF", "is a WAV header without sound"},
        {"tone.wav", tone, ""},
    };
    for (const auto& c : cases) {
        const std::filesystem::path file = Write(c.FName, c.FBytes);
        std::vector<std::string> warnings;
        ASSERT_NO_THROW(warnings = TCliAudio::SetUp(FileOptions(file.string(), ""))) << c.FName;
        if (*c.FWarning == 0) {
            EXPECT_TRUE(warnings.empty()) << c.FName << ": " << ::testing::PrintToString(warnings);
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u) << c.FName << ": " << ::testing::PrintToString(warnings);
        EXPECT_EQ(warnings[0].rfind("warning --mic " + file.string() + " ", 0), 0u) << warnings[0];
        EXPECT_NE(warnings[0].find(c.FWarning), std::string::npos) << warnings[0];
    }

    // In a list, the file that is no WAV is the one named.
    const std::vector<std::string> warnings =
        TCliAudio::SetUp(FileOptions((FDir / "tone.wav").string() + "," + (FDir / "text.wav").string(), ""));
    EXPECT_EQ(warnings, std::vector<std::string>{"warning --mic " + (FDir / "text.wav").string() +
                                                 " is not a WAV file: its bytes are played as raw 8 kHz 16-bit audio"});
    // A missing file is an error, not a warning.
    EXPECT_THROW(TCliAudio::SetUp(FileOptions((FDir / "missing.wav").string(), "")), ESipError);
}

// What a call plays reaches the file while the call goes on, not at its end.
TEST_F(CliAudio, SpeakerFileGrowsDuringTheCallAndIsAValidWavAtTheEnd)
{
    const std::filesystem::path file = FDir / "heard.wav";
    ASSERT_TRUE(TCliAudio::SetUp(FileOptions("", file.string())).empty());
    EXPECT_TRUE(ReadPcmWav(file).FValid) << "an empty sound from the start";

    auto stream = GetAudioBackend()->OpenPlayback(-1, 8000, 160, 4);
    WriteFrames(*stream, 0, 60); // 1.2 s
    const TWavContent during = ReadPcmWav(file);
    ASSERT_TRUE(during.FValid);
    // The header is brought up to date every second of sound.
    ASSERT_GE(during.FSamples.size(), 8000u);
    std::vector<int16_t> written = Frames(0, 60);
    written.resize(during.FSamples.size());
    EXPECT_EQ(during.FSamples, written);

    WriteFrames(*stream, 60, 20);
    stream.reset();
    const TWavContent after = ReadPcmWav(file);
    ASSERT_TRUE(after.FValid);
    EXPECT_EQ(after.FSamples, Frames(0, 80));
}

// One call after the other, the file holds both; a second call at the same time as the first
// is left out rather than mixed into it.
TEST(FileAudioBackend, StreamsFollowEachOtherInTheFileAndAConcurrentOneIsLeftOut)
{
    std::string templ = (std::filesystem::temp_directory_path() / "talvo-file-audio-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    const std::filesystem::path file = std::filesystem::path(templ) / "heard.wav";
    {
        // The devices' clock runs fifty times faster than real time.
        TFileAudioBackend backend("", file.string(), 50);
        auto first = backend.OpenPlayback(-1, 8000, 160, 4);
        auto second = backend.OpenPlayback(0, 8000, 160, 4);
        WriteFrames(*first, 0, 10);
        WriteFrames(*second, 100, 10);
        first.reset();
        second.reset();
        auto third = backend.OpenPlayback(-1, 8000, 160, 4);
        WriteFrames(*third, 10, 5);
    }
    std::vector<int16_t> expected = Frames(0, 15);
    const TWavContent content = ReadPcmWav(file);
    EXPECT_TRUE(content.FValid);
    EXPECT_EQ(content.FSamples, expected);
    std::error_code ec;
    std::filesystem::remove_all(templ, ec);
}

namespace {

// The niceness a thread has after asking for an audio thread's priority, as the capture,
// playback, ring and RTP receive threads do when they start.
int NicenessOfAnAudioThread()
{
    int niceness = 0;
    std::thread([&] {
        RaiseAudioThreadPriority();
        errno = 0;
        niceness = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    }).join();
    return niceness;
}

// Memory devices that say they play in real time, as a sound card does.
class TRealTimeDevices : public TMemoryAudioBackend {
public:
    bool PlaysInRealTime() const override { return true; }
};

} // namespace

// talvo-cli's file audio wraps the memory devices; whatever it is built on, its threads keep
// the process's priority, as memory devices' do, while devices that play in real time raise
// theirs (when the process may: as root, on CI).
TEST_F(CliAudio, FileAudioThreadsKeepTheProcessPriority)
{
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    ASSERT_EQ(errno, 0);

    const std::filesystem::path mic = Write("mic.wav", WavHeader(3200) + std::string(3200, '\x10'));
    ASSERT_TRUE(TCliAudio::SetUp(FileOptions(mic.string(), (FDir / "heard.wav").string())).empty());
    EXPECT_FALSE(GetAudioBackend()->PlaysInRealTime());
    EXPECT_EQ(NicenessOfAnAudioThread(), own);

    SetAudioBackend(std::make_shared<TRealTimeDevices>());
    const int raised = NicenessOfAnAudioThread();
    if (raised == own)
        GTEST_SKIP() << "this process may not raise a thread's priority: the file audio's answer above is all that was seen";
    EXPECT_LT(raised, own);
}
