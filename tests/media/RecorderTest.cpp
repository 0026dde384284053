/*
 * Checks how the recorder pairs sent and received frames, mixes them by halving their sum, and
 * saves the result as GSM WAV. The tests push 160-sample frames in a chosen order, then read the
 * mix back through RecordedSamples() or decode what was saved. Constant frames go with
 * FrameLevels(), which turns a recording into one number per frame, so that pairing and delay can
 * be read off. Tones go with ExpectBothTones(), because GSM is lossy and decoded samples cannot be
 * compared exactly. Frames still waiting in the recorder are not in the recording, so expected
 * counts fall short of the frames fed.
 */
#include "media/SipRecorder.h"
#include "base/SipError.h"
#include "sound/GsmWav.h"
#include "sound/WavFile.h"
#include "sound/WavHeader.h"
#include "tests/sound/SoundTestSupport.h"
#include <array>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

using namespace talvo;
using namespace talvo::test;

namespace {

using TFrame = std::array<int16_t, 160>;

// Value has to fit int16_t, or the cast changes it and the level read back differs.
TFrame Constant(int value)
{
    TFrame f;
    f.fill(int16_t(value));
    return f;
}

// The recorded samples cut into frames, each told by its value when all its samples are alike.
std::vector<int> FrameLevels(const std::vector<int16_t>& samples)
{
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function with a
    // result cannot do. An incomplete last frame is reported here and left out by the loop.
    EXPECT_EQ(samples.size() % 160, 0u);
    std::vector<int> levels;
    for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
        for (size_t i = at; i < at + 160; ++i)
            EXPECT_EQ(samples[i], samples[at]) << "recorded frame " << at / 160 << " is not uniform";
        levels.push_back(samples[at]);
    }
    return levels;
}

// Feeds frames of a tone: Freq Hz at Amplitude, continuing its phase from frame to frame.
class TToneFeeder {
public:
    TToneFeeder(double freq, double amplitude) : FFreq(freq), FAmplitude(amplitude) {}
    TFrame Next()
    {
        TFrame f;
        for (auto& s : f)
            s = int16_t(std::lround(FAmplitude * std::sin(2 * M_PI * FFreq * double(FSample++) / 8000)));
        return f;
    }

private:
    double FFreq, FAmplitude;
    long FSample = 0;
};

// Records Frames outgoing frames of 1 kHz and as many incoming frames of 400 Hz, interleaved.
void RecordTwoTones(TSipRecorder& recorder, int frames)
{
    // A period is 8 samples at 1000 Hz and 20 at 400 Hz, so a frame holds 20 or 8 whole periods.
    // The mix therefore sounds the same whichever sent frame meets which received one.
    TToneFeeder sent(1000, 12000), received(400, 12000);
    // The last three pairs stay waiting, so from four pairs on the recording has frames - 3
    // frames: 13 pairs give 10.
    for (int i = 0; i < frames; ++i) {
        recorder.AddIncoming(received.Next().data());
        recorder.AddOutgoing(sent.Next().data());
    }
}

// A decoded recording of both tones holds each at about half its energy.
void ExpectBothTones(const std::vector<double>& pcm)
{
    // Also keeps the unsigned subtraction below from wrapping. A failed ASSERT leaves only this
    // helper; the calling test goes on.
    ASSERT_GT(pcm.size(), 4000u);
    const std::vector<double> middle = Slice(pcm, 800, pcm.size() - 800);
    // The share is 0.5 for a perfect mix; 0.35 leaves room for what GSM coding adds, yet fails if
    // one direction is missing or much weaker.
    EXPECT_GT(ToneShare(middle, 8000, 1000), 0.35);
    EXPECT_GT(ToneShare(middle, 8000, 400), 0.35);
    // Each tone at half level, 6000: two such tones together have an RMS of 6000.
    EXPECT_NEAR(Rms(middle), 6000, 1500);
}

// One call on the recorder. The order of a list matters as much as its values, since it decides
// which frames are mixed.
struct TOp {
    char Direction; // 'o' sent, 'i' received
    int Value;
};

// Count pairs of a sent frame of Sent and a received one of Received.
std::vector<TOp> Interleaved(int sent, int received, int count)
{
    std::vector<TOp> ops;
    for (int i = 0; i < count; ++i) {
        ops.push_back({'o', sent});
        ops.push_back({'i', received});
    }
    return ops;
}

// Three sent frames only wait; the fourth brings the first recorded frame. With both directions,
// sent 4 records (2 + 101) / 2 = 51 and sent 5 records (3 + 102) / 2 = 52, both cut from a half. A
// sent frame with nothing received to meet it is recorded at its full level, not halved. The
// extreme values need a sum wider than 16 bits: 32767 + 32767 = 65534 halves back to 32767, and
// 32767 - 32768 = -1 halves to 0.
TEST(RecorderTest, MixesBothDirectionsOnceEitherRingOverflows)
{
    const struct {
        const char* What;
        std::vector<TOp> Ops;
        std::vector<int> Recorded;
    } cases[] = {
        {"four sent frames of 1000 interleaved with four received of 3000", Interleaved(1000, 3000, 4), {2000}},
        {"sent frames alone, each recorded two frames later; the first is overwritten",
         {{'o', 1}, {'o', 2}, {'o', 3}, {'o', 4}, {'o', 5}, {'o', 6}},
         {2, 3, 4}},
        {"received frames alone record nothing", {{'i', 1}, {'i', 2}, {'i', 3}, {'i', 4}, {'i', 5}, {'i', 6}}, {}},
        {"a sum of -3 halves to -1", {{'o', -1}, {'i', -2}, {'o', -1}, {'i', -2}, {'o', -1}, {'i', -2}, {'o', -1}}, {-1}},
        {"both directions: sent frame 2 meets the first received one",
         {{'o', 1}, {'i', 101}, {'o', 2}, {'i', 102}, {'o', 3}, {'i', 103}, {'o', 4}, {'i', 104}, {'o', 5}},
         {51, 52}},
        {"overflowed received frames are drained by the first sent one",
         {{'i', 1}, {'i', 2}, {'i', 3}, {'i', 4}, {'i', 5}, {'o', 100}, {'o', 200}},
         {51}},
        {"largest values", Interleaved(32767, 32767, 4), {32767}},
        {"smallest values", Interleaved(-32768, -32768, 4), {-32768}},
        {"largest sent, smallest received", Interleaved(32767, -32768, 4), {0}},
    };
    for (const auto& c : cases) {
        // A new recorder for each case, as waiting frames would otherwise run into the next one.
        TSipRecorder recorder;
        for (const TOp& op : c.Ops) {
            const TFrame f = Constant(op.Value);
            if (op.Direction == 'o')
                recorder.AddOutgoing(f.data());
            else
                recorder.AddIncoming(f.data());
        }
        EXPECT_EQ(FrameLevels(recorder.RecordedSamples()), c.Recorded) << c.What;
    }
}

// Sample i sent as -i and received as -(i + 1): the halved sum -(2i + 1) / 2 truncates to -i.
TEST(RecorderTest, MixesSampleBySampleTruncatingTowardZero)
{
    TFrame sent, received, expected;
    for (int i = 0; i < 160; ++i) {
        sent[size_t(i)] = int16_t(-i);
        received[size_t(i)] = int16_t(-(i + 1));
        expected[size_t(i)] = int16_t(-i);
    }
    TSipRecorder recorder;
    for (int n = 0; n < 4; ++n) {
        recorder.AddIncoming(received.data());
        recorder.AddOutgoing(sent.data());
    }
    const std::vector<int16_t> recorded = recorder.RecordedSamples();
    EXPECT_EQ(recorded, std::vector<int16_t>(expected.begin(), expected.end()));
}

TEST(RecorderTest, ClearForgetsTheRecordingButNotTheWaitingFrames)
{
    TSipRecorder recorder;
    for (int v = 1; v <= 5; ++v)
        recorder.AddOutgoing(Constant(v).data());
    // Of five sent frames the first was overwritten, and 4 and 5 are still waiting.
    EXPECT_EQ(FrameLevels(recorder.RecordedSamples()), (std::vector<int>{2, 3}));
    recorder.Clear();
    EXPECT_TRUE(recorder.RecordedSamples().empty());
    recorder.AddOutgoing(Constant(6).data());
    // Frame 4 was waiting when Clear() was called and is recorded now, pushed out by 6.
    EXPECT_EQ(FrameLevels(recorder.RecordedSamples()), (std::vector<int>{4}));
}

TEST(RecorderTest, SavesTwoSecondsAsGsmWavThatDecodesToTheRecordedTones)
{
    TSipRecorder recorder;
    RecordTwoTones(recorder, 103); // three frames stay waiting: 100 recorded, 2 s
    ASSERT_EQ(recorder.RecordedSamples().size(), 16000u);

    std::ostringstream out;
    recorder.SaveToStream(out);
    const std::string s = out.str();
    const std::vector<uint8_t> file(s.begin(), s.end());
    // 100 frames of 160 samples are 16000 samples; at 320 samples a block that makes 50 blocks.
    ASSERT_EQ(file.size(), kGsmWavHeaderBytes + 50 * kGsmWavBlockBytes);
    const TWavHeader header = ReadWavHeader(file);
    EXPECT_EQ(header.FFormatTag, kWavFormatGsm610);
    EXPECT_EQ(header.FSamplesPerSecond, 8000);
    EXPECT_EQ(header.FDataOffset, kGsmWavHeaderBytes);
    EXPECT_EQ(header.FDataSize, 50 * kGsmWavBlockBytes);
    const std::vector<uint8_t> pcm = DecodeGsmToPcm(std::span(file).subspan(header.FDataOffset));
    EXPECT_EQ(pcm.size(), 32000u);
    ExpectBothTones(Pcm16(pcm));

    EXPECT_TRUE(recorder.RecordedSamples().empty()) << "a saved recording starts again";
    std::ostringstream again;
    // With nothing recorded since, the second save writes a header and no blocks.
    recorder.SaveToStream(again);
    EXPECT_EQ(again.str().size(), kGsmWavHeaderBytes);
}

TEST(RecorderTest, StreamThatRefusesTheBytesKeepsTheRecording)
{
    TSipRecorder recorder;
    RecordTwoTones(recorder, 13);
    // A stream without a buffer is bad from the start, so every write to it fails.
    std::ostream refusing(nullptr);
    EXPECT_THROW(recorder.SaveToStream(refusing), ESipError);
    // Recording goes on meanwhile; what was kept comes first.
    recorder.AddOutgoing(Constant(0).data());
    // Ten frames kept from the 13 pairs, and one more that the new sent frame pushes out.
    EXPECT_EQ(recorder.RecordedSamples().size(), 11 * 160u);
}

TEST(RecorderTest, SavesToAFileReplacingAnOldOne)
{
    TTempDir dir;
    const std::string name = dir.File("call.wav");
    // Longer than the new recording, so bytes left over from the old file would show in the size.
    WriteFile(name, TBytes(100000, 0xAA));
    TSipRecorder recorder;
    RecordTwoTones(recorder, 53);
    recorder.SaveToFile(name);

    EXPECT_EQ(ReadFile(name).size(), kGsmWavHeaderBytes + 25 * kGsmWavBlockBytes);
    TWavFile saved(name);
    ExpectBothTones(Pcm16(saved.Bytes()));
    EXPECT_TRUE(recorder.RecordedSamples().empty());
}

TEST(RecorderTest, FileThatCannotBeWrittenIsNamedAndTheRecordingKept)
{
    TTempDir dir;
    // /dev/full can be opened but refuses data as a full disk does, which reaches the write error;
    // the other two names already fail on opening.
    const struct {
        std::string Name;
        const char* Error;
    } cases[] = {
        {dir.File("missing/call.wav"), "cannot create the recording file"},
        {dir.Path(), "cannot create the recording file"},
        {"/dev/full", "cannot write the recording file"},
    };
    for (const auto& c : cases) {
        TSipRecorder recorder;
        RecordTwoTones(recorder, 13);
        try {
            recorder.SaveToFile(c.Name);
            ADD_FAILURE() << "no error for " << c.Name;
        } catch (const ESipError& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr(c.Error));
            EXPECT_THAT(e.what(), testing::HasSubstr("\"" + c.Name + "\""));
        }
        EXPECT_EQ(recorder.RecordedSamples().size(), 10 * 160u) << c.Name;
    }
}

} // namespace
