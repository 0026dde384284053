// Echo on a real sound server: a private PulseAudio daemon copies everything talvo-cli's
// speaker sink plays into the sink whose monitor is talvo-cli's microphone, as a room carries
// a loudspeaker into a microphone. A far end on files (a steady tone out, what it hears into a
// WAV file) takes talvo-cli's call; what comes back to it is its own tone. With echo
// cancellation on, that tone is at least 20 dB below what comes back with it off, measured over
// the same seconds of the call once the canceller has had time to converge; and when the near
// end talks at the same time (a tone of its own in the room), what it says still goes out.
#include "tests/interop/CliProcess.h"
#include "tests/interop/PulseDaemon.h"
#include "tests/interop/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace talvo::test;

namespace {

constexpr int kRate = 8000;     // G.711, the far end's speaker file
constexpr int kFarTone = 1000;  // a whole number of cycles in its 2 s file, so that it loops seamlessly
constexpr int kNearTone = 440;  // the near end's talker, played into the room by the sound server
constexpr int kFromSecond = 3;  // the window measured in the far end's recording: the canceller
constexpr int kToSecond = 6;    // has converged by its start

struct TRoomCase {
    const char* Name;
    bool NearTalks;
};

void PrintTo(const TRoomCase& c, std::ostream* out) { *out << c.Name; }

// Desk is the default sink, so that nothing unasked plays into the room. The loopback takes
// what the Speaker sink plays (its monitor) and plays it into the Mic sink, whose monitor is
// the microphone: the delay of a desktop's sound path, at the loudspeaker's full level.
std::vector<std::string> RoomDevices(bool nearTalks)
{
    std::vector<std::string> lines;
    for (const char* sink : {"Desk", "Speaker", "Mic"})
        lines.push_back(std::string("load-module module-null-sink sink_name=") + sink +
                        " sink_properties=device.description=" + sink);
    lines.push_back("load-module module-loopback source=Speaker.monitor sink=Mic latency_msec=60 "
                    "source_dont_move=true sink_dont_move=true");
    if (nearTalks)
        lines.push_back("load-module module-sine sink=Mic frequency=" + std::to_string(kNearTone));
    lines.push_back("set-default-sink Desk");
    return lines;
}

// What the far end heard in one call.
struct THeard {
    std::vector<int16_t> Samples;

    double Level(int frequency, int from, int to) const
    {
        return ToneLevel({Samples.begin() + from * kRate, Samples.begin() + to * kRate}, kRate, frequency);
    }
    // The level over the measured window: the median of its seconds, so that one glitch of the
    // sound server on a busy machine (a dropped fragment shifts the tone's phase, and a level
    // taken over the whole window then reads far too low) does not stand for the call.
    double Window(int frequency) const
    {
        std::vector<double> seconds;
        for (int second = kFromSecond; second < kToSecond; ++second)
            seconds.push_back(Level(frequency, second, second + 1));
        std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
        return seconds[seconds.size() / 2];
    }
    // The level of Frequency in each whole second, for failure messages and the log.
    std::string PerSecond(int frequency) const
    {
        std::string text;
        for (int second = 0; size_t(second + 1) * kRate <= Samples.size(); ++second)
            text += " " + std::to_string(std::lround(Level(frequency, second, second + 1)));
        return text;
    }
};

class CliEchoCancellation : public ::testing::TestWithParam<TRoomCase> {
protected:
    void SetUp() override
    {
        FSox = FindInPath("sox");
        FDaemon = std::make_unique<TPulseDaemon>(RoomDevices(GetParam().NearTalks));
        if (!FDaemon->Installed() || FSox.empty())
            GTEST_SKIP() << "pulseaudio, pulseaudio-utils or sox is not installed (scripts/install-deps.sh --test)";
        ASSERT_TRUE(FDaemon->Start()) << "the private sound server did not start" << FDaemon->Log();
        std::string templ = (std::filesystem::temp_directory_path() / "talvo-cli-echo-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        FDir = templ;
        ASSERT_TRUE(MakeTone(FSox, FDir / "far.wav", kFarTone, 2));
    }
    void TearDown() override
    {
        FDaemon.reset();
        std::error_code ec;
        if (!FDir.empty())
            std::filesystem::remove_all(FDir, ec);
    }

    // talvo-cli on the room's devices, with echo cancellation Aec ("on" or "off"), calls the
    // far end and keeps the call until the far end has received the window and a second more;
    // what the far end heard.
    THeard Call(const std::string& aec)
    {
        const std::filesystem::path heard = FDir / ("heard-aec-" + aec + ".wav");
        TCliProcess far;
        TCliProcess near;
        const auto report = [&] { return far.Transcript() + near.Transcript() + FDaemon->Log(); };
        if (!far.Start({"--port", "0", "--user", "bob", "--auto-answer", "--mic", (FDir / "far.wav").string(),
                        "--speaker", heard.string()})) {
            ADD_FAILURE() << "the far end did not start" << report();
            return {};
        }
        if (!near.Start({"--port", "0", "--server", "127.0.0.1:" + std::to_string(far.Port()), "--user", "alice",
                         "--no-ring", "--mic-device", "Monitor of Mic", "--speaker-device", "Speaker", "--aec", aec})) {
            ADD_FAILURE() << "talvo-cli did not start on the room's devices" << report();
            return {};
        }
        near.Send("dial bob");
        EXPECT_TRUE(near.WaitForLine("answered line=1")) << report();
        // A packet carries 20 ms.
        EXPECT_TRUE(far.WaitForReceived((kToSecond + 1) * 50, nullptr, 30000)) << report();
        near.Send("hangup");
        EXPECT_TRUE(far.WaitForPrefix("ended line=1")) << report();
        EXPECT_EQ(far.Quit(), std::optional<int>(0)) << report();
        EXPECT_EQ(near.Quit(), std::optional<int>(0)) << report();
        EXPECT_TRUE(near.Starting("error").empty()) << report();

        TWavSound sound = ReadWav(heard);
        EXPECT_EQ(sound.FRate, kRate) << report();
        if (sound.FRate != kRate || sound.FSamples.size() < size_t(kToSecond) * kRate) {
            ADD_FAILURE() << "the far end heard " << sound.FSamples.size() << " samples" << report();
            return {};
        }
        return {std::move(sound.FSamples)};
    }

    std::string FSox;
    std::unique_ptr<TPulseDaemon> FDaemon;
    std::filesystem::path FDir;
};

TEST_P(CliEchoCancellation, TheFarEndsToneComesBackAtLeastTwentyDecibelsLower)
{
    const THeard off = Call("off");
    ASSERT_FALSE(HasFailure());
    const THeard on = Call("on");
    ASSERT_FALSE(HasFailure());

    const double echoOff = off.Window(kFarTone);
    const double echoOn = on.Window(kFarTone);
    const double attenuation = 20 * std::log10(echoOff / std::max(echoOn, 1e-3));
    const std::string levels = "; far tone per second, off:" + off.PerSecond(kFarTone) + "; on:" + on.PerSecond(kFarTone);
    std::cout << GetParam().Name << ": echo over seconds " << kFromSecond << "-" << kToSecond << " off " << echoOff
              << ", on " << echoOn << ": " << attenuation << " dB lower" << levels << "\n";
    // Without the canceller the room returns the tone about as loud as it was sent (a half-scale
    // sine reads some 8000 after G.711 both ways); anything far weaker means that the loopback
    // or a stream failed, and the comparison would say nothing.
    EXPECT_GT(echoOff, 4000) << "the room did not carry the far end's tone back" << levels;
    EXPECT_GE(attenuation, 20.0) << levels;

    if (GetParam().NearTalks) {
        // The canceller takes the echo, not the microphone: the near end's steady tone still goes
        // out. Noise suppression takes a few dB of a sound that never changes, no more.
        const double nearOff = off.Window(kNearTone);
        const double nearOn = on.Window(kNearTone);
        const std::string near = "; near tone per second, off:" + off.PerSecond(kNearTone) + "; on:" +
                                 on.PerSecond(kNearTone);
        std::cout << GetParam().Name << ": near end's tone off " << nearOff << ", on " << nearOn << near << "\n";
        EXPECT_GT(nearOff, 4000) << "the near end's tone did not reach the far end" << near;
        EXPECT_GT(nearOn, nearOff / 4) << "the canceller took the near end's own sound" << near;
    }
}

INSTANTIATE_TEST_SUITE_P(Room, CliEchoCancellation,
                         ::testing::Values(TRoomCase{"EchoAlone", false}, TRoomCase{"NearEndTalksToo", true}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace
