// A speaker pumped by a media loop, against a playback device whose clock the test turns:
// each step the far end's frames that came are queued, the loop pumps, and the device plays
// one pump's time. Whether the device ever ran dry, and what it played, are exact.
#include "media/AudioBackend.h"
#include "media/SpeakerThread.h"

#include "tests/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace talvo;
using namespace talvo::test;

namespace {

constexpr int kFrame = kAudioFrameSamples;

// What a device played and how long it went without.
struct TDeviceLog {
    std::vector<int> FWrites;  // the value of each frame written, in order
    int FDrySamples = 0;       // samples the device had nothing for, after its first write
};

// A playback device that plays only when the test says so. Like the sound server's stream,
// it puts one frame of silence ahead of the first frame written, and holds as many buffers as
// the speaker asks for.
class TClockedDevice : public IAudioPlaybackStream {
public:
    TClockedDevice(std::mutex& lock, TDeviceLog& log, int capacity, bool tellsLevel)
        : FLock(lock), FLog(log), FCapacity(capacity), FTellsLevel(tellsLevel)
    {
    }

    bool CanWrite(int count) override
    {
        std::lock_guard<std::mutex> guard(FLock);
        return !FStarted || FWritten - FPlayed + count <= FCapacity;
    }

    void Write(const int16_t* samples, int count) override
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (!FStarted) {
            FStarted = true;
            FWritten += kFrame;
        }
        // The speaker never waits on us: a write beyond our room is a fault of the pump.
        EXPECT_LE(FWritten - FPlayed + count, FCapacity);
        FWritten += count;
        FLog.FWrites.push_back(samples[0]);
    }

    int LeftToPlay() override
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FTellsLevel && FStarted ? int(FWritten - FPlayed) : -1;
    }

    // Plays Count samples' time.
    void Advance(int count)
    {
        std::lock_guard<std::mutex> guard(FLock);
        if (!FStarted)
            return;
        const int64_t played = std::min<int64_t>(FPlayed + count, FWritten);
        FLog.FDrySamples += int(FPlayed + count - played);
        FPlayed = played;
    }

private:
    std::mutex& FLock;
    TDeviceLog& FLog;
    const int64_t FCapacity;
    const bool FTellsLevel;
    bool FStarted = false;
    int64_t FWritten = 0;
    int64_t FPlayed = 0;
};

// Hands out the one clocked device; the test keeps a pointer to it (the speaker owns it).
class TClockedBackend : public IAudioBackend {
public:
    TClockedBackend(bool realTime, bool tellsLevel) : FRealTime(realTime), FTellsLevel(tellsLevel) {}

    std::vector<std::string> GetCaptureDeviceNames() override { return {}; }
    std::vector<std::string> GetPlaybackDeviceNames() override { return {"clocked"}; }
    std::unique_ptr<IAudioCaptureStream> OpenCapture(int, int, int) override { return nullptr; }
    std::unique_ptr<IAudioPlaybackStream> OpenPlayback(int, int, int framesPerBuffer, int bufferCount) override
    {
        auto device = std::make_unique<TClockedDevice>(FLock, FLog, framesPerBuffer * bufferCount, FTellsLevel);
        std::lock_guard<std::mutex> guard(FLock);
        FDevice = device.get();
        return device;
    }
    bool PlaysInRealTime() const override { return FRealTime; }

    TClockedDevice* Device()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FDevice;
    }
    TDeviceLog Log()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FLog;
    }

private:
    const bool FRealTime;
    const bool FTellsLevel;
    std::mutex FLock;
    TDeviceLog FLog;
    TClockedDevice* FDevice = nullptr;
};

struct TPumpCase {
    const char* FName;
    bool FRealTime;              // a sound card or server, not a file
    bool FTellsLevel;
    int FFrames;                 // frames the far end sends, numbered 1 on
    std::set<int> FLate;         // frames that miss their pump by a hair and come with the next
    std::set<int> FLatePumps;    // pumps that run this much late (a capture burst), the next as early
    int FLateBy;                 // samples
    int FSteps;                  // pumps in all (more than FFrames: the far end stops)
    // Expected.
    int FRepeats;                // frames played twice
    bool FDryAfterStart;         // the device ran dry before the far end stopped
};

void PrintTo(const TPumpCase& c, std::ostream* os)
{
    *os << c.FName;
}

class SpeakerPump : public testing::TestWithParam<TPumpCase> {};

TEST_P(SpeakerPump, KeepsTheDevicePlayingOverFramesThatMissTheirPump)
{
    const TPumpCase& c = GetParam();
    auto backend = std::make_shared<TClockedBackend>(c.FRealTime, c.FTellsLevel);
    SetAudioBackend(backend);
    {
        TSpeakerThread speaker(0);
        // The loop takes the device over before the first frame, once it is open.
        ASSERT_TRUE(WaitUntil([&] {
            speaker.Pump();
            return backend->Device() != nullptr;
        }));
        speaker.Pump();
        TClockedDevice& device = *backend->Device();

        std::vector<int16_t> frame(kFrame);
        int dryWhileSending = 0;
        std::set<int> held;
        for (int step = 1; step <= c.FSteps; ++step) {
            // The frames that came since the last pump: this step's own, unless it is late,
            // and the late one of the step before.
            for (int f = step - 1; f <= step; ++f) {
                const bool comes = f == step ? !c.FLate.count(f) : held.count(f) > 0;
                if (f >= 1 && f <= c.FFrames && comes) {
                    std::fill(frame.begin(), frame.end(), int16_t(f));
                    speaker.Play(frame.data(), kFrame * 2);
                    held.erase(f);
                }
            }
            if (c.FLate.count(step))
                held.insert(step);
            speaker.Pump();
            int time = kFrame;
            if (c.FLatePumps.count(step + 1))
                time += c.FLateBy;
            if (c.FLatePumps.count(step))
                time -= c.FLateBy;
            device.Advance(time);
            if (step == c.FFrames)
                dryWhileSending = backend->Log().FDrySamples;
        }

        const TDeviceLog log = backend->Log();
        // Every frame the far end sent is played, in order; a repeat only ever follows its
        // own frame directly. A real-time device starts with a frame of silence, and only
        // it.
        std::vector<int> distinct;
        int repeats = 0;
        const size_t first = c.FRealTime ? 1 : 0;
        ASSERT_GT(log.FWrites.size(), first);
        EXPECT_EQ(std::count(log.FWrites.begin(), log.FWrites.end(), 0), int(first));
        EXPECT_EQ(log.FWrites.front() == 0, c.FRealTime);
        for (size_t i = first; i < log.FWrites.size(); ++i) {
            if (i > first && log.FWrites[i] == log.FWrites[i - 1]) {
                ++repeats;
                continue;
            }
            distinct.push_back(log.FWrites[i]);
        }
        std::vector<int> sent(size_t(c.FFrames));
        for (int f = 1; f <= c.FFrames; ++f)
            sent[size_t(f - 1)] = f;
        std::string written;
        for (int value : log.FWrites)
            written += " " + std::to_string(value);
        EXPECT_EQ(distinct, sent) << "written:" << written;
        EXPECT_EQ(repeats, c.FRepeats);
        if (c.FDryAfterStart)
            EXPECT_GT(dryWhileSending, 0);
        else
            EXPECT_EQ(dryWhileSending, 0);
    }
    SetAudioBackend(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeakerPump,
    testing::Values(
        // Frames that always come before their pump need no help.
        TPumpCase{"OnTime", true, true, 120, {}, {}, 0, 120, 0, false},
        // Frames that miss their pump, and the pumps after them 17 ms late (a capture burst):
        // a real-time device, started a frame fuller than the pace alone would keep it, plays
        // on, whether it tells its level or not, and nothing is played twice.
        TPumpCase{"LatePumpsOnARealTimeDevice", true, true, 120, {40, 80}, {41, 81}, 140, 121, 0, false},
        TPumpCase{"LatePumpsOnADeviceThatCannotTell", true, false, 120, {40, 80}, {41, 81}, 140, 121, 0, false},
        // A device kept no fuller than the pace (one the pump took over from the playback
        // thread, say) and a frame that misses its pump with the pump after it 5 ms late: the
        // last frame is played once more, and the margin it leaves carries the next miss
        // (frame 80, a late pump with it) with no repeat.
        TPumpCase{"LateFramesOnADeviceKeptAtThePace", false, true, 120, {40, 80}, {41, 81}, 40, 121, 1, false},
        // A far end that stops (hold, a telephone event) costs one repeat, not a loop of them.
        TPumpCase{"FarEndStops", false, true, 60, {}, {}, 0, 100, 1, false},
        // A device that cannot tell how much it has left (a file) is never played to twice;
        // kept at the pace, this one does run dry where the others are carried over.
        TPumpCase{"DeviceAtThePaceThatCannotTell", false, false, 120, {40}, {41}, 40, 121, 0, true}),
    [](const testing::TestParamInfo<TPumpCase>& info) { return std::string(info.param.FName); });

} // namespace
