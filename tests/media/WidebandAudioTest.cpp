// Calls at another rate than 8 kHz: what G.722 and Opus carry that G.711 cannot, the sending and
// receiving paths of a wideband call (timestamps, payloads, conversions where a device or an
// 8 kHz part meets the call), and Opus standing in for lost frames.
#include "RtpTestSupport.h"

#include "media/CodecOpus.h"
#include "media/CodecRegistry.h"
#include "media/FrameResampler.h"
#include "media/ISipRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace talvo;
using namespace talvo::rtptest;

namespace {

constexpr int kHighRate = 48000; // where the test signals are made and measured

// The amplitude of the Frequency component of Samples at Rate (Goertzel): half a pure tone's
// peak.
double Amplitude(const int16_t* samples, size_t count, double frequency, int rate)
{
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double s1 = 0;
    double s2 = 0;
    for (size_t i = 0; i < count; ++i) {
        const double s = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return std::sqrt(std::max(s1 * s1 + s2 * s2 - coefficient * s1 * s2, 0.0)) / double(count);
}

double Rms(const std::vector<int16_t>& samples)
{
    double sum = 0;
    for (const int16_t x : samples)
        sum += double(x) * x;
    return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
}

std::vector<int16_t> Tone(double frequency, double peak, int rate, size_t count, size_t from = 0)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] = int16_t(std::lround(peak * std::sin(2 * M_PI * frequency * double(from + i) / rate)));
    return samples;
}

// ---- What each codec carries ----

struct TToneCase {
    int PayloadType;
    const char* Name;
    double MinGainDb; // of a 5 kHz tone, from the sender's 48 kHz to the receiver's
    double MaxGainDb;
};

void PrintTo(const TToneCase& c, std::ostream* out) { *out << c.Name; }

class CodecBandwidth : public ::testing::TestWithParam<TToneCase> {};

// A 5 kHz tone captured at 48 kHz goes through the call's rate, the codec and back to 48 kHz,
// as it does between a microphone and a speaker that run at the sound server's rate.
TEST_P(CodecBandwidth, FiveKilohertzToneArrivesAsTheCodecsBandAllows)
{
    const TToneCase& c = GetParam();
    const IAudioCodecPtr encoder = CreateCodec(c.PayloadType);
    const IAudioCodecPtr decoder = CreateCodec(c.PayloadType);
    ASSERT_TRUE(encoder && decoder);
    const int rate = encoder->GetSampleRate();
    constexpr double kPeak = 8000;
    constexpr int kFrames = 100;
    const std::vector<int16_t> sent = Tone(5000, kPeak, kHighRate, size_t(kFrames) * 960);

    TFrameResampler down;
    TFrameResampler up;
    std::vector<int16_t> heard;
    int16_t frame[IAudioCodec::kMaxFrameSamples];
    int16_t decoded[1024];
    int16_t back[960];
    uint8_t payload[IAudioCodec::kMaxPayload];
    for (int f = 0; f < kFrames; ++f) {
        ASSERT_EQ(down.Convert(sent.data() + f * 960, kHighRate, frame, rate), encoder->GetFrameSamples());
        const int bytes = encoder->Encode(frame, payload);
        ASSERT_GT(bytes, 0);
        ASSERT_EQ(decoder->Decode(payload, decoded, bytes), 2 * encoder->GetFrameSamples());
        ASSERT_EQ(up.Convert(decoded, rate, back, kHighRate), 960);
        heard.insert(heard.end(), back, back + 960);
    }
    // The second half: codecs and filters have settled.
    const size_t from = heard.size() / 2;
    const double gainDb = 20 * std::log10(std::max(Amplitude(heard.data() + from, heard.size() - from, 5000, kHighRate),
                                                   1e-3) /
                                          (kPeak / 2));
    EXPECT_GE(gainDb, c.MinGainDb);
    EXPECT_LE(gainDb, c.MaxGainDb);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecBandwidth,
                         ::testing::Values(TToneCase{0, "Pcmu", -200, -20}, TToneCase{9, "G722", -3, 3},
                                           TToneCase{111, "Opus", -3, 3}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---- Sending ----

struct TSendCase {
    int PayloadType;
    const char* Name;
    int WireType;       // set on the codec, as the peer's SDP would
    int CaptureSamples; // the microphone's frame
    int ExpectedPacketType;
    uint32_t TimestampStep;
    int PayloadBytes;   // 0: any
};

void PrintTo(const TSendCase& c, std::ostream* out) { *out << c.Name; }

class WidebandSend : public ::testing::TestWithParam<TSendCase> {};

TEST_P(WidebandSend, PacketsCarryTheCodecsTypeClockAndFrame)
{
    const TSendCase& c = GetParam();
    TPlainUdp peer;
    auto sink = std::make_shared<TRecordingSink>();
    auto call = std::make_shared<TCall>(TestAccount(), sink, "");
    call->SetRemoteRtpAddress("127.0.0.1");
    call->SetRemoteRtpPort(peer.Port);
    const IAudioCodecPtr codec = CreateCodec(c.PayloadType);
    codec->SetWirePayloadType(c.WireType);
    call->SetCodec(codec);

    const int captureRate = c.CaptureSamples * 50;
    std::vector<TBytes> packets;
    for (int tick = 0; tick < 6; ++tick) {
        std::vector<int16_t> frame = Tone(1000, 8000, captureRate, size_t(c.CaptureSamples), size_t(tick * c.CaptureSamples));
        call->Media().SendAudioFrame(frame.data(), c.CaptureSamples);
        if (auto packet = peer.Receive(0))
            packets.push_back(*packet);
    }
    ASSERT_EQ(packets.size(), 5u) << "each tick sends the packet of the tick before";
    for (size_t i = 0; i < packets.size(); ++i) {
        const TBytes& p = packets[i];
        ASSERT_GT(p.size(), 12u);
        EXPECT_EQ(p[1] & 0x7F, c.ExpectedPacketType);
        if (c.PayloadBytes > 0)
            EXPECT_EQ(int(p.size()) - 12, c.PayloadBytes);
        if (i > 0) {
            const uint32_t previous = (uint32_t(packets[i - 1][4]) << 24) | (uint32_t(packets[i - 1][5]) << 16) |
                                      (uint32_t(packets[i - 1][6]) << 8) | packets[i - 1][7];
            const uint32_t now = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
            EXPECT_EQ(now - previous, c.TimestampStep);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, WidebandSend,
    ::testing::Values(TSendCase{9, "G722", 9, 320, 9, 160, 160},
                      // Devices still at 8 kHz after a change to G.722: converted, same packets.
                      TSendCase{9, "G722From8k", 9, 160, 9, 160, 160},
                      TSendCase{111, "OpusUnderPeersNumber", 96, 960, 96, 960, 0},
                      TSendCase{111, "OpusFrom16k", 111, 320, 111, 960, 0},
                      TSendCase{0, "PcmuAsBefore", 0, 160, 0, 160, 160}),
    [](const auto& info) { return std::string(info.param.Name); });

// ---- Receiving ----

class WidebandReceive : public ::testing::Test {
protected:
    void SetUp() override
    {
        call = std::make_shared<TCall>(TestAccount(), sink, "");
        call->SetRemoteRtpAddress("127.0.0.1");
        call->SetRemoteRtpPort(40000);
        call->SetSpeaker(speaker);
        sink->Speaker = speaker;
    }
    void Feed(const TBytes& packet) { call->Media().ReceiveRtp("127.0.0.1", 40000, packet.data(), int(packet.size())); }
    // Frame Seq of a 1 kHz tone, encoded by Encoder.
    TBytes TonePacket(IAudioCodec& encoder, int payloadType, int seq)
    {
        const int n = encoder.GetFrameSamples();
        const std::vector<int16_t> pcm = Tone(1000, 8000, encoder.GetSampleRate(), size_t(n), size_t(seq) * size_t(n));
        uint8_t payload[IAudioCodec::kMaxPayload];
        const int bytes = encoder.Encode(pcm.data(), payload);
        return RtpPacket(payloadType, seq, uint32_t(seq) * uint32_t(encoder.GetClockRate() / 50),
                         TBytes(payload, payload + bytes));
    }

    std::shared_ptr<TRecordingSink> sink = std::make_shared<TRecordingSink>();
    std::shared_ptr<TRecordingSpeaker> speaker = std::make_shared<TRecordingSpeaker>();
    std::shared_ptr<TCall> call;
};

// A speaker that runs at another rate than the call (opened before a codec change) gets whole
// frames of its own rate, with the tone still in them.
TEST_F(WidebandReceive, FramesAreConvertedToTheSpeakersRate)
{
    for (const int speakerRate : {8000, 16000, 48000}) {
        SCOPED_TRACE(speakerRate);
        speaker = std::make_shared<TRecordingSpeaker>();
        SetUp();
        speaker->Rate = speakerRate;
        call->SetCodec(CreateCodec(9));
        const IAudioCodecPtr encoder = CreateCodec(9);
        for (int seq = 0; seq < 10; ++seq)
            Feed(TonePacket(*encoder, 9, seq));
        const std::vector<TFrame> frames = speaker->Frames();
        ASSERT_EQ(frames.size(), 10u);
        for (const TFrame& frame : frames)
            EXPECT_EQ(int(frame.size()), speakerRate / 50);
        const TFrame& last = frames.back();
        EXPECT_GT(Amplitude(last.data(), last.size(), 1000, speakerRate), 2000);
    }
}

// The recorder works at 8 kHz: a wideband call hands it 8 kHz frames of what was heard.
TEST_F(WidebandReceive, RecorderGetsEightKilohertzFramesOfAWidebandCall)
{
    class TFrameRecorder : public ISipRecorder {
    public:
        void AddOutgoing(const int16_t*) override {}
        void AddIncoming(const int16_t* frame) override { Frames.emplace_back(frame, frame + 160); }
        void Clear() override {}
        void SaveToStream(std::ostream&) override {}
        void SaveToFile(const std::string&) override {}
        std::vector<TFrame> Frames;
    };
    auto recorder = std::make_shared<TFrameRecorder>();
    call->Media().SetRecorder(recorder);
    speaker->Rate = 48000;
    call->SetCodec(CreateCodec(111));
    const IAudioCodecPtr encoder = CreateCodec(111);
    for (int seq = 0; seq < 10; ++seq)
        Feed(TonePacket(*encoder, 111, seq));
    ASSERT_EQ(recorder->Frames.size(), 10u);
    const TFrame& last = recorder->Frames.back();
    EXPECT_GT(Amplitude(last.data(), last.size(), 1000, 8000), 2000);
    EXPECT_EQ(speaker->Frames().back().size(), 960u) << "the speaker keeps the call's own rate";
}

// Opus at 10 % random frame loss: every lost frame is stood in for (from the next packet's FEC
// copy, or by the decoder's concealment), so the speaker gets one frame per sequence number and
// none of them falls silent.
TEST_F(WidebandReceive, OpusAtTenPercentLossKeepsTheToneContinuous)
{
    speaker->Rate = 48000;
    call->SetCodec(CreateCodec(111));
    TCodecOpus encoder;
    std::mt19937 random(20);
    std::bernoulli_distribution lost(0.10);
    constexpr int kFrames = 500;
    std::vector<int> dropped;
    for (int seq = 0; seq < kFrames; ++seq) {
        const TBytes packet = TonePacket(encoder, 111, seq);
        // The first and last frames always arrive: a loss is only known by what follows it.
        if (seq > 5 && seq < kFrames - 1 && lost(random)) {
            dropped.push_back(seq);
            continue;
        }
        Feed(packet);
    }
    ASSERT_GT(dropped.size(), 30u) << "the draw must lose about one frame in ten";
    const std::vector<TFrame> frames = speaker->Frames();
    ASSERT_EQ(frames.size(), size_t(kFrames)) << "one frame for every sequence number";
    // Continuous: no frame falls silent. A stand-in may shift the tone's phase and a pure tone
    // is hard on a speech coder, so levels are compared rather than the tone itself: the
    // tone's is 8000 / sqrt(2).
    const double toneRms = 8000 / std::sqrt(2.0);
    double quietest = 1e9;
    for (size_t f = 10; f < frames.size(); ++f)
        quietest = std::min(quietest, Rms(frames[f]));
    EXPECT_GT(quietest, toneRms / 32) << "no frame more than 30 dB down";
    // And the stand-ins carry the tone at about its level, most of them.
    std::vector<double> standIns;
    for (const int seq : dropped)
        standIns.push_back(Rms(frames[size_t(seq)]));
    std::nth_element(standIns.begin(), standIns.begin() + std::ptrdiff_t(standIns.size() / 2), standIns.end());
    EXPECT_GT(standIns[standIns.size() / 2], toneRms / std::sqrt(10.0)) << "the median stand-in within 10 dB";
}

// Without concealment (G.722) a lost frame is skipped as before: nothing is made up.
TEST_F(WidebandReceive, CodecWithoutConcealmentSkipsTheLostFrame)
{
    speaker->Rate = 16000;
    call->SetCodec(CreateCodec(9));
    const IAudioCodecPtr encoder = CreateCodec(9);
    for (int seq = 0; seq < 8; ++seq) {
        const TBytes packet = TonePacket(*encoder, 9, seq);
        if (seq != 4)
            Feed(packet);
    }
    // The gap holds the later frames back until the jitter buffer gives up on it.
    for (int seq = 8; seq < 12; ++seq)
        Feed(TonePacket(*encoder, 9, seq));
    EXPECT_EQ(speaker->Frames().size(), 11u);
}

} // namespace
