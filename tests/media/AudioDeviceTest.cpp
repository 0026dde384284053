/*
 * Exercises the audio backends through their capture and playback streams, together with the
 * resampler and the choice of the process-wide backend. The memory backend tests give a device
 * number a source or a sink first, then open a stream on it and move sound one frame at a time.
 * What comes out is judged by pitch and level for tones, and sample by sample for ramps and
 * numbered frames. Closing matters: a stream closes when its pointer is destroyed, and a WAV sink
 * is written just then. The PortAudio tests adapt to the machine, since it may have no sound
 * device.
 */
#include "media/AudioBackend.h"
#include "media/MemoryAudioBackend.h"
#include "media/PortAudioBackend.h"
#include "media/StreamResampler.h"
#include "base/SipError.h"
#include "sound/WavFile.h"
#include "sound/WavHeader.h"

#include "tests/media/AudioTestSupport.h"
#include "tests/sound/SoundTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

using namespace talvo;
using namespace talvo::test;

namespace {

using TClock = std::chrono::steady_clock;

// Reads one frame per call, the size the streams here are opened with, each into the next stretch
// of a single buffer, so that the result is continuous sound.
std::vector<int16_t> ReadFrames(IAudioCaptureStream& stream, int frames)
{
    std::vector<int16_t> out(size_t(frames) * kAudioFrameSamples);
    for (int i = 0; i < frames; ++i)
        stream.Read(out.data() + size_t(i) * kAudioFrameSamples, kAudioFrameSamples);
    return out;
}

// Turns the outcome of an open into text that a test can compare: the message of an ESipError, or
// a marker when nothing was thrown. An exception of another type passes through and fails the
// test.
std::string OpenError(const std::function<void()>& open)
{
    try {
        open();
    } catch (const ESipError& e) {
        return e.what();
    }
    // The marker lets a test expect success by the same comparison as it uses for errors.
    return "(opened)";
}

// Uses the steady clock, so that a change of the system time during a test cannot spoil the
// measurement.
long long MillisecondsSince(TClock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start).count();
}

// --- Memory backend: capture ---------------------------------------------------------------

TEST(MemoryAudioBackend, CaptureIsPacedByTheClock)
{
    TMemoryAudioBackend backend;
    auto stream = backend.OpenCapture(0, kAudioSampleRate, kAudioFrameSamples);
    const auto start = TClock::now();
    ReadFrames(*stream, 10);
    // 10 frames are 200 ms of sound; a device cannot deliver them all at once. A sanity
    // bound, not a speed measurement.
    EXPECT_GE(MillisecondsSince(start), 150);
}

// A device to open, the frequency in Hz that must make up nearly all of its sound, and the other
// device's frequency, which must be all but absent.
struct TToneCase {
    int FDevice;
    double FExpected;
    double FOther;
};

class MemoryAudioBackendTone : public testing::TestWithParam<TToneCase> {};

TEST_P(MemoryAudioBackendTone, EachCaptureDeviceProducesItsOwnTone)
{
    TMemoryAudioBackend backend(2, 1, 50.0);
    backend.SetCapture(0, TMemoryAudioBackend::TCaptureSource::Tone(1000, 8000));
    backend.SetCapture(1, TMemoryAudioBackend::TCaptureSource::Tone(1500, 8000));
    auto stream = backend.OpenCapture(GetParam().FDevice, kAudioSampleRate, kAudioFrameSamples);
    // 25 frames are half a second, which holds whole cycles of both tones (500 and 750), so
    // neither leaks into the measurement of the other.
    const auto samples = ToDoubles(ReadFrames(*stream, 25));
    EXPECT_GT(ToneShare(samples, kAudioSampleRate, GetParam().FExpected), 0.95);
    EXPECT_LT(ToneShare(samples, kAudioSampleRate, GetParam().FOther), 0.02);
    // Peak 8000 gives an RMS of about 5657. The shares above don't depend on loudness, so the
    // level needs a check of its own.
    EXPECT_NEAR(Rms(samples), 8000 / std::sqrt(2.0), 50);
}

// -1, the default device, is device 0 unless it has a setting of its own.
INSTANTIATE_TEST_SUITE_P(Devices, MemoryAudioBackendTone,
                         testing::Values(TToneCase{0, 1000, 1500}, TToneCase{1, 1500, 1000},
                                         TToneCase{-1, 1000, 1500}));

TEST(MemoryAudioBackend, DefaultDeviceCanHaveASourceOfItsOwn)
{
    TMemoryAudioBackend backend(1, 1, 50.0);
    backend.SetCapture(0, TMemoryAudioBackend::TCaptureSource::Tone(1000, 8000));
    // Device 0 keeps its tone, so silence from -1 shows that the default's own setting wins over
    // the fallback to device 0.
    backend.SetCapture(-1, TMemoryAudioBackend::TCaptureSource::Silence());
    auto stream = backend.OpenCapture(-1, kAudioSampleRate, kAudioFrameSamples);
    EXPECT_EQ(Rms(ToDoubles(ReadFrames(*stream, 3))), 0);
    // Opens are counted under the number that was asked for: opening -1 leaves the count of device
    // 0 at zero.
    EXPECT_EQ(backend.GetCaptureOpenCount(-1), 1);
    EXPECT_EQ(backend.GetCaptureOpenCount(0), 0);
}

TEST(MemoryAudioBackend, WavFileCaptureLoops)
{
    TTempDir dir;
    std::vector<double> ramp;
    // 250 different values from -1000 to 1490, so a skipped or repeated sample shows at once. The
    // length is no multiple of a frame, which makes the loop wrap in the middle of one.
    for (int i = 0; i < 250; ++i)
        ramp.push_back(i * 10 - 1000);
    WriteFile(dir.File("ramp.wav"), PcmWav(8000, 16, EncodeSamples(ramp, 16)));
    TMemoryAudioBackend backend(1, 1, 50.0);
    backend.SetCapture(0, TMemoryAudioBackend::TCaptureSource::WavFile(dir.File("ramp.wav")));
    auto stream = backend.OpenCapture(0, kAudioSampleRate, kAudioFrameSamples);
    // Four frames are 640 samples, so the file wraps at 250 and again at 500; sample 639 must
    // equal ramp[139], which is 390.
    const auto samples = ReadFrames(*stream, 4);
    for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(samples[i], ramp[i % ramp.size()]) << "sample " << i;
}

TEST(MemoryAudioBackend, MissingWavFileFailsToOpenNamingTheFile)
{
    TMemoryAudioBackend backend;
    // Naming a missing file is accepted here; the error belongs to OpenCapture, where the caller
    // can report it.
    backend.SetCapture(0, TMemoryAudioBackend::TCaptureSource::WavFile("/nonexistent/talvo-sound.wav"));
    EXPECT_NE(OpenError([&] { backend.OpenCapture(0, kAudioSampleRate, kAudioFrameSamples); })
                  .find("/nonexistent/talvo-sound.wav"),
              std::string::npos);
}

TEST(MemoryAudioBackend, DeviceNumbersOutsideTheListDoNotOpen)
{
    // Two capture and three playback devices: the counts differ so that a check against the wrong
    // list would show.
    TMemoryAudioBackend backend(2, 3);
    EXPECT_EQ(backend.GetCaptureDeviceNames(),
              (std::vector<std::string>{"Memory capture 0", "Memory capture 1"}));
    EXPECT_EQ(backend.GetPlaybackDeviceNames().size(), 3u);
    // 2 is the first number past the list and -2 the first below the default device, -1.
    for (int device : {2, -2, 100})
        EXPECT_EQ(OpenError([&] { backend.OpenCapture(device, kAudioSampleRate, kAudioFrameSamples); }),
                  kAudioErrorBadDevice)
            << device;
    for (int device : {3, -2})
        EXPECT_EQ(OpenError([&] { backend.OpenPlayback(device, kAudioSampleRate, kAudioFrameSamples, 2); }),
                  kAudioErrorBadDevice)
            << device;
    // Giving a device a setting adds it to the list.
    backend.SetCapture(4, TMemoryAudioBackend::TCaptureSource::Silence());
    // The list grows up to the highest number set: device 4 makes it five long, 0 to 4. Device 3,
    // refused by the old list of two, now opens although it was never given a source.
    EXPECT_EQ(backend.GetCaptureDeviceNames().size(), 5u);
    EXPECT_EQ(OpenError([&] { backend.OpenCapture(3, kAudioSampleRate, kAudioFrameSamples); }), "(opened)");
}

// --- Memory backend: playback --------------------------------------------------------------

std::vector<int16_t> NumberedFrames(int frames)
{
    std::vector<int16_t> out;
    // Sample i of frame f is f * 1000 + i, so sample 5 of frame 2 is 2005. A frame is shorter than
    // 1000 samples, so no value repeats and a lost or swapped frame is seen; the twelve frames
    // used at most stay within 16 bits.
    for (int f = 0; f < frames; ++f)
        for (int i = 0; i < kAudioFrameSamples; ++i)
            out.push_back(int16_t(f * 1000 + i));
    return out;
}

TEST(MemoryAudioBackend, PlaybackIntoMemoryKeepsEverySampleInOrder)
{
    TMemoryAudioBackend backend(1, 2, 50.0);
    // The recording is obtained before the device is opened and outlives the stream, so it can be
    // asked about both the open and the closed state.
    auto recording = backend.SetPlaybackToMemory(1);
    const auto frames = NumberedFrames(6);
    {
        // The stream lives in a block of its own because its destruction is what closes the
        // device.
        auto stream = backend.OpenPlayback(1, kAudioSampleRate, kAudioFrameSamples, 2);
        EXPECT_TRUE(recording->IsOpen());
        for (int f = 0; f < 6; ++f)
            stream->Write(frames.data() + f * kAudioFrameSamples, kAudioFrameSamples);
    }
    EXPECT_FALSE(recording->IsOpen());
    EXPECT_EQ(recording->GetOpenCount(), 1);
    EXPECT_EQ(recording->GetSampleRate(), kAudioSampleRate);
    // Read after the close; closing must not cut off frames still waiting to be played.
    EXPECT_EQ(recording->GetSamples(), frames);
}

TEST(MemoryAudioBackend, PlaybackTakesFramesNoFasterThanItPlaysThem)
{
    TMemoryAudioBackend backend;
    auto recording = backend.SetPlaybackToMemory(0);
    auto stream = backend.OpenPlayback(0, kAudioSampleRate, kAudioFrameSamples, 2);
    const auto frames = NumberedFrames(12);
    // The clock starts after the open, so the time measured is that of the writes alone.
    const auto start = TClock::now();
    for (int f = 0; f < 12; ++f)
        stream->Write(frames.data() + f * kAudioFrameSamples, kAudioFrameSamples);
    // Two frames fit in the device at once, the other ten wait for room: 200 ms in theory.
    EXPECT_GE(MillisecondsSince(start), 150);
}

TEST(MemoryAudioBackend, PlaybackIntoAWavFileWrittenOnClose)
{
    TTempDir dir;
    TMemoryAudioBackend backend(1, 1, 50.0);
    backend.SetPlaybackToWavFile(0, dir.File("out.wav"));
    const auto frames = NumberedFrames(3);
    {
        auto stream = backend.OpenPlayback(0, kAudioSampleRate, kAudioFrameSamples, 2);
        for (int f = 0; f < 3; ++f)
            stream->Write(frames.data() + f * kAudioFrameSamples, kAudioFrameSamples);
        // With the stream still open there must be no file yet, even though all three frames have
        // been handed over.
        EXPECT_FALSE(std::filesystem::exists(dir.File("out.wav")));
    }
    TWavFile file(dir.File("out.wav"));
    // Must hold before the memcmp, which would otherwise read past the shorter buffer.
    ASSERT_EQ(file.Bytes().size(), frames.size() * 2);
    EXPECT_EQ(std::memcmp(file.Bytes().data(), frames.data(), frames.size() * 2), 0);
}

TEST(MemoryAudioBackend, WavFileCarriesTheStreamRate)
{
    TTempDir dir;
    TMemoryAudioBackend backend(1, 1, 50.0);
    backend.SetPlaybackToWavFile(0, dir.File("ring.wav"));
    std::vector<int16_t> piece(2205, 1234);
    // The stream is a temporary that dies at the end of this statement, which closes it and writes
    // the file. 2205 samples at 22050 Hz are a tenth of a second.
    backend.OpenPlayback(0, 22050, 2205, 2)->Write(piece.data(), int(piece.size()));

    const TWavHeader header = ReadWavHeader(ReadFile(dir.File("ring.wav")));
    EXPECT_EQ(header.FFormatTag, kWavFormatPcm);
    EXPECT_EQ(header.FSamplesPerSecond, 22050);
    EXPECT_EQ(header.FBitsPerSample, 16);
    // Two bytes a sample, 4410 in all; the rate in the header must not change the amount of data.
    EXPECT_EQ(header.FDataSize, piece.size() * 2);
}

// --- Rate conversion for devices that cannot run at 8 kHz ----------------------------------

struct TRateCase {
    int FIn;
    int FOut;
};

class StreamResamplerRates : public testing::TestWithParam<TRateCase> {};

TEST_P(StreamResamplerRates, PieceByPieceConversionKeepsPitchAndLength)
{
    const int in = GetParam().FIn;
    const int out = GetParam().FOut;
    // One resampler serves all the pieces: it has to carry its state from one to the next, or the
    // joins would click.
    TStreamResampler resampler(in, out);
    std::vector<double> tone = Sine(440, 10000, in, 1.0);
    std::vector<int16_t> input(tone.begin(), tone.end());
    std::vector<int16_t> output;
    // 20 ms pieces, as a device hands them over.
    const int piece = in / 50;
    for (size_t at = 0; at + size_t(piece) <= input.size(); at += size_t(piece))
        resampler.Process(input.data() + at, piece, output);

    // One second in must give one second out, within 1%: 80 samples at 8000 Hz. The margin leaves
    // room for what the filter still holds back at the end.
    EXPECT_NEAR(double(output.size()), double(out), out * 0.01);
    // Past the filter's start-up, a clean tone at the same pitch: no clicks at the joins.
    const auto settled = Slice(ToDoubles(output), size_t(out / 20), output.size());
    // The share counts everything that isn't the 440 Hz tone against it, so clicks, aliasing and a
    // shifted pitch all lower it. The first out / 20 samples, 50 ms, were cut off above.
    EXPECT_GT(ToneShare(settled, out, 440), 0.99);
}

// Covers down and up by the whole factor 6, and both directions by a ratio that is not whole:
// 44100 to 8000 is 5.5125 to 1.
INSTANTIATE_TEST_SUITE_P(Rates, StreamResamplerRates,
                         testing::Values(TRateCase{48000, 8000}, TRateCase{44100, 8000}, TRateCase{8000, 48000},
                                         TRateCase{22050, 48000}));

// --- Choosing the backend ------------------------------------------------------------------

TEST(AudioBackendChoice, DefaultsToPortAudioOnlyWhenItHasADevice)
{
    // A null backend clears the current choice, so the next GetAudioBackend picks a default
    // whatever earlier tests had set.
    SetAudioBackend(nullptr);
    TPortAudioBackend portAudio;
    // A device of either kind is enough: a machine with just speakers still gets PortAudio.
    const bool hasDevice =
        !portAudio.GetCaptureDeviceNames().empty() || !portAudio.GetPlaybackDeviceNames().empty();
    const IAudioBackendPtr chosen = GetAudioBackend();
    // The two casts are checked against opposite conditions, so the test holds on machines with
    // and without sound devices.
    EXPECT_EQ(dynamic_cast<TPortAudioBackend*>(chosen.get()) != nullptr, hasDevice);
    EXPECT_EQ(dynamic_cast<TMemoryAudioBackend*>(chosen.get()) != nullptr, !hasDevice);
    // The default is chosen once and kept: a second call returns the same object rather than a new
    // backend.
    EXPECT_EQ(GetAudioBackend(), chosen);

    auto memory = std::make_shared<TMemoryAudioBackend>();
    SetAudioBackend(memory);
    EXPECT_EQ(GetAudioBackend(), memory);
    SetAudioBackend(nullptr);
    EXPECT_NE(GetAudioBackend(), memory);
    // The choice is shared by the whole process, so it is cleared again for the tests that follow.
    SetAudioBackend(nullptr);
}

// --- PortAudio ----------------------------------------------------------------------------

TEST(PortAudioBackend, ListsDevicesQuietlyAndRefusesNumbersPastTheList)
{
    TPortAudioBackend backend;
    // The redirection works on the file descriptor, so it also catches what C libraries print by
    // themselves.
    testing::internal::CaptureStderr();
    const auto capture = backend.GetCaptureDeviceNames();
    const auto playback = backend.GetPlaybackDeviceNames();
    // Ends the redirection, so that anything printed by the checks below reaches the terminal
    // again.
    const std::string noise = testing::internal::GetCapturedStderr();
    // Probing absent cards and servers is not worth a line on stderr.
    EXPECT_EQ(noise.find("ALSA lib"), std::string::npos) << noise;
    EXPECT_EQ(noise.find("jack"), std::string::npos) << noise;

    // The size of the list is the first number past it. On a machine without devices that is 0,
    // which must be refused as well.
    EXPECT_EQ(OpenError([&] { backend.OpenCapture(int(capture.size()), kAudioSampleRate, kAudioFrameSamples); }),
              kAudioErrorBadDevice);
    EXPECT_EQ(
        OpenError([&] { backend.OpenPlayback(int(playback.size()), kAudioSampleRate, kAudioFrameSamples, 2); }),
        kAudioErrorBadDevice);
}

TEST(PortAudioBackend, SmokeCaptureAndPlayOnTheFirstDevices)
{
    TPortAudioBackend backend;
    const auto capture = backend.GetCaptureDeviceNames();
    const auto playback = backend.GetPlaybackDeviceNames();
    if (capture.empty() || playback.empty())
        GTEST_SKIP() << "no sound device on this machine";
    std::vector<int16_t> frame(kAudioFrameSamples, 0);
    try {
        // The capture stream stays open while the playback one is opened and used, as in a call.
        auto in = backend.OpenCapture(0, kAudioSampleRate, kAudioFrameSamples);
        in->Read(frame.data(), kAudioFrameSamples);
        auto out = backend.OpenPlayback(0, kAudioSampleRate, kAudioFrameSamples, 2);
        // Overwrites what the microphone picked up, so that the test plays silence and not the
        // room.
        std::fill(frame.begin(), frame.end(), int16_t(0));
        out->Write(frame.data(), kAudioFrameSamples);
    } catch (const ESipError& e) {
        // A device may be busy or unusable; that is reported, never a crash.
        GTEST_SKIP() << "device not usable: " << e.what();
    }
}

} // namespace
