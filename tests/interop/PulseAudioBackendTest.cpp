// The sound-server backend against a private PulseAudio daemon: why a device does not open,
// and a stream that outlives a restart of the server.
#include "media/AudioBackend.h"
#include "media/PulseAudioBackend.h"
#include "base/SipError.h"

#include "tests/interop/PulseDaemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

using namespace talvo;
using namespace talvo::test;

namespace {

class PulseAudioBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!FDaemon.Installed())
            GTEST_SKIP() << "pulseaudio or pulseaudio-utils is not installed (scripts/install-deps.sh --test)";
        ASSERT_TRUE(FDaemon.Start()) << FDaemon.Log();
    }

    // Why opening raised, or "" when it did not.
    template <class TOpen>
    static std::string OpenError(TOpen open)
    {
        try {
            open();
        } catch (const ESipError& e) {
            return e.what();
        }
        return "";
    }

    TPulseDaemon FDaemon{{"load-module module-null-sink sink_name=one sink_properties=device.description=One"}};
    TPulseAudioBackend FBackend;
};

TEST_F(PulseAudioBackendTest, DeviceNumbersOutsideTheListsAndAnAbsentServerGiveTheirReasons)
{
    EXPECT_TRUE(TPulseAudioBackend::ServerAnswers());
    EXPECT_EQ(FBackend.GetPlaybackDeviceNames(), std::vector<std::string>{"One"});
    EXPECT_EQ(FBackend.GetCaptureDeviceNames(), std::vector<std::string>{"Monitor of One"});
    EXPECT_EQ(OpenError([&] { FBackend.OpenPlayback(1, 8000, 160, 2); }), kAudioErrorBadDevice);
    EXPECT_EQ(OpenError([&] { FBackend.OpenCapture(1, 8000, 160); }), kAudioErrorBadDevice);
    EXPECT_EQ(OpenError([&] { FBackend.OpenPlayback(-2, 8000, 160, 2); }), kAudioErrorBadDevice);
    EXPECT_EQ(OpenError([&] { FBackend.OpenPlayback(0, 8000, 160, 2); }), "");
    EXPECT_EQ(OpenError([&] { FBackend.OpenCapture(-1, 8000, 160); }), "");

    FDaemon.Kill();
    EXPECT_FALSE(TPulseAudioBackend::ServerAnswers());
    EXPECT_TRUE(FBackend.GetPlaybackDeviceNames().empty());
    EXPECT_EQ(OpenError([&] { FBackend.OpenPlayback(0, 8000, 160, 2); }), kAudioErrorNoDriver);
    EXPECT_EQ(OpenError([&] { FBackend.OpenCapture(-1, 8000, 160); }), kAudioErrorNoDriver);
}

// While the server is away a stream neither fails nor races: reads and writes take as long as
// their samples last. Once the server is back, what is written reaches the device again.
TEST_F(PulseAudioBackendTest, StreamKeepsTimeWithoutTheServerAndReconnects)
{
    std::vector<std::string> logged;
    SetAudioLogHandler([&](const std::string& message) { logged.push_back(message); });
    auto playback = FBackend.OpenPlayback(0, 8000, 160, 2);
    auto capture = FBackend.OpenCapture(0, 8000, 160);
    std::vector<int16_t> tone(160);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = int16_t(i % 8 < 4 ? 8000 : -8000);  // 1 kHz square wave
    std::vector<int16_t> heard(160);
    playback->Write(tone.data(), 160);
    capture->Read(heard.data(), 160);

    FDaemon.Kill();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 25; ++i) {  // half a second
        playback->Write(tone.data(), 160);
        capture->Read(heard.data(), 160);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(heard, std::vector<int16_t>(160, 0));

    ASSERT_TRUE(FDaemon.Start()) << FDaemon.Log();
    // Within a second the streams are back; the monitor then hears what is played.
    bool back = false;
    for (int i = 0; i < 150 && !back; ++i) {
        playback->Write(tone.data(), 160);
        capture->Read(heard.data(), 160);
        back = std::any_of(heard.begin(), heard.end(), [](int16_t s) { return std::abs(s) > 2000; });
    }
    SetAudioLogHandler(nullptr);
    EXPECT_TRUE(back);
    size_t lost = 0;
    size_t regained = 0;
    for (const std::string& message : logged) {
        lost += message.find("sound server lost") != std::string::npos;
        regained += message.find("sound server back") != std::string::npos;
    }
    EXPECT_EQ(lost, 2u);     // once per stream, not once per read
    EXPECT_EQ(regained, 2u);
}

} // namespace
