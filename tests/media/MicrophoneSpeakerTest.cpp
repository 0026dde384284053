#include "media/IMediaStream.h"
#include "media/IMediaStreamObserver.h"
#include "media/MediaStream.h"
#include "media/Microphone.h"
#include "media/Speaker.h"
#include "base/SipError.h"

#include "tests/media/AudioTestSupport.h"
#include "tests/sound/SoundTestSupport.h"
#include "tests/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <numeric>
#include <thread>

using namespace talvo;
using namespace talvo::test;

namespace {

using TSource = TMemoryAudioBackend::TCaptureSource;

// A media stream whose send tick only records the frames it is given.
class TFrameStream : public IMediaStream {
public:
    const std::string& GetStreamKey() override { return FKey; }
    bool GetMicrophoneEnabled() override { return true; }
    bool GetSpeakerEnabled() override { return true; }

    void SendAudioFrame(int16_t* frame, int samples) override
    {
        const int attempt = ++FAttempts;
        FInside = true;
        if (FSlowMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(FSlowMs));
        if (OnFrame)
            OnFrame();
        FInside = false;
        if (FRefuseEverySecond && attempt % 2 == 0)
            throw ESipError("frame refused");
        {
            std::lock_guard<std::mutex> guard(FLock);
            FFrames.emplace_back(frame, frame + samples);
        }
        FGotFrame.notify_all();
    }

    bool WaitForFrames(size_t count, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(FLock);
        return FGotFrame.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return FFrames.size() >= count; });
    }

    std::vector<std::vector<int16_t>> Frames()
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FFrames;
    }

    std::vector<double> Samples()
    {
        std::vector<double> out;
        for (const auto& f : Frames())
            out.insert(out.end(), f.begin(), f.end());
        return out;
    }

    std::atomic<int> FAttempts{0};
    std::atomic<bool> FInside{false};
    int FSlowMs = 0;
    bool FRefuseEverySecond = false;
    std::function<void()> OnFrame;

private:
    const std::string FKey = "frames";
    std::mutex FLock;
    std::condition_variable FGotFrame;
    std::vector<std::vector<int16_t>> FFrames;
};

class MicrophoneTest : public testing::Test {
protected:
    MicrophoneTest() : FScope(std::make_shared<TMemoryAudioBackend>(2, 1, 5.0)) {}

    TAudioTestScope FScope;
};

// --- Microphone --------------------------------------------------------------------------

TEST_F(MicrophoneTest, MicrophonesOnTwoDevicesFeedTheirOwnStreams)
{
    FScope.Backend().SetCapture(0, TSource::Tone(1000, 6000));
    FScope.Backend().SetCapture(1, TSource::Tone(1500, 6000));
    auto stream0 = std::make_shared<TFrameStream>();
    auto stream1 = std::make_shared<TFrameStream>();
    TMicrophone mic0(0);
    TMicrophone mic1(1);
    mic0.SetStream(stream0);
    mic1.SetStream(stream1);
    ASSERT_TRUE(stream0->WaitForFrames(10, 5000));
    ASSERT_TRUE(stream1->WaitForFrames(10, 5000));
    mic0.SetStream(nullptr);
    mic1.SetStream(nullptr);

    EXPECT_GT(ToneShare(stream0->Samples(), kAudioSampleRate, 1000), 0.9);
    EXPECT_LT(ToneShare(stream0->Samples(), kAudioSampleRate, 1500), 0.05);
    EXPECT_GT(ToneShare(stream1->Samples(), kAudioSampleRate, 1500), 0.9);
    EXPECT_LT(ToneShare(stream1->Samples(), kAudioSampleRate, 1000), 0.05);
}

TEST_F(MicrophoneTest, FramesReachTheStreamWholeAndInOrder)
{
    // A one-second ramp: each sample names its own position, so a lost, repeated or torn
    // frame shows.
    TTempDir dir;
    std::vector<double> ramp;
    for (int i = 0; i < kAudioSampleRate; ++i)
        ramp.push_back(i - 4000);
    WriteFile(dir.File("ramp.wav"), PcmWav(kAudioSampleRate, 16, EncodeSamples(ramp, 16)));
    FScope.Backend().SetCapture(0, TSource::WavFile(dir.File("ramp.wav")));

    auto stream = std::make_shared<TFrameStream>();
    TMicrophone mic(0);
    mic.SetStream(stream);
    ASSERT_TRUE(stream->WaitForFrames(20, 5000));
    mic.SetStream(nullptr);

    const auto frames = stream->Frames();
    for (size_t f = 0; f < frames.size(); ++f) {
        ASSERT_EQ(frames[f].size(), size_t(kAudioFrameSamples));
        for (int i = 1; i < kAudioFrameSamples; ++i)
            ASSERT_EQ(frames[f][size_t(i)], frames[f][0] + i) << "frame " << f;
        ASSERT_EQ((frames[f][0] + 4000) % kAudioFrameSamples, 0) << "frame " << f;
        if (f > 0) {
            ASSERT_EQ((frames[f][0] + 4000 + kAudioSampleRate - (frames[f - 1][0] + 4000)) % kAudioSampleRate,
                      kAudioFrameSamples)
                << "frame " << f;
        }
    }
}

TEST_F(MicrophoneTest, WithoutStreamFramesAreDiscardedAndAStreamSetLaterGetsThemWithoutReopening)
{
    TMicrophone mic(0);
    EXPECT_EQ(mic.GetStream(), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    auto stream = std::make_shared<TFrameStream>();
    mic.SetStream(stream);
    EXPECT_EQ(mic.GetStream(), stream);
    ASSERT_TRUE(stream->WaitForFrames(3, 5000));
    EXPECT_EQ(FScope.Backend().GetCaptureOpenCount(0), 1);
}

TEST_F(MicrophoneTest, SettingNoStreamReturnsOnlyOnceTheCaptureThreadHasLeftTheStream)
{
    auto stream = std::make_shared<TFrameStream>();
    stream->FSlowMs = 30;
    TMicrophone mic(0);
    mic.SetStream(stream);
    while (!stream->FInside)
        std::this_thread::yield();
    mic.SetStream(nullptr);
    EXPECT_FALSE(stream->FInside);

    // The flow has stopped, and the stream can go at once.
    const int attempts = stream->FAttempts;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(stream->FAttempts, attempts);
    std::weak_ptr<TFrameStream> gone = stream;
    stream.reset();
    EXPECT_TRUE(gone.expired());
}

TEST_F(MicrophoneTest, StoppedCallMediaIsNeitherDrivenNorKeptAliveByItsMicrophone)
{
    struct TQuiet : IMediaStreamObserver {
        void StreamDtmf(char) override {}
        void StreamSilence() override {}
        void StreamWavStopped() override {}
    } observer;
    auto stream = std::make_shared<TMediaStream>(observer, "call");
    const std::weak_ptr<TMediaStream> gone = stream;
    {
        // As the client attaches a microphone: each holds the other.
        auto microphone = std::make_shared<TMicrophone>(0);
        stream->SetMicrophone(microphone);
        microphone->SetStream(stream);
        stream->Start();
        ASSERT_EQ(microphone->GetStream(), stream);
    }
    stream->Stop();
    EXPECT_EQ(stream->GetMicrophone()->GetStream(), nullptr);
    stream.reset();
    EXPECT_TRUE(gone.expired());
}

TEST_F(MicrophoneTest, ReplacingTheStreamFromInsideItsSendTickDoesNotWaitForItself)
{
    auto stream = std::make_shared<TFrameStream>();
    TMicrophone mic(0);
    stream->OnFrame = [&] { mic.SetStream(nullptr); };
    mic.SetStream(stream);
    ASSERT_TRUE(stream->WaitForFrames(1, 5000));
    EXPECT_EQ(mic.GetStream(), nullptr);
}

TEST_F(MicrophoneTest, AFrameTheStreamRefusesCostsThatFrameOnly)
{
    auto stream = std::make_shared<TFrameStream>();
    stream->FRefuseEverySecond = true;
    TMicrophone mic(0);
    mic.SetStream(stream);
    ASSERT_TRUE(stream->WaitForFrames(5, 5000));
    mic.SetStream(nullptr);
    EXPECT_GE(stream->FAttempts, 9);
}

TEST_F(MicrophoneTest, DeviceOutOfRangeLogsTheReasonAndDeliversNothing)
{
    auto stream = std::make_shared<TFrameStream>();
    TMicrophone mic(7);
    mic.SetStream(stream);
    EXPECT_TRUE(FScope.WaitForMessage("Specified device identifier is out of range.", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stream->FAttempts, 0);
    mic.SetStream(nullptr);
}

// --- Speaker -----------------------------------------------------------------------------

std::vector<int16_t> Frame(int value)
{
    return std::vector<int16_t>(kAudioFrameSamples, int16_t(value));
}

class SpeakerTest : public testing::Test {
protected:
    SpeakerTest() : FScope(std::make_shared<TMemoryAudioBackend>(1, 1, 5.0))
    {
        FRecording = FScope.Backend().SetPlaybackToMemory(0);
    }

    // The value of each recorded frame, in playing order.
    std::vector<int> RecordedFrames()
    {
        std::vector<int> values;
        const auto samples = FRecording->GetSamples();
        for (size_t at = 0; at + kAudioFrameSamples <= samples.size(); at += kAudioFrameSamples)
            values.push_back(samples[at]);
        return values;
    }

    TAudioTestScope FScope;
    std::shared_ptr<TPlaybackRecording> FRecording;
};

TEST_F(SpeakerTest, PlaysFramesInTheOrderGiven)
{
    TSpeaker speaker(0);
    for (int f = 1; f <= 5; ++f)
        speaker.Play(Frame(f).data(), kAudioFrameBytes);
    ASSERT_TRUE(FRecording->WaitForSamples(5 * kAudioFrameSamples, 5000));
    EXPECT_EQ(RecordedFrames(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(FRecording->GetSampleRate(), kAudioSampleRate);
}

TEST_F(SpeakerTest, QueueHoldsSixteenFramesWhileTheDeviceTakesNone)
{
    FRecording->SetStalled(true);
    TSpeaker speaker(0);
    for (int f = 0; f < 16; ++f) {
        EXPECT_TRUE(speaker.CanPlay()) << f;
        speaker.Play(Frame(f).data(), kAudioFrameBytes);
    }
    EXPECT_FALSE(speaker.CanPlay());
    speaker.Play(Frame(16).data(), kAudioFrameBytes);  // no room: dropped

    FRecording->SetStalled(false);
    ASSERT_TRUE(FRecording->WaitForSamples(16 * kAudioFrameSamples, 5000));
    for (int i = 0; i < 500 && !speaker.CanPlay(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(speaker.CanPlay());
    std::vector<int> expected(16);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(RecordedFrames(), expected);
}

// The far end sends at the device's pace, one new frame for each one played, so a burst never
// drains by itself. The speaker takes the delay it added back out one frame at a time, keeping
// the order and the newest frame, until the backlog is gone.
TEST_F(SpeakerTest, StandingBacklogIsDroppedOneFrameAtATime)
{
    TSpeaker speaker(0);
    constexpr int kLead = 3;     // the device's two frames and one on its way
    constexpr int kBurstAt = 60; // past the device's start
    constexpr int kBurst = 4;
    constexpr int kTotal = 400;
    int next = 0;
    for (; next < kLead; ++next)
        speaker.Play(Frame(next).data(), kAudioFrameBytes);
    size_t played = 0;
    while (next < kTotal) {
        ASSERT_TRUE(FRecording->WaitForSamples((played + 1) * kAudioFrameSamples, 5000));
        const size_t now = FRecording->GetSamples().size() / kAudioFrameSamples;
        for (; played < now && next < kTotal; ++played) {
            speaker.Play(Frame(next++).data(), kAudioFrameBytes);
            if (next == kBurstAt)
                for (int extra = 0; extra < kBurst && next < kTotal; ++extra)
                    speaker.Play(Frame(next++).data(), kAudioFrameBytes);
        }
    }
    // The rest drains, up to the last frame given.
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<int> frames = RecordedFrames();
        return !frames.empty() && frames.back() == kTotal - 1;
    }));

    const std::vector<int> frames = RecordedFrames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), kTotal - 1);
    int dropped = 0;
    int droppedSinceBurst = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        // In order and never twice; past the device's start (whose wait may go at once), never
        // two frames dropped together.
        EXPECT_GT(frames[i], frames[i - 1]);
        if (frames[i - 1] >= kBurstAt) {
            EXPECT_LE(frames[i], frames[i - 1] + 2) << frames[i - 1] << " then " << frames[i];
            droppedSinceBurst += frames[i] - frames[i - 1] - 1;
        }
        dropped += frames[i] - frames[i - 1] - 1;
    }
    // The burst came out again, and at most the frames the far end was ahead from the start
    // besides the one the device is taking.
    EXPECT_GE(droppedSinceBurst, kBurst - 1);
    EXPECT_GE(dropped, kBurst);
    EXPECT_LE(dropped, kBurst + kLead - 1);
}

TEST_F(SpeakerTest, APumpingLoopWritesWhatTheDeviceHasRoomForUntilItGivesTheDeviceBack)
{
    TSpeaker speaker(0);
    speaker.Play(Frame(1).data(), kAudioFrameBytes);
    ASSERT_TRUE(FRecording->WaitForSamples(kAudioFrameSamples, 5000)); // the thread plays
    // From the first pump on, the frames wait for the loop and are written on its thread (a
    // pump while the device is full writes nothing and leaves the frames queued).
    speaker.Pump();
    speaker.Play(Frame(2).data(), kAudioFrameBytes);
    speaker.Play(Frame(3).data(), kAudioFrameBytes);
    ASSERT_TRUE(WaitUntil([&] {
        speaker.Pump();
        return RecordedFrames().size() >= 3;
    }));
    EXPECT_EQ(RecordedFrames(), (std::vector<int>{1, 2, 3}));
    speaker.Pump(); // nothing queued: nothing written
    EXPECT_EQ(RecordedFrames(), (std::vector<int>{1, 2, 3}));
    // A device that takes nothing does not hold the loop: the pump returns, the frames wait.
    FRecording->SetStalled(true);
    speaker.Play(Frame(4).data(), kAudioFrameBytes);
    speaker.Pump();
    speaker.Play(Frame(5).data(), kAudioFrameBytes);
    for (int pump = 0; pump < 3; ++pump)
        speaker.Pump();
    EXPECT_EQ(RecordedFrames(), (std::vector<int>{1, 2, 3}));
    // The device comes back having played all it had (its two frames last 8 ms at five times
    // the pace): the next pump makes up the frame held back as well as this one, where a frame a
    // pump would keep the device a frame short for the rest of the call.
    FRecording->SetStalled(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    speaker.Pump();
    EXPECT_EQ(RecordedFrames(), (std::vector<int>{1, 2, 3, 4, 5}));
    // The loop ended: the speaker's thread plays again.
    speaker.ReleasePump();
    speaker.Play(Frame(6).data(), kAudioFrameBytes);
    ASSERT_TRUE(FRecording->WaitForSamples(6 * kAudioFrameSamples, 5000));
    EXPECT_EQ(RecordedFrames(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(SpeakerTest, DeviceThatCannotOpenFillsTheQueueForGood)
{
    TSpeaker speaker(3);
    EXPECT_TRUE(FScope.WaitForMessage("playback device 3: Specified device identifier is out of range.", 5000));
    for (int f = 0; f < 16; ++f) {
        EXPECT_TRUE(speaker.CanPlay()) << f;
        speaker.Play(Frame(f).data(), kAudioFrameBytes);
    }
    EXPECT_FALSE(speaker.CanPlay());
    // A loop that pumps it frees nothing either.
    for (int f = 0; f < 3; ++f)
        speaker.Pump();
    EXPECT_FALSE(speaker.CanPlay());
}

} // namespace
