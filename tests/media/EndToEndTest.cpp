// Whole calls between client components in one process, over 127.0.0.1, with memory audio
// devices: what one side's microphone captures must come out of the other side's speaker,
// for every codec, with digits sent every way, through hold and resume, through a local
// conference and into a recording that another tool decodes.
#include "tests/interop/ToneAnalysis.h"
#include "tests/StatePrinters.h"
#include "tests/media/AudioTestSupport.h"
#include "tests/media/EndToEndSupport.h"

#include "media/CodecRegistry.h"
#include "media/IAudioCodec.h"
#include "media/ISipRecorder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace talvo;
using namespace talvo::test;
using enum TCallState;

namespace {

// What each capture device hears: Alice 1000 Hz, Bob 1500 Hz, Carol 2200 Hz; device 3 is
// quiet. Tones at a quarter of full scale, so that a Goertzel amplitude is about 4000.
constexpr double kAliceTone = 1000;
constexpr double kBobTone = 1500;
constexpr double kCarolTone = 2200;
constexpr double kToneAmplitude = 8000;
constexpr int kAliceDevice = 0;
constexpr int kBobDevice = 1;
constexpr int kCarolDevice = 2;
constexpr int kQuietDevice = 3;

constexpr size_t kSecond = 8000;     // samples
constexpr size_t kHalfSecond = 4000; // the stretch measured: a whole number of periods of every tone

std::shared_ptr<TMemoryAudioBackend> FourDeviceBackend()
{
    auto backend = std::make_shared<TMemoryAudioBackend>(4, 4);
    backend->SetCapture(kAliceDevice, TMemoryAudioBackend::TCaptureSource::Tone(kAliceTone, kToneAmplitude));
    backend->SetCapture(kBobDevice, TMemoryAudioBackend::TCaptureSource::Tone(kBobTone, kToneAmplitude));
    backend->SetCapture(kCarolDevice, TMemoryAudioBackend::TCaptureSource::Tone(kCarolTone, kToneAmplitude));
    backend->SetCapture(kQuietDevice, TMemoryAudioBackend::TCaptureSource::Silence());
    return backend;
}

// Alice and Bob, each with an account whose server is the other, and the four playback devices
// kept in memory (device N plays what the phone on capture device N hears).
class EndToEnd : public ::testing::Test {
protected:
    EndToEnd() : FScope(FourDeviceBackend())
    {
        for (int device = 0; device < 4; ++device)
            FPlayed[device] = FScope.Backend().SetPlaybackToMemory(device);
        FAliceToBob = FAlice.AccountTo(FBob);
        FBobToAlice = FBob.AccountTo(FAlice);
    }

    // Waits until each playback device of DeviceFrom has played Count samples after its From.
    bool WaitPlayed(std::initializer_list<std::pair<int, size_t>> deviceFrom, size_t count,
                    std::vector<TLoopPhone*> phones = {})
    {
        if (phones.empty())
            phones = {&FAlice, &FBob};
        return PumpUntil(phones,
                         [&] {
                             for (const auto& [device, from] : deviceFrom)
                                 if (FPlayed[device]->GetSampleCount() < from + count)
                                     return false;
                             return true;
                         },
                         kLoopPatienceMs);
    }

    // The second half of the second that device Device played from sample From on: the
    // stretch well clear of the start.
    std::vector<int16_t> Heard(int device, size_t from)
    {
        return Slice(FPlayed[device]->GetSamples(), from + kSecond - kHalfSecond, kHalfSecond);
    }

    TAudioTestScope FScope;
    std::shared_ptr<TPlaybackRecording> FPlayed[4];
    TLoopPhone FAlice{"alice"};
    TLoopPhone FBob{"bob"};
    ISipAccountPtr FAliceToBob;
    ISipAccountPtr FBobToAlice;
};

// ---- Codecs ----

struct TCodecCase {
    int FPayloadType;
    const char* FName;
    double FMinSnrDb; // of the far tone in what a side plays
};

void PrintTo(const TCodecCase& c, std::ostream* out) { *out << c.FName; }

class EndToEndCodec : public EndToEnd, public ::testing::WithParamInterface<TCodecCase> {};

TEST_P(EndToEndCodec, EachSideHearsTheOthersToneAndNotItsOwn)
{
    const TCodecCase& c = GetParam();
    if (!IsCodecRegistered(c.FPayloadType))
        GTEST_SKIP() << c.FName << " is not available";
    FAlice.FClient.Engine()->SetCodecs({c.FPayloadType});
    FBob.FClient.Engine()->SetCodecs({c.FPayloadType});

    const auto call = Connect(FAlice, FAliceToBob, FBob, kAliceDevice, kAliceDevice, kBobDevice, kBobDevice);
    ASSERT_TRUE(call);
    ASSERT_NE(call->FCaller->GetCodec(), nullptr);
    ASSERT_NE(call->FCallee->GetCodec(), nullptr);
    EXPECT_EQ(call->FCaller->GetCodec()->GetPayloadType(), c.FPayloadType);
    EXPECT_EQ(call->FCallee->GetCodec()->GetPayloadType(), c.FPayloadType);

    const size_t aliceFrom = FPlayed[kAliceDevice]->GetSampleCount();
    const size_t bobFrom = FPlayed[kBobDevice]->GetSampleCount();
    ASSERT_TRUE(WaitPlayed({{kAliceDevice, aliceFrom}, {kBobDevice, bobFrom}}, kSecond));
    const std::vector<int16_t> aliceHeard = Heard(kAliceDevice, aliceFrom);
    const std::vector<int16_t> bobHeard = Heard(kBobDevice, bobFrom);

    EXPECT_GT(ToneSnrDb(bobHeard, {kAliceTone}), c.FMinSnrDb);
    EXPECT_GT(ToneSnrDb(aliceHeard, {kBobTone}), c.FMinSnrDb);
    // At about the level it was captured, and without the listener's own tone in it.
    EXPECT_NEAR(ToneAmplitude(bobHeard, kAliceTone), kToneAmplitude / 2, kToneAmplitude / 4);
    EXPECT_NEAR(ToneAmplitude(aliceHeard, kBobTone), kToneAmplitude / 2, kToneAmplitude / 4);
    EXPECT_LT(ToneAmplitude(bobHeard, kBobTone), kToneAmplitude / 80);
    EXPECT_LT(ToneAmplitude(aliceHeard, kAliceTone), kToneAmplitude / 80);

    EXPECT_TRUE(HangUp(FAlice, FBob, *call));
}

INSTANTIATE_TEST_SUITE_P(Codecs, EndToEndCodec,
                         ::testing::Values(TCodecCase{0, "Pcmu", 30}, TCodecCase{8, "Pcma", 30},
                                           TCodecCase{3, "Gsm", 25}, TCodecCase{110, "Speex", 15}),
                         [](const auto& info) { return std::string(info.param.FName); });

// ---- Digits ----

class EndToEndDtmf : public EndToEnd, public ::testing::WithParamInterface<TDtmfMethod> {};

TEST_P(EndToEndDtmf, EveryKeyArrivesOnceAndInOrder)
{
    const std::string keys = "0123456789*#";
    // Alice's microphone is quiet, so that the key tones alone reach Bob's detector.
    const auto call = Connect(FAlice, FAliceToBob, FBob, kQuietDevice, kAliceDevice, kBobDevice, kBobDevice);
    ASSERT_TRUE(call);
    FAlice.FClient.DtmfMethod = GetParam();

    switch (GetParam()) {
    case dtmfRFC2833:
        FAlice.FClient.SendDtmf(call->FCaller, keys);
        break;
    case dtmfSipInfo:
        // INFO is honoured only while the receiving account is registered; there is no
        // registrar between these two phones, so Bob's account is taken as registered.
        FBobToAlice->SetState(TRegistrationState::rsRegistered);
        // A request carrying several keys is no key to the receiver: one request per key,
        // at a typist's pace (the SIP socket's small receive buffer holds only a few
        // requests that come all at once).
        for (const char key : keys) {
            FAlice.FClient.SendDtmf(call->FCaller, std::string(1, key));
            Pump({&FAlice, &FBob}, 30);
        }
        break;
    case dtmfInBand:
        // Only the first key of a SendDtmf is played; each key waits for the one before.
        for (const char key : keys) {
            const int stopped = FAlice.FWavStopped;
            FAlice.FClient.SendDtmf(call->FCaller, std::string(1, key));
            ASSERT_TRUE(PumpUntil({&FAlice, &FBob}, [&] { return FAlice.FWavStopped > stopped; }, kLoopPatienceMs));
            // A key heard within 250 ms of the last one is taken for the same key held on.
            Pump({&FAlice, &FBob}, 250);
        }
        break;
    }

    ASSERT_TRUE(PumpUntil({&FAlice, &FBob}, [&] { return FBob.FDigits.size() >= keys.size(); }, 2 * kLoopPatienceMs))
        << "received so far: " << FBob.FDigits;
    Pump({&FAlice, &FBob}, 300); // no key arrives twice
    EXPECT_EQ(FBob.FDigits, keys);
    EXPECT_EQ(call->FCallee->GetReceivedDtmf(), keys);
    EXPECT_EQ(FAlice.FDigits, "");

    EXPECT_TRUE(HangUp(FAlice, FBob, *call));
}

INSTANTIATE_TEST_SUITE_P(Methods, EndToEndDtmf, ::testing::Values(dtmfRFC2833, dtmfSipInfo, dtmfInBand),
                         [](const auto& info) {
                             switch (info.param) {
                             case dtmfRFC2833:
                                 return "Rfc2833";
                             case dtmfSipInfo:
                                 return "SipInfo";
                             default:
                                 return "InBand";
                             }
                         });

// ---- Hold ----

TEST_F(EndToEnd, HoldStopsTheAudioBothWaysAndResumeBringsItBack)
{
    const auto call = Connect(FAlice, FAliceToBob, FBob, kAliceDevice, kAliceDevice, kBobDevice, kBobDevice);
    ASSERT_TRUE(call);
    ASSERT_TRUE(WaitPlayed({{kAliceDevice, 0}, {kBobDevice, 0}}, kHalfSecond / 2));

    const size_t answered = FAlice.FInviteOks.size();
    FAlice.FClient.HoldCall(call->FCaller);
    ASSERT_TRUE(PumpUntil({&FAlice, &FBob}, [&] { return FAlice.FInviteOks.size() > answered; }, kLoopPatienceMs));
    EXPECT_EQ(call->FCaller->GetState(), csHeld);
    EXPECT_EQ(call->FCallee->GetRemoteRtpAddress(), "0.0.0.0");
    Pump({&FAlice, &FBob}, 200); // what was under way plays out
    const size_t aliceHeld = FPlayed[kAliceDevice]->GetSampleCount();
    const size_t bobHeld = FPlayed[kBobDevice]->GetSampleCount();
    Pump({&FAlice, &FBob}, 600);
    EXPECT_EQ(FPlayed[kAliceDevice]->GetSampleCount(), aliceHeld);
    EXPECT_EQ(FPlayed[kBobDevice]->GetSampleCount(), bobHeld);

    FAlice.FClient.ResumeCall(call->FCaller);
    ASSERT_TRUE(PumpUntil({&FAlice, &FBob}, [&] { return FAlice.FInviteOks.size() > answered + 1; }, kLoopPatienceMs));
    EXPECT_EQ(call->FCaller->GetState(), csEstablished);
    EXPECT_EQ(call->FCallee->GetRemoteRtpAddress(), "127.0.0.1");
    ASSERT_TRUE(WaitPlayed({{kAliceDevice, aliceHeld}, {kBobDevice, bobHeld}}, kSecond));
    EXPECT_GT(ToneSnrDb(Heard(kBobDevice, bobHeld), {kAliceTone}), 30);
    EXPECT_GT(ToneSnrDb(Heard(kAliceDevice, aliceHeld), {kBobTone}), 30);

    EXPECT_TRUE(HangUp(FAlice, FBob, *call));
}

// ---- Conference ----

// Alice calls Bob and Carol and joins both calls: each guest hears Alice and the other guest
// through Alice's mix, and never itself.
TEST_F(EndToEnd, ConferenceOfThreeGivesEachGuestTheHostAndTheOtherGuest)
{
    TLoopPhone carol("carol");
    const ISipAccountPtr aliceToCarol = FAlice.AccountTo(carol);
    carol.AccountTo(FAlice);
    const std::vector<TLoopPhone*> all{&FAlice, &FBob, &carol};

    const auto withBob = Connect(FAlice, FAliceToBob, FBob, kAliceDevice, kAliceDevice, kBobDevice, kBobDevice);
    ASSERT_TRUE(withBob);
    const auto withCarol = Connect(FAlice, aliceToCarol, carol, kAliceDevice, kQuietDevice, kCarolDevice, kCarolDevice);
    ASSERT_TRUE(withCarol);
    const ISipConferencePtr conference = FAlice.FClient.CreateConference();
    withBob->FCaller->SetConference(conference);
    withCarol->FCaller->SetConference(conference);

    const size_t bobFrom = FPlayed[kBobDevice]->GetSampleCount();
    const size_t carolFrom = FPlayed[kCarolDevice]->GetSampleCount();
    ASSERT_TRUE(WaitPlayed({{kBobDevice, bobFrom}, {kCarolDevice, carolFrom}}, kSecond, all));
    const std::vector<int16_t> bobHeard = Heard(kBobDevice, bobFrom);
    const std::vector<int16_t> carolHeard = Heard(kCarolDevice, carolFrom);

    // A guest gets the average of three sources: Alice's microphone as each of her two calls
    // captures it, and the other guest. So Alice at two thirds of her level, the other guest
    // at one third; a frame missing from the mix would shift both.
    const double full = kToneAmplitude / 2;
    EXPECT_NEAR(ToneAmplitude(bobHeard, kAliceTone), full * 2 / 3, full / 8);
    EXPECT_NEAR(ToneAmplitude(bobHeard, kCarolTone), full / 3, full / 8);
    EXPECT_LT(ToneAmplitude(bobHeard, kBobTone), kToneAmplitude / 80);
    EXPECT_NEAR(ToneAmplitude(carolHeard, kAliceTone), full * 2 / 3, full / 8);
    EXPECT_NEAR(ToneAmplitude(carolHeard, kBobTone), full / 3, full / 8);
    EXPECT_LT(ToneAmplitude(carolHeard, kCarolTone), kToneAmplitude / 80);
    EXPECT_GT(ToneSnrDb(bobHeard, {kAliceTone, kCarolTone}), 20);
    EXPECT_GT(ToneSnrDb(carolHeard, {kAliceTone, kBobTone}), 20);

    withBob->FCaller->SetConference(nullptr);
    withCarol->FCaller->SetConference(nullptr);
    EXPECT_TRUE(HangUp(FAlice, FBob, *withBob));
    EXPECT_TRUE(HangUp(FAlice, carol, *withCarol));
}

// ---- Recording ----

TEST_F(EndToEnd, RecordedCallSavedAsGsmWavDecodesWithSoxToBothSides)
{
    const std::string sox = FindInPath("sox");
    if (sox.empty())
        GTEST_SKIP() << "sox is not installed (scripts/install-deps.sh --test installs it)";
    std::string dirTemplate = (std::filesystem::temp_directory_path() / "talvo-e2e-XXXXXX").string();
    ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
    const std::filesystem::path dir = dirTemplate;

    const auto call = Connect(FAlice, FAliceToBob, FBob, kAliceDevice, kAliceDevice, kBobDevice, kBobDevice);
    ASSERT_TRUE(call);
    const ISipRecorderPtr recorder = FAlice.FClient.CreateRecorder();
    call->FCaller->SetRecorder(recorder);
    const size_t from = FPlayed[kAliceDevice]->GetSampleCount();
    ASSERT_TRUE(WaitPlayed({{kAliceDevice, from}}, kSecond + kHalfSecond));
    call->FCaller->SetRecorder(nullptr);
    EXPECT_TRUE(HangUp(FAlice, FBob, *call));

    const std::filesystem::path recording = dir / "rec.wav";
    const std::filesystem::path decoded = dir / "out.wav";
    recorder->SaveToFile(recording.string());
    TChildProcess process;
    ASSERT_TRUE(process.Start({sox, recording.string(), "-r", "8000", "-e", "signed-integer", "-b", "16",
                               decoded.string()}));
    const std::optional<int> exitCode = process.Wait(10000);
    EXPECT_EQ(exitCode, std::optional<int>(0)) << process.Output();
    const TWavSound sound = ReadWav(decoded);
    std::filesystem::remove_all(dir);

    EXPECT_EQ(sound.FRate, 8000);
    ASSERT_GE(sound.FSamples.size(), kSecond + kHalfSecond / 2);
    // Both directions averaged into one track: each tone at half its level.
    const std::vector<int16_t> middle = Slice(sound.FSamples, kHalfSecond / 2, kSecond);
    EXPECT_NEAR(ToneAmplitude(middle, kAliceTone), kToneAmplitude / 4, kToneAmplitude / 16);
    EXPECT_NEAR(ToneAmplitude(middle, kBobTone), kToneAmplitude / 4, kToneAmplitude / 16);
    EXPECT_GT(ToneSnrDb(middle, {kAliceTone, kBobTone}), 25);
}

} // namespace
