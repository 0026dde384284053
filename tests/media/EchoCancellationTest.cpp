// Echo cancellation in a call's media path, with speech: the far end arrives as RTP and goes to
// the speaker; a room hands the microphone what the speaker played, 60 ms later and 6 dB down,
// plus the near end's own speech; what the call sends is decoded and compared with both.
#include "RtpTestSupport.h"

#include "media/CodecRegistry.h"
#include "media/EchoCanceller.h"
#include "sound/PcmConverter.h"
#include "sound/Speech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace talvo;
using namespace talvo::rtptest;

namespace {

constexpr int kSeconds = 8;
constexpr int kEchoDelayMs = 60;
constexpr double kEchoGain = 0.5; // -6 dB
// The far end talks alone for the first half (the canceller learns the room), then both talk.
constexpr int kDoubleTalkFromSecond = 4;

// Speech of one voice at Rate, Seconds long (repeated as needed); empty without a synthesiser.
std::vector<int16_t> Speech(const std::string& text, int voice, int rate, int seconds)
{
    const std::vector<uint8_t> bytes = SpeakToPcm(text, voice);
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    if (pcm.empty())
        return pcm;
    if (rate != 8000)
        pcm = ResamplePcm16(pcm, 8000, rate);
    std::vector<int16_t> out(size_t(rate) * size_t(seconds));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = pcm[i % pcm.size()];
    return out;
}

double Energy(const std::vector<int16_t>& x, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to && i < x.size(); ++i)
        sum += double(x[i]) * x[i];
    return sum;
}

// The correlation of Near with Sent over the frames where both ends talk (the near end's speech
// and the echo both audible), at the lag (0 to two frames: the codec's and the canceller's own
// delay) where it is best. Lag receives that lag in samples.
double DoubleTalkCorrelation(const std::vector<int16_t>& nearEnd, const std::vector<int16_t>& echo,
                             const std::vector<int16_t>& sent, int rate, int& lag)
{
    const size_t frame = size_t(rate / 50);
    std::vector<size_t> starts;
    for (size_t start = size_t(rate) * kDoubleTalkFromSecond; start + 3 * frame <= sent.size(); start += frame)
        if (std::sqrt(Energy(nearEnd, start, start + frame) / double(frame)) >= 300 &&
            std::sqrt(Energy(echo, start, start + frame) / double(frame)) >= 150)
            starts.push_back(start);
    double best = -1;
    for (size_t at = 0; at <= 2 * frame; ++at) {
        double xy = 0, xx = 0, yy = 0;
        for (const size_t start : starts)
            for (size_t i = start; i < start + frame; ++i) {
                const double x = nearEnd[i];
                const double y = sent[i + at];
                xy += x * y;
                xx += x * x;
                yy += y * y;
            }
        const double c = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
        if (c > best) {
            best = c;
            lag = int(at);
        }
    }
    return best;
}

struct TEchoCase {
    int PayloadType;
    const char* Name;
    double MinCorrelation;
};

void PrintTo(const TEchoCase& c, std::ostream* out) { *out << c.Name; }

class EchoCancellation : public ::testing::TestWithParam<TEchoCase> {
protected:
    void SetUp() override
    {
        if (SpeechVoiceCount() < 2)
            GTEST_SKIP() << "no speech synthesiser";
        speaker = std::make_shared<TRecordingSpeaker>();
        call = std::make_shared<TCall>(TestAccount(), sink, "");
        call->SetRemoteRtpAddress("127.0.0.1");
        call->SetRemoteRtpPort(40000);
        call->SetSpeaker(speaker);
        call->SetCodec(CreateCodec(GetParam().PayloadType));
        rate = CreateCodec(GetParam().PayloadType)->GetSampleRate();
        speaker->Rate = rate;
    }
    void TearDown() override { SetEchoCancellationEnabled(false); }

    // Runs the call for kSeconds: far end in, the room, what is sent out. Fills Mic, Echo and
    // Sent (decoded) at the call's rate.
    void RunCall()
    {
        const int type = GetParam().PayloadType;
        const IAudioCodecPtr encoder = CreateCodec(type);
        const IAudioCodecPtr decoder = CreateCodec(type);
        const int n = rate / 50;
        const size_t total = size_t(rate) * kSeconds;
        const std::vector<int16_t> farEnd =
            Speech("The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore. "
                   "How much wood would a woodchuck chuck if a woodchuck could chuck wood.",
                   0, rate, kSeconds);
        std::vector<int16_t> speech = Speech("Bonjour, je vous appelle au sujet de la réunion de demain matin, "
                                             "pouvez-vous me rappeler avant midi.",
                                             1, rate, kSeconds);
        nearEnd.assign(total, 0);
        std::copy(speech.begin(), speech.begin() + long(total) - long(rate) * kDoubleTalkFromSecond,
                  nearEnd.begin() + long(rate) * kDoubleTalkFromSecond);
        echo.assign(total, 0);
        mic.assign(total, 0);
        sent.assign(total, 0);
        const size_t delay = size_t(rate) * kEchoDelayMs / 1000;
        std::vector<int16_t> played;
        for (int k = 0; k < int(total) / n; ++k) {
            uint8_t payload[IAudioCodec::kMaxPayload];
            const int bytes = encoder->Encode(farEnd.data() + size_t(k) * size_t(n), payload);
            const TBytes packet = RtpPacket(type, k, uint32_t(k) * uint32_t(encoder->GetClockRate() / 50),
                                            TBytes(payload, payload + bytes));
            call->Media().ReceiveRtp("127.0.0.1", 40000, packet.data(), int(packet.size()));
            const std::vector<TFrame> frames = speaker->Frames();
            ASSERT_EQ(frames.size(), size_t(k) + 1) << "one frame played per packet";
            played.insert(played.end(), frames.back().begin(), frames.back().end());

            TFrame frame(static_cast<size_t>(n), 0);
            for (size_t i = 0; i < size_t(n); ++i) {
                const size_t at = size_t(k) * size_t(n) + i;
                echo[at] = at >= delay ? int16_t(std::lround(kEchoGain * played[at - delay])) : 0;
                mic[at] = int16_t(std::clamp(int(echo[at]) + nearEnd[at], -32768, 32767));
                frame[i] = mic[at];
            }
            call->Media().SendAudioFrame(frame.data(), n);
            int length = 0;
            const uint8_t* out = call->Media().PendingRtpPacket(length);
            ASSERT_NE(out, nullptr);
            int16_t pcm[1024];
            const int decoded = decoder->Decode(out + 12, pcm, length - 12);
            ASSERT_EQ(decoded, 2 * n);
            std::memcpy(sent.data() + size_t(k) * size_t(n), pcm, size_t(decoded));
        }
    }

    // Echo in the microphone over what is sent, from the 2nd second to where both talk.
    double EchoAttenuationDb() const
    {
        const size_t from = size_t(rate) * 2;
        const size_t to = size_t(rate) * kDoubleTalkFromSecond;
        return 10 * std::log10(Energy(mic, from, to) / std::max(Energy(sent, from, to), 1.0));
    }

    std::shared_ptr<TRecordingSink> sink = std::make_shared<TRecordingSink>();
    std::shared_ptr<TRecordingSpeaker> speaker = std::make_shared<TRecordingSpeaker>();
    std::shared_ptr<TCall> call;
    int rate = 8000;
    std::vector<int16_t> nearEnd, echo, mic, sent;
};

// After two seconds the echo of the far end's speech is at least 20 dB down in what is sent;
// when both talk, the near end's speech still goes out (it correlates with what is sent), at
// most one frame later than without the canceller.
TEST_P(EchoCancellation, EchoIsTwentyDecibelsDownAndTheNearEndStays)
{
    SetEchoCancellationEnabled(false);
    RunCall();
    ASSERT_LT(EchoAttenuationDb(), 3) << "without the canceller the echo goes out";
    int plainLag = 0;
    DoubleTalkCorrelation(nearEnd, echo, sent, rate, plainLag);

    SetUp();
    SetEchoCancellationEnabled(true);
    RunCall();
    const double attenuation = EchoAttenuationDb();
    int lag = 0;
    const double correlation = DoubleTalkCorrelation(nearEnd, echo, sent, rate, lag);
    RecordProperty("EchoAttenuationDb", std::to_string(attenuation));
    RecordProperty("DoubleTalkCorrelation", std::to_string(correlation));
    std::cout << GetParam().Name << ": echo " << attenuation << " dB down, double-talk correlation " << correlation
              << ", delay added " << 1000.0 * (lag - plainLag) / rate << " ms\n";
    EXPECT_GE(attenuation, 20);
    EXPECT_GE(correlation, GetParam().MinCorrelation);
    EXPECT_LE(lag - plainLag, rate / 50) << "the canceller holds back at most one frame";
}

INSTANTIATE_TEST_SUITE_P(Codecs, EchoCancellation,
                         ::testing::Values(TEchoCase{0, "Pcmu8k", 0.65}, TEchoCase{9, "G722At16k", 0.75},
                                           TEchoCase{111, "OpusAt48k", 0.75}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The setting is read at every frame: turned off in a call, the microphone goes out untouched
// from the next frame on; turned on again, the canceller starts afresh and removes the echo.
TEST(EchoCanceller, TurningItOffPassesTheMicrophoneThrough)
{
    TEchoCanceller canceller;
    std::vector<int16_t> frame(160);
    for (int i = 0; i < 160; ++i)
        frame[size_t(i)] = int16_t(3000 * std::sin(2 * M_PI * 440 * i / 8000.0));
    const std::vector<int16_t> original = frame;
    SetEchoCancellationEnabled(false);
    canceller.ProcessNearEnd(frame.data(), 160, 8000);
    EXPECT_EQ(frame, original);
    SetEchoCancellationEnabled(true);
    // Rates the canceller cannot work at pass untouched too.
    std::vector<int16_t> odd(441, 1000);
    canceller.ProcessNearEnd(odd.data(), 441, 22050);
    EXPECT_EQ(odd, std::vector<int16_t>(441, 1000));
    SetEchoCancellationEnabled(false);
}

} // namespace
