// Two talvo-cli phones on a real sound server (a private PulseAudio daemon with null sinks
// and sine sources): the device lists name the server's devices, each phone hears the
// other's tone on the sink it chose, the ring sounds on the ring sink only while a call
// waits, and a server that crashes and comes back mid-call brings the sound back without
// ending the call.
#include "tests/interop/CliProcess.h"
#include "tests/interop/LoopbackPorts.h"
#include "tests/interop/PulseDaemon.h"
#include "tests/interop/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace talvo::test;

namespace {

constexpr int kToneA = 440;   // what phone A's microphone hears
constexpr int kToneB = 1000;  // what phone B's microphone hears

// The sinks in the server's order (the first is the default). A phone's microphone is the
// monitor of its Mic sink, into which the server plays a steady tone.
const std::vector<std::string> kSinks = {"Desk", "Speaker-A", "Speaker-B", "Ring", "Mic-A", "Mic-B"};

std::vector<std::string> DaemonDevices()
{
    std::vector<std::string> lines;
    for (const std::string& sink : kSinks)
        lines.push_back("load-module module-null-sink sink_name=" + sink + " sink_properties=device.description=" + sink);
    for (const auto& [sink, frequency] : {std::pair{"Mic-A", kToneA}, std::pair{"Mic-B", kToneB}})
        lines.push_back(std::string("load-module module-sine sink=") + sink + " frequency=" + std::to_string(frequency));
    lines.push_back("set-default-sink Desk");
    return lines;
}

double Rms(const std::vector<int16_t>& samples)
{
    if (samples.empty())
        return 0;
    double sum = 0;
    for (const int16_t s : samples)
        sum += double(s) * s;
    return std::sqrt(sum / double(samples.size()));
}

class CliPulseAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        FDaemon = std::make_unique<TPulseDaemon>(DaemonDevices());
        if (!FDaemon->Installed())
            GTEST_SKIP() << "pulseaudio or pulseaudio-utils is not installed (scripts/install-deps.sh --test)";
        ASSERT_TRUE(FDaemon->Start()) << "the private sound server did not start" << FDaemon->Log();
        FPortA = FreeUdpPort();
        FPortB = FreeUdpPort();
        ASSERT_NE(FPortA, 0);
        ASSERT_NE(FPortB, 0);
        ListDevices();
    }

    // Reads the lists from a phone's "devices": "device in|out N NAME".
    void ListDevices()
    {
        TCliProcess cli;
        ASSERT_TRUE(cli.Start({"--port", "0", "--no-ring"})) << cli.Transcript();
        cli.Send("devices");
        ASSERT_TRUE(cli.WaitForPrefix("device out " + std::to_string(kSinks.size() - 1) + " ")) << cli.Transcript();
        // The input list is printed first, so it is whole by now.
        for (const std::string& line : cli.Starting("device ")) {
            const std::string kind = line.substr(7, line.find(' ', 7) - 7);
            const size_t number = line.find(' ', 7) + 1;
            const size_t name = line.find(' ', number) + 1;
            (kind == "in" ? FInputs : FOutputs).push_back(line.substr(name));
            EXPECT_EQ(std::stoul(line.substr(number)), (kind == "in" ? FInputs : FOutputs).size() - 1) << line;
        }
        cli.Quit();
    }

    int Output(const std::string& name) const { return Position(FOutputs, name); }
    int Input(const std::string& name) const { return Position(FInputs, name); }
    static int Position(const std::vector<std::string>& list, const std::string& name)
    {
        const auto it = std::find(list.begin(), list.end(), name);
        return it == list.end() ? -1 : int(it - list.begin());
    }

    // Phone A calls phone B, each on its own devices.
    void StartPhones(std::vector<std::string> extraB)
    {
        FPhoneA = std::make_unique<TCliProcess>();
        FPhoneB = std::make_unique<TCliProcess>();
        std::vector<std::string> b{"--port", std::to_string(FPortB), "--server", "127.0.0.1:" + std::to_string(FPortA),
                                   "--user", "bob", "--mic-device", std::to_string(Input("Monitor of Mic-B")),
                                   "--speaker-device", std::to_string(Output("Speaker-B"))};
        b.insert(b.end(), extraB.begin(), extraB.end());
        ASSERT_TRUE(FPhoneB->Start(b)) << FPhoneB->Transcript();
        ASSERT_TRUE(FPhoneA->Start({"--port", std::to_string(FPortA), "--server", "127.0.0.1:" + std::to_string(FPortB),
                                    "--user", "alice", "--no-ring", "--mic-device", std::to_string(Input("Monitor of Mic-A")),
                                    "--speaker-device", std::to_string(Output("Speaker-A"))}))
            << FPhoneA->Transcript();
        FPhoneA->Send("dial bob");
        ASSERT_TRUE(FPhoneB->WaitForPrefix("incoming line=1")) << FPhoneB->Transcript() << FPhoneA->Transcript();
    }

    // Each phone's speaker sink carries the other's tone, and not its own. A steady tone reads
    // some 8000 through G.711; a busy machine's dropouts cost some of that, a dead or broken
    // stream nearly all of it. Sound flows a while after the call or the server starts (the
    // streams connect, then fill), so both sinks are recorded again until it does or the
    // patience runs out; the checks are made on the last recordings.
    void ExpectEachHearsTheOther(const std::string& when)
    {
        std::vector<int16_t> heardByA;
        std::vector<int16_t> heardByB;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            heardByA = FDaemon->Record("Speaker-A.monitor", 1500);
            heardByB = FDaemon->Record("Speaker-B.monitor", 1500);
        } while (!(Hears(heardByA, kToneB, kToneA) && Hears(heardByB, kToneA, kToneB)) &&
                 std::chrono::steady_clock::now() < deadline);
        ASSERT_GT(heardByA.size(), 4000u) << when << FDaemon->Log();
        ASSERT_GT(heardByB.size(), 4000u) << when << FDaemon->Log();
        const double aHearsB = ToneLevel(heardByA, 8000, kToneB);
        const double bHearsA = ToneLevel(heardByB, 8000, kToneA);
        EXPECT_GT(aHearsB, 1500) << when << FPhoneA->Transcript();
        EXPECT_GT(bHearsA, 1500) << when << FPhoneB->Transcript();
        EXPECT_LT(ToneLevel(heardByA, 8000, kToneA), aHearsB / 20) << when;
        EXPECT_LT(ToneLevel(heardByB, 8000, kToneB), bHearsA / 20) << when;
    }

    // Whether Samples carry the tone Other clearly above the tone Own, as checked above.
    static bool Hears(const std::vector<int16_t>& samples, int other, int own)
    {
        const double level = ToneLevel(samples, 8000, other);
        return samples.size() > 4000u && level > 1500 && ToneLevel(samples, 8000, own) < level / 20;
    }

    void TearDown() override
    {
        if (FPhoneA)
            FPhoneA->Quit();
        if (FPhoneB)
            FPhoneB->Quit();
        FPhoneA.reset();
        FPhoneB.reset();
        FDaemon.reset();
    }

    std::unique_ptr<TPulseDaemon> FDaemon;
    int FPortA = 0;
    int FPortB = 0;
    std::vector<std::string> FInputs;
    std::vector<std::string> FOutputs;
    std::unique_ptr<TCliProcess> FPhoneA;
    std::unique_ptr<TCliProcess> FPhoneB;
};

TEST_F(CliPulseAudio, ListsNameTheServersDevicesInItsOrder)
{
    EXPECT_EQ(FOutputs, kSinks);
    // Sources: the sinks' monitors, in the order the server made them.
    std::vector<std::string> monitors;
    for (const std::string& sink : kSinks)
        monitors.push_back("Monitor of " + sink);
    EXPECT_EQ(FInputs, monitors);
}

TEST_F(CliPulseAudio, PhonesHearEachOtherAndSurviveAServerRestart)
{
    StartPhones({"--auto-answer"});
    ASSERT_TRUE(FPhoneA->WaitForPrefix("answered line=1")) << FPhoneA->Transcript();
    ExpectEachHearsTheOther("during the call");

    // Both phones see the server go before it comes back, and connect again by themselves
    // (their streams try every half second).
    FDaemon->Kill();
    for (auto* phone : {FPhoneA.get(), FPhoneB.get()})
        ASSERT_TRUE(phone->WaitForLineContaining("sound server lost")) << phone->Transcript();
    ASSERT_TRUE(FDaemon->Start()) << "the sound server did not start again" << FDaemon->Log();
    for (auto* phone : {FPhoneA.get(), FPhoneB.get()})
        ASSERT_TRUE(phone->WaitForLineContaining("sound server back", 15000)) << phone->Transcript();
    ExpectEachHearsTheOther("after the sound server came back");

    for (auto* phone : {FPhoneA.get(), FPhoneB.get()})
        EXPECT_TRUE(phone->Starting("ended").empty()) << phone->Transcript();
    FPhoneA->Send("hangup");
    EXPECT_TRUE(FPhoneB->WaitForPrefix("ended line=1")) << FPhoneB->Transcript();
}

TEST_F(CliPulseAudio, RingsOnTheChosenSinkUntilAnswered)
{
    StartPhones({"--ring-device", std::to_string(Output("Ring"))});
    // The ring starts a while after the call comes in.
    const auto ring = FDaemon->RecordUntil(
        "Ring.monitor", 1000, [](const std::vector<int16_t>& samples) { return samples.size() > 4000u && Rms(samples) > 1000; });
    ASSERT_GT(ring.size(), 4000u) << FDaemon->Log();
    const double ringing = Rms(ring);
    const double elsewhere = Rms(FDaemon->Record("Desk.monitor", 500)) + Rms(FDaemon->Record("Speaker-B.monitor", 500));
    EXPECT_GT(ringing, 1000) << FPhoneB->Transcript();
    EXPECT_LT(elsewhere, 50);

    FPhoneB->Send("answer");
    ASSERT_TRUE(FPhoneA->WaitForPrefix("answered line=1")) << FPhoneA->Transcript();
    // It stops soon after the answer: a few seconds at most, however busy the machine.
    const auto after = FDaemon->RecordUntil(
        "Ring.monitor", 700, [](const std::vector<int16_t>& samples) { return samples.size() > 2000u && Rms(samples) < 50; },
        5000);
    ASSERT_GT(after.size(), 2000u) << FDaemon->Log();
    EXPECT_LT(Rms(after), 50) << "still ringing after the answer";
}

TEST_F(CliPulseAudio, NoRingWhenAskedNot)
{
    StartPhones({"--ring-device", std::to_string(Output("Ring")), "--no-ring"});
    // From the incoming call on, over longer than a ring takes to start when it is wanted.
    const auto ring = FDaemon->Record("Ring.monitor", 1500);
    ASSERT_GT(ring.size(), 4000u) << FDaemon->Log();
    EXPECT_LT(Rms(ring), 50);
    FPhoneB->Send("reject");
    EXPECT_TRUE(FPhoneA->WaitForPrefix("ended line=1")) << FPhoneA->Transcript();
}

} // namespace

namespace {

// Without a sound server and without a sound card (as on CI: ALSA then has only the server's
// plug-in, which cannot connect) there is no device at all: the phone says so once at start
// and its lists say none.
TEST(CliNoSoundDevice, SaysSoAtStartAndInTheLists)
{
    setenv("PULSE_SERVER", "unix:/nonexistent/talvo-no-server", 1);
    TCliProcess cli;
    const bool started = cli.Start({"--port", "0"});
    unsetenv("PULSE_SERVER");
    ASSERT_TRUE(started) << cli.Transcript();
    cli.Send("devices");
    ASSERT_TRUE(cli.WaitForPrefix("device out ")) << cli.Transcript();
    if (cli.Starting("device out none").empty())
        GTEST_SKIP() << "this machine has a sound card";
    EXPECT_EQ(cli.Starting("warning no sound device").size(), 1u) << cli.Transcript();
    EXPECT_EQ(cli.Starting("device in").size(), 1u) << cli.Transcript();
    EXPECT_EQ(cli.Starting("device in none").size(), 1u) << cli.Transcript();
    cli.Quit();
}

} // namespace
