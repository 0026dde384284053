/*
 * Tests the narrowband codecs at three levels: exact sample and code values for G.711, tone
 * quality after a round trip for lossy coding, and the decoders' behaviour on short, foreign or
 * random payloads. The helpers make sine frames, pass them through a codec and measure power and
 * level. Output buffers are often filled with a marker value first, so that samples left unwritten
 * can be told from decoded ones. The last suite runs both directions of one codec on two threads
 * and compares the result with codecs that worked alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "media/CodecGSM.h"
#include "media/CodecG711.h"
#include "media/CodecSpeex.h"
#include "media/G711.h"
#include "media/SpeexLibrary.h"

#ifdef TALVO_HAVE_SPANDSP
#include <spandsp.h>
#endif

namespace talvo {
namespace {

// 160 samples are 20 ms at 8000 Hz, the frame size shared by the codecs tested here.
constexpr int kFrame = 160;
// Marks output samples as not yet written. It is far from silence, so a decoder that writes zeros
// is still told from one that writes nothing.
constexpr int16_t kSentinel = 0x5A5A;

using TFrames = std::vector<std::vector<int16_t>>;

// Frames of a sine tone at 8000 Hz, continuous across frame boundaries.
TFrames ToneFrames(double frequency, double amplitude, int frames, int silentFrames = 0)
{
    // Frames start as zeros, so the first silentFrames of them stay silent without further work.
    TFrames result(frames, std::vector<int16_t>(kFrame, 0));
    for (int f = silentFrames; f < frames; ++f)
        for (int i = 0; i < kFrame; ++i) {
            // Time is counted from the first frame of the whole sequence, not from the current
            // one. Frame 2 begins at sample 320, or 0.04 s, exactly where frame 1 ended, so no
            // click at the border disturbs the measurement.
            const double t = (f * kFrame + i) / 8000.0;
            result[f][i] = static_cast<int16_t>(
                std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * t)));
        }
    return result;
}

// Joins the frames from index first onwards; the result is empty when first is not below the
// number of frames.
std::vector<int16_t> Concat(const TFrames& frames, size_t first)
{
    std::vector<int16_t> all;
    for (size_t f = first; f < frames.size(); ++f)
        all.insert(all.end(), frames[f].begin(), frames[f].end());
    return all;
}

// Goertzel power of one frequency, normalised by the length.
double TonePower(const std::vector<int16_t>& samples, double frequency)
{
    // The filter is tuned by this one number: about 1.414 for 1000 Hz and 0 for 2000 Hz at this
    // sample rate.
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / 8000.0);
    double s1 = 0;
    double s2 = 0;
    for (int16_t x : samples) {
        // Each step needs the two previous results, so s2 has to take over s1 before s1 is
        // overwritten.
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // A pure tone of amplitude A gives about A * A * N / 4 over N samples. The value still grows
    // with the length, so compare powers only between buffers of the same size, and never pass an
    // empty one.
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / samples.size();
}

// The sum is kept as a double because two full-scale squares already exceed an int. A sine of
// amplitude 8000 gives about 5657. The input must not be empty.
double Rms(const std::vector<int16_t>& samples)
{
    double sum = 0;
    for (int16_t x : samples)
        sum += double(x) * x;
    return std::sqrt(sum / samples.size());
}

// Encodes every frame, then decodes every payload (each in its own exactly sized buffer).
TFrames RoundTrip(IAudioCodec& codec, const TFrames& input)
{
    TFrames output;
    // Encoding and decoding take turns on the same object, so the state of both directions moves
    // on together, frame by frame.
    for (const auto& frame : input) {
        std::vector<uint8_t> payload(IAudioCodec::kMaxPayload);
        const int length = codec.Encode(frame.data(), payload.data());
        EXPECT_GT(length, 0);
        EXPECT_LE(length, IAudioCodec::kMaxPayload);
        // A negative length would become a huge size in resize; it is cut to 0, and the failed
        // expectation above reports it.
        payload.resize(std::max(length, 0));
        std::vector<int16_t> pcm(kFrame);
        // Decode returns bytes, not samples: 160 samples of two bytes make 320.
        EXPECT_EQ(codec.Decode(payload.data(), pcm.data(), length), 2 * kFrame);
        output.push_back(pcm);
    }
    return output;
}

// A 1 kHz tone must come back as a 1 kHz tone of about the same level: the tone stands
// at least 20 dB above each of a few other frequencies, and the level is within a factor
// of two.
void ExpectToneSurvives(IAudioCodec& codec)
{
    const TFrames input = ToneFrames(1000, 8000, 50);
    const TFrames output = RoundTrip(codec, input);
    // Leaving out 5 of the 50 frames drops the first 100 ms, where predictors and filters are
    // still settling, and keeps 7200 samples.
    const auto in = Concat(input, 5); // skip the codec's start-up
    const auto out = Concat(output, 5);
    const double tone = TonePower(out, 1000);
    // A factor of 100 in power is 20 dB. In the 7200 samples, or 0.9 s, each of these frequencies
    // and the tone itself complete whole cycles (270 for 300 Hz, 900 for 1000 Hz), so a clean tone
    // leaks next to nothing into the others.
    for (double other : {300.0, 600.0, 1500.0, 2000.0, 3000.0})
        EXPECT_GT(tone, 100 * TonePower(out, other)) << other << " Hz";
    EXPECT_GT(Rms(out), 0.5 * Rms(in));
    EXPECT_LT(Rms(out), 2.0 * Rms(in));
}

// ---------------------------------------------------------------- G.711

// Every sample and every code against spandsp's G.711. The u-law codec encodes the 14 most
// significant bits, i.e. spandsp's 16-bit u-law of the sample with its two low bits cleared,
// and replaces the zero code by 0x02; A-law is spandsp's u-law followed by G.711's u-law to
// A-law table, and decodes through the A-law to u-law table. (spandsp's direct A-law
// routines give other codes for thousands of samples and are not the reference.)
#ifdef TALVO_HAVE_SPANDSP
struct TG711Reference {
    const char* Name;
    // A factory and not a codec, so that each test starts with a fresh object.
    std::function<IAudioCodecPtr()> Make;
    // Plain function pointers are enough, because the lambdas given below capture nothing.
    uint8_t (*Encode)(int16_t);
    int16_t (*Decode)(uint8_t);
};

// GoogleTest finds this overload by the argument's namespace and prints the name; otherwise it
// would show the raw bytes of the structure.
void PrintTo(const TG711Reference& reference, std::ostream* out)
{
    *out << reference.Name;
}

class G711Exhaustive : public ::testing::TestWithParam<TG711Reference> {};

TEST_P(G711Exhaustive, EncodesEverySampleLikeReference)
{
    auto codec = GetParam().Make();
    std::vector<int16_t> frame(kFrame);
    std::vector<uint8_t> payload(IAudioCodec::kMaxPayload);
    int mismatches = 0;
    // The counter is an int so that it can pass 32767 and end the loop. 65536 samples need 410
    // frames; the last starts at 32672, holds 96 new samples and repeats 32767 for the other 64.
    for (int first = -32768; first <= 32767; first += kFrame) {
        for (int i = 0; i < kFrame; ++i)
            frame[i] = static_cast<int16_t>(std::min(first + i, 32767));
        ASSERT_EQ(codec->Encode(frame.data(), payload.data()), kFrame);
        for (int i = 0; i < kFrame; ++i) {
            const uint8_t expected = GetParam().Encode(frame[i]);
            // The count goes up only when the codes differ, because the right side of && runs only
            // then. The first five differences are printed in full and the rest are only counted,
            // which keeps a broken table from flooding the log.
            if (payload[i] != expected && ++mismatches <= 5)
                ADD_FAILURE() << "sample " << frame[i] << ": got 0x" << std::hex << int(payload[i])
                              << ", expected 0x" << int(expected);
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_P(G711Exhaustive, DecodesEveryCodeLikeReference)
{
    auto codec = GetParam().Make();
    std::vector<uint8_t> codes(256);
    for (int c = 0; c < 256; ++c)
        codes[c] = static_cast<uint8_t>(c);
    std::vector<int16_t> pcm(256);
    // All 256 codes go through in one call, longer than a 160-sample frame, so the payload's
    // length must decide how much is decoded.
    ASSERT_EQ(codec->Decode(codes.data(), pcm.data(), 256), 512);
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(pcm[c], GetParam().Decode(static_cast<uint8_t>(c))) << "code 0x" << std::hex << c;
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, G711Exhaustive,
    ::testing::Values(
        TG711Reference{"PCMU", [] { return std::make_shared<TCodecPCMU>(); },
                       [](int16_t s) -> uint8_t {
                           // Clearing the two low bits rounds down, not towards zero: -1 becomes
                           // -4, while 3 becomes 0.
                           const uint8_t code = linear_to_ulaw(s & ~3);
                           return code == 0 ? 0x02 : code;
                       },
                       [](uint8_t c) -> int16_t { return ulaw_to_linear(c); }},
        TG711Reference{"PCMA", [] { return std::make_shared<TCodecPCMA>(); },
                       [](int16_t s) -> uint8_t { return ulaw_to_alaw(linear_to_ulaw(s)); },
                       [](uint8_t c) -> int16_t { return ulaw_to_linear(alaw_to_ulaw(c)); }}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(G711, ConversionTablesMatchReference)
{
    // The two laws have 256 codes each, so this loop covers both tables completely.
    for (int c = 0; c < 256; ++c) {
        const auto code = static_cast<uint8_t>(c);
        EXPECT_EQ(g711::UlawToAlaw(code), ulaw_to_alaw(code)) << "u-law 0x" << std::hex << c;
        EXPECT_EQ(g711::AlawToUlaw(code), alaw_to_ulaw(code)) << "A-law 0x" << std::hex << c;
    }
}
#endif

// The expected values are written out here, so these cases also run in a build without spandsp.
struct TG711Case {
    const char* Name;
    std::function<IAudioCodecPtr()> Make;
    int16_t Sample;
    uint8_t Code;          // what Sample encodes to
    int16_t DecodedSample; // what Code decodes to
};

void PrintTo(const TG711Case& c, std::ostream* out)
{
    *out << c.Name;
}

class G711Edges : public ::testing::TestWithParam<TG711Case> {};

TEST_P(G711Edges, EncodesAndDecodesTheKnownPoints)
{
    const TG711Case& c = GetParam();
    auto codec = c.Make();
    // The whole frame holds the same sample, so the loop below also shows that a sample's code
    // doesn't depend on its position.
    std::vector<int16_t> frame(kFrame, c.Sample);
    std::vector<uint8_t> payload(IAudioCodec::kMaxPayload);
    ASSERT_EQ(codec->Encode(frame.data(), payload.data()), kFrame);
    for (int i = 0; i < kFrame; ++i)
        ASSERT_EQ(payload[i], c.Code) << "byte " << i;

    std::vector<int16_t> pcm(kFrame, kSentinel);
    // One byte in gives one sample, or two bytes, out. The code comes from the table and not from
    // the encoder, so the two directions fail separately.
    ASSERT_EQ(codec->Decode(&c.Code, pcm.data(), 1), 2);
    EXPECT_EQ(pcm[0], c.DecodedSample);
}

const auto MakePCMU = [] { return std::make_shared<TCodecPCMU>(); };
const auto MakePCMA = [] { return std::make_shared<TCodecPCMA>(); };

// Decoding doesn't give back the exact input, as each code stands for a range: 32767 returns as
// 32124. The substitute 0x02 decodes to -30076 where the zero code would give -32124. A-law has no
// level for zero, so silence comes back as 8.
INSTANTIATE_TEST_SUITE_P(
    Codecs, G711Edges,
    ::testing::Values(
        TG711Case{"PCMU_Zero", MakePCMU, 0, 0xFF, 0},
        // The loudest negative samples would give the all-zero code; 0x02 goes out instead.
        TG711Case{"PCMU_MostNegative", MakePCMU, -32768, 0x02, -30076},
        TG711Case{"PCMU_MostPositive", MakePCMU, 32767, 0x80, 32124},
        // Two low bits are dropped by an arithmetic shift: -1 and -4 share a code, 3 and 0 too.
        TG711Case{"PCMU_MinusOne", MakePCMU, -1, 0x7E, -8},
        TG711Case{"PCMU_Three", MakePCMU, 3, 0xFF, 0},
        TG711Case{"PCMA_Zero", MakePCMA, 0, 0xD5, 8},
        TG711Case{"PCMA_MostNegative", MakePCMA, -32768, 0x2A, -32124},
        TG711Case{"PCMA_MostPositive", MakePCMA, 32767, 0xAA, 32124}),
    [](const auto& info) { return std::string(info.param.Name); });

// The encoder avoids this code, but other senders may use it, so the decoder still has to give it
// its full value.
TEST(G711, UlawExpansionOfZeroCodeIsMostNegative)
{
    TCodecPCMU codec;
    const uint8_t zero = 0x00;
    int16_t pcm[kFrame];
    ASSERT_EQ(codec.Decode(&zero, pcm, 1), 2);
    EXPECT_EQ(pcm[0], -32124);
}

TEST(G711, UlawNeverSendsTheZeroCode)
{
    // The loop variable must be wider than the sample: an int16_t could never exceed 32767, and
    // the loop would not end.
    for (int s = -32768; s <= 32767; ++s)
        ASSERT_NE(g711::LinearToUlaw14(static_cast<int16_t>(s)), 0) << s;
}

class G711DecodeLength : public ::testing::TestWithParam<int> {};

// Exactly PayloadLength bytes are read (the payload sits in a buffer of that size) and
// exactly as many samples written; nothing for a zero or negative length.
TEST_P(G711DecodeLength, DecodesExactlyThePayload)
{
    const int length = GetParam();
    // The two makers are lambdas of different types, so both are wrapped in std::function to fit
    // into one list.
    for (const auto& make : {std::function<IAudioCodecPtr()>(MakePCMU), std::function<IAudioCodecPtr()>(MakePCMA)}) {
        auto codec = make();
        std::vector<uint8_t> payload(std::max(length, 0), 0x00);
        // At least 16 marked samples follow the last one that may be written. A length of 240
        // gives 256 samples, and for -7 or 0 all 176 must keep the marker.
        std::vector<int16_t> pcm(std::max(kFrame, length) + 16, kSentinel);
        // The result counts bytes: 240 codes give 480, and a length of -7 gives 0.
        EXPECT_EQ(codec->Decode(payload.data(), pcm.data(), length), 2 * std::max(length, 0));
        const int written = std::max(length, 0);
        for (int i = 0; i < int(pcm.size()); ++i) {
            if (i < written)
                EXPECT_NE(pcm[i], kSentinel) << "sample " << i;
            else
                EXPECT_EQ(pcm[i], kSentinel) << "sample " << i;
        }
    }
}

// A negative length, nothing, a single byte, part of a frame, a full frame, and a frame and a
// half.
INSTANTIATE_TEST_SUITE_P(Lengths, G711DecodeLength, ::testing::Values(-7, 0, 1, 33, 160, 240));

TEST(G711, ToneSurvivesBothLaws)
{
    TCodecPCMU pcmu;
    ExpectToneSurvives(pcmu);
    TCodecPCMA pcma;
    ExpectToneSurvives(pcma);
}

// ---------------------------------------------------------------- GSM

TEST(GSM, EveryFrameIs33BytesWithSignature)
{
    TCodecGSM codec;
    EXPECT_EQ(codec.GetFrameSamples(), 160);
    EXPECT_EQ(codec.GetPayloadType(), 3);
    const TFrames input = ToneFrames(1000, 8000, 5);
    for (const auto& frame : input) {
        uint8_t payload[IAudioCodec::kMaxPayload] = {};
        // A GSM 06.10 frame has 260 bits of parameters and a four-bit signature, together 264 bits
        // or 33 bytes.
        ASSERT_EQ(codec.Encode(frame.data(), payload), 33);
        // The signature sits in the upper half of the first byte; the lower half already belongs
        // to the parameters.
        EXPECT_EQ(payload[0] >> 4, 0xD);
    }
}

TEST(GSM, ToneSurvivesRoundTrip)
{
    TCodecGSM codec;
    ExpectToneSurvives(codec);
}

// Each frame is coded on its own: the frame where a tone starts already carries it.
TEST(GSM, NoFrameLag)
{
    TCodecGSM codec;
    // Frames 0 to 9 are silent and the tone starts at frame 10.
    const TFrames input = ToneFrames(1000, 8000, 12, 10);
    const TFrames output = RoundTrip(codec, input);
    EXPECT_LT(Rms(output[9]), 100);
    // A codec that held back one frame would return silence here and the tone only in frame 11.
    // The limit of 0.3 leaves room for the weaker start of a predictor that has seen only silence.
    EXPECT_GT(Rms(output[10]), 0.3 * Rms(input[10]));
}

TEST(GSM, DecodeAlwaysGives320AndSilenceForShortOrForeignFrames)
{
    TCodecGSM encoder;
    const TFrames tone = ToneFrames(1000, 8000, 3);
    uint8_t frame[33];
    // Each pass overwrites the buffer, so it ends up holding the third frame, made after the
    // encoder had adapted to the tone.
    for (const auto& f : tone)
        encoder.Encode(f.data(), frame);

    struct TCase {
        int Length;
        bool Silent;
    };
    // 32 bytes is one too few and gives silence. Of 100 bytes the first 33 are a real frame and
    // the rest zeros, and the extra length must not make the decoder refuse it.
    for (TCase c : {TCase{-1, true}, {0, true}, {1, true}, {32, true}, {33, false}, {100, false}}) {
        // A new decoder for each case keeps sound from an earlier case out of the silence check.
        TCodecGSM codec;
        std::vector<uint8_t> payload(std::max(c.Length, 0));
        std::copy_n(frame, std::min<int>(33, payload.size()), payload.begin());
        std::vector<int16_t> pcm(kFrame, kSentinel);
        // Three times, for the decoder to build up from its initial state.
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(codec.Decode(payload.data(), pcm.data(), c.Length), 320) << c.Length;
        EXPECT_EQ(std::count(pcm.begin(), pcm.end(), kSentinel), 0) << c.Length;
        EXPECT_EQ(std::all_of(pcm.begin(), pcm.end(), [](int16_t s) { return s == 0; }), c.Silent)
            << c.Length;
    }

    TCodecGSM codec;
    // The lower half of the byte is kept, so the parameters stay intact and the wrong signature
    // alone must cause the silence.
    frame[0] = (frame[0] & 0x0F) | 0x30; // not a GSM 06.10 frame
    std::vector<int16_t> pcm(kFrame, kSentinel);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(codec.Decode(frame, pcm.data(), 33), 320);
    EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](int16_t s) { return s == 0; }));
}

// ---------------------------------------------------------------- Speex

TEST(Speex, LibraryLoadsAndToneSurvivesRoundTrip)
{
    auto library = TSpeexLibrary::Default();
    // The test has to stop here if the library is missing, since the codec's constructor throws on
    // a null library.
    ASSERT_NE(library, nullptr) << "libspeex1 is a dependency of the build";
    TCodecSpeex codec(library);
    EXPECT_EQ(codec.GetFrameSamples(), 160);
    EXPECT_EQ(codec.GetPayloadType(), 110);
    ExpectToneSurvives(codec);
}

TEST(Speex, MissingOrIncompleteLibraryIsNotLoaded)
{
    EXPECT_EQ(TSpeexLibrary::Load("libspeex-not-installed.so.1"), nullptr);
    // A library that opens but lacks the Speex functions.
    EXPECT_EQ(TSpeexLibrary::Load("libgsm.so.1"), nullptr);
    // A codec can't exist without its library: the constructor throws, so later calls never meet a
    // null one.
    EXPECT_THROW(TCodecSpeex(nullptr), std::runtime_error);
}

// Whatever arrives, Decode writes one whole frame and returns 320: random bytes of random
// lengths, every truncation of a real frame, and empty or negative lengths (silence).
TEST(Speex, DecodeSurvivesGarbageAndTruncation)
{
    // One decoder takes all the inputs below, so whatever state a bad payload leaves behind is
    // carried into the next call.
    TCodecSpeex codec(TSpeexLibrary::Default());
    std::vector<int16_t> pcm(kFrame);
    // The length is passed separately because a vector can't have a negative size. A failed ASSERT
    // leaves this lambda only, and the test goes on with the next input.
    auto decode = [&](const std::vector<uint8_t>& payload, int length) {
        std::fill(pcm.begin(), pcm.end(), kSentinel);
        ASSERT_EQ(codec.Decode(payload.data(), pcm.data(), length), 320) << length;
        ASSERT_EQ(std::count(pcm.begin(), pcm.end(), kSentinel), 0) << length;
    };

    // The fixed seed gives the same payloads on each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 1 to 200 bytes.
        std::vector<uint8_t> payload(1 + random() % 200);
        for (auto& b : payload)
            b = static_cast<uint8_t>(random());
        decode(payload, int(payload.size()));
    }

    TCodecSpeex encoder(TSpeexLibrary::Default());
    std::vector<uint8_t> frame(IAudioCodec::kMaxPayload);
    const int length = encoder.Encode(ToneFrames(1000, 8000, 1)[0].data(), frame.data());
    // Cuts run from one byte to one less than the whole frame; the empty payload follows
    // separately, as it must give exact silence.
    for (int cut = 1; cut < length; ++cut)
        decode(std::vector<uint8_t>(frame.begin(), frame.begin() + cut), cut);

    for (int empty : {0, -1}) {
        decode({}, empty);
        // This comes after all the garbage on purpose in the order of calls: silence must be exact
        // zeros whatever the decoder took in before.
        EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](int16_t s) { return s == 0; }));
    }
}

// ---------------------------------------------------------------- all codecs

struct TCodecMaker {
    const char* Name;
    // The test below needs four separate codecs of the same kind, so it is given a way to make
    // them and not a finished one.
    std::function<IAudioCodecPtr()> Make;
};

void PrintTo(const TCodecMaker& maker, std::ostream* out)
{
    *out << maker.Name;
}

class CodecDirections : public ::testing::TestWithParam<TCodecMaker> {};

// Shows that the two directions share no state that matters. Each reference codec works in one
// direction on one thread; a single codec then does both at once and must give identical results.
// Encoder or decoder state leaking into the other would change the output, and unlocked sharing
// would show as a race.
TEST_P(CodecDirections, EncodeAndDecodeRunTogetherOnOneObject)
{
    constexpr int kFrames = 100;
    const TFrames input = ToneFrames(440, 6000, kFrames);

    // The stream to decode comes from another codec; the reference outputs from two more.
    auto source = GetParam().Make();
    std::vector<std::vector<uint8_t>> stream;
    for (const auto& frame : input) {
        std::vector<uint8_t> payload(IAudioCodec::kMaxPayload);
        payload.resize(source->Encode(frame.data(), payload.data()));
        stream.push_back(payload);
    }
    auto referenceEncoder = GetParam().Make();
    auto referenceDecoder = GetParam().Make();
    std::vector<std::vector<uint8_t>> expectedPayloads;
    TFrames expectedPcm;
    // The frames must go through in order from a fresh codec, because a codec's output may depend
    // on the frames before it.
    for (int f = 0; f < kFrames; ++f) {
        std::vector<uint8_t> payload(IAudioCodec::kMaxPayload);
        payload.resize(referenceEncoder->Encode(input[f].data(), payload.data()));
        expectedPayloads.push_back(payload);
        std::vector<int16_t> pcm(kFrame);
        referenceDecoder->Decode(stream[f].data(), pcm.data(), int(stream[f].size()));
        expectedPcm.push_back(pcm);
    }

    auto codec = GetParam().Make();
    // Both outer vectors get their full size before the threads start. Each thread then writes to
    // a vector of its own, and the inputs are only read, so the codec is the one object both of
    // them change.
    std::vector<std::vector<uint8_t>> payloads(kFrames);
    TFrames pcm(kFrames, std::vector<int16_t>(kFrame));
    std::atomic<int> ready{0};
    // Each thread reports in and spins until both have arrived. Without this the first could
    // finish its 100 frames before the second had started, and nothing would overlap.
    auto startTogether = [&ready] {
        ++ready;
        while (ready.load() < 2) {
        }
    };
    std::thread encoder([&] {
        startTogether();
        for (int f = 0; f < kFrames; ++f) {
            payloads[f].resize(IAudioCodec::kMaxPayload);
            // The buffer has its full size while Encode writes and is then cut to the returned
            // length, so that the comparison sees no unused bytes.
            payloads[f].resize(codec->Encode(input[f].data(), payloads[f].data()));
        }
    });
    std::thread decoder([&] {
        startTogether();
        for (int f = 0; f < kFrames; ++f)
            codec->Decode(stream[f].data(), pcm[f].data(), int(stream[f].size()));
    });
    // Both threads must have ended before the results are read; the joins also make their writes
    // visible to this thread.
    encoder.join();
    decoder.join();

    // The results must match bit for bit; a similar sound isn't enough to prove the directions
    // independent.
    EXPECT_EQ(payloads, expectedPayloads);
    EXPECT_EQ(pcm, expectedPcm);
}

// Speex gets the shared default library for each codec it makes, so separate codecs use the same
// loaded functions at the same time.
INSTANTIATE_TEST_SUITE_P(
    Codecs, CodecDirections,
    ::testing::Values(TCodecMaker{"PCMU", MakePCMU}, TCodecMaker{"PCMA", MakePCMA},
                      TCodecMaker{"GSM", [] { return std::make_shared<TCodecGSM>(); }},
                      TCodecMaker{"Speex", [] { return std::make_shared<TCodecSpeex>(TSpeexLibrary::Default()); }}),
    [](const auto& info) { return std::string(info.param.Name); });

} // namespace
} // namespace talvo
