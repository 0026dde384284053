// One call's media loop for one 20 ms frame, in process: the send tick (sound source check,
// conference and recorder dispatch, encode, RTP packet) and the receive path for the packet it
// built (sender check, decode, jitter buffer, in-band digit and silence measures, speaker
// queue). The peer address is "0.0.0.0", so the send tick sends nothing to the network; the
// packet is handed straight to the socket callback.
#include "base/AudioFrame.h"
#include "sip/Call.h"
#include "media/CodecRegistry.h"
#include "media/DtmfDetector.h"
#include "media/SilenceDetector.h"
#include "media/ISipSpeaker.h"
#include "media/PayloadType.h"
#include "sip/ISipAccount.h"
#include "sip/ISipEventHandler.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace talvo;

namespace {

// A device queue of 16 buffers that never fills: Play copies the frame in.
class TQueueSpeaker : public ISipSpeaker {
public:
    void Play(const void* data, int length) override
    {
        std::memcpy(FQueue[FNext], data, static_cast<size_t>(std::min(length, 1024)));
        FNext = (FNext + 1) % 16;
        ++Played;
    }
    bool CanPlay() override { return true; }
    int64_t Played = 0;

private:
    uint8_t FQueue[16][1024];
    int FNext = 0;
};

// Gives the call its speaker when media starts, as the client does; reports go nowhere.
class TBenchSink : public ISipEventHandler {
public:
    void NotifyInvite(const ISipCallPtr&) override {}
    void NotifyRingback(const ISipCallPtr&) override {}
    void NotifySilence(const ISipCallPtr&) override {}
    void NotifyDtmf(const ISipCallPtr&, char) override {}
    void NotifyInviteOk(const ISipCallPtr&) override {}
    void NotifyBye(const ISipCallPtr&) override {}
    void NotifyWavStopped(const ISipCallPtr&) override {}
    void NotifyRegistrationOk(const ISipAccountPtr&) override {}
    void NotifyRegistrationBye(const ISipAccountPtr&) override {}
    void NotifyLog(const std::string&) override {}
    void AttachAudio(const ISipCallPtr& call) override { call->SetSpeaker(std::make_shared<TQueueSpeaker>()); }
    void DetachAudio(ISipCall& call) override { call.SetSpeaker(nullptr); }
};

void MediaLoop(benchmark::State& state, int payloadType)
{
    IAudioCodecPtr codec = CreateCodec(payloadType);
    if (!codec) {
        state.SkipWithError("codec not registered (library missing)");
        return;
    }
    auto call = std::make_shared<TCall>(nullptr, std::make_shared<TBenchSink>(), "");
    call->SetCodec(codec);
    call->SetRemoteRtpAddress("0.0.0.0");
    call->SetSilenceThreshold(500);
    call->SetSilenceTimeout(5000);
    call->SetState(TCallState::csEstablished);
    call->SetMediaActive(true);

    // Two seconds of a two-tone signal at a speech-like level, frame after frame.
    std::vector<int16_t> signal(kFrameSamples * 100);
    for (size_t n = 0; n < signal.size(); ++n)
        signal[n] = static_cast<int16_t>(4000 * std::sin(2 * M_PI * 440 * n / 8000.0) +
                                         2000 * std::sin(2 * M_PI * 1250 * n / 8000.0));
    const std::string from = "127.0.0.1";
    int16_t frame[kFrameSamples];
    size_t offset = 0;
    for (auto _ : state) {
        std::memcpy(frame, signal.data() + offset, sizeof frame);
        offset = (offset + kFrameSamples) % signal.size();
        call->SendAudioFrame(frame);
        int length = 0;
        const uint8_t* packet = call->Media().PendingRtpPacket(length);
        call->Media().ReceiveRtp(from, 40000, packet, length);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    // Every frame must have gone all the way to the speaker, or the figure means nothing. The
    // first one carries sequence number 0, which the jitter buffer takes for "not set yet" and
    // drops.
    auto speaker = std::dynamic_pointer_cast<TQueueSpeaker>(call->GetSpeaker());
    if (!speaker || speaker->Played != static_cast<int64_t>(state.iterations()) - 1)
        state.SkipWithError("frames did not reach the speaker");
    call->SetMediaActive(false);
}

void BM_MediaLoop_PCMU(benchmark::State& state) { MediaLoop(state, kPayloadPCMU); }
void BM_MediaLoop_PCMA(benchmark::State& state) { MediaLoop(state, kPayloadPCMA); }
void BM_MediaLoop_GSM(benchmark::State& state) { MediaLoop(state, kPayloadGSM); }
void BM_MediaLoop_Speex(benchmark::State& state) { MediaLoop(state, kPayloadSpeex); }

} // namespace

BENCHMARK(BM_MediaLoop_PCMU);
BENCHMARK(BM_MediaLoop_PCMA);
BENCHMARK(BM_MediaLoop_GSM);
BENCHMARK(BM_MediaLoop_Speex);

namespace {

// The two measures every received frame goes through (part of the figures above).
void BM_MediaLoop_DigitAndSilenceMeasures(benchmark::State& state)
{
    int16_t frame[kFrameSamples];
    for (int n = 0; n < kFrameSamples; ++n)
        frame[n] = static_cast<int16_t>(4000 * std::sin(2 * M_PI * 440 * n / 8000.0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(TDtmfDetector::Detect(frame));
        benchmark::DoNotOptimize(TSilenceDetector::Loudness(frame));
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_MediaLoop_DigitAndSilenceMeasures);
