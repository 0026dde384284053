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
#include "media/SrtpSession.h"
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

// With Srtp, the call runs SRTP (AES_CM_128_HMAC_SHA1_80) both ways: the send tick protects
// its packet, and the receive path checks and decrypts the packet a peer session protected
// with the same key. That peer's protection is work of the far end done here too: one
// BM_Srtp_Protect to subtract from the figure.
void MediaLoop(benchmark::State& state, int payloadType, bool srtp = false)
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
    const TSrtpKey key = NewSrtpKey();
    TSrtpSession peer(TSrtpSuite::AesCm128HmacSha1_80, key, key);
    if (srtp)
        call->SetSrtp(std::make_unique<TSrtpSession>(TSrtpSuite::AesCm128HmacSha1_80, key, key));
    alignas(4) uint8_t wire[TMediaStream::kMaxPacketBytes + TSrtpSession::kMaxTrailer];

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
        if (srtp && packet) {
            std::memcpy(wire, packet, static_cast<size_t>(length));
            peer.ProtectRtp(wire, length);
            packet = wire;
        }
        call->Media().ReceiveRtp(from, 40000, packet, length);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    // Every frame must have gone all the way to the speaker, or the figure means nothing (the
    // first one too: sequence number 0 is an ordinary number to the jitter buffer).
    auto speaker = std::dynamic_pointer_cast<TQueueSpeaker>(call->GetSpeaker());
    if (!speaker || speaker->Played != static_cast<int64_t>(state.iterations()))
        state.SkipWithError(("frames did not reach the speaker: " + std::to_string(speaker ? speaker->Played : -1) +
                             " of " + std::to_string(state.iterations()))
                                .c_str());
    call->SetMediaActive(false);
}

// The whole frame of a call that a capture thread drives, sockets included: the call talks
// to itself over 127.0.0.1, so each tick sends its packet with sendto and takes the one it
// sent with the loop's recvmmsg, then hands the frame to the speaker, as a phone's media loop
// does once per frame (without the device's wait).
void BM_MediaLoop_PCMU_DrivenOverLoopback(benchmark::State& state)
{
    auto call = std::make_shared<TCall>(nullptr, std::make_shared<TBenchSink>(), "");
    call->SetCodec(CreateCodec(kPayloadPCMU));
    call->SetRemoteRtpAddress("127.0.0.1");
    call->SetRemoteRtpPort(call->GetLocalRtpPort());
    call->SetState(TCallState::csEstablished);
    call->SetMediaActive(true);
    call->Media().AttachLoop();
    int16_t frame[kFrameSamples];
    for (int n = 0; n < kFrameSamples; ++n)
        frame[n] = static_cast<int16_t>(4000 * std::sin(2 * M_PI * 440 * n / 8000.0));
    for (auto _ : state) {
        int16_t copy[kFrameSamples];
        std::memcpy(copy, frame, sizeof copy);
        call->SendAudioFrame(copy);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    // The first tick has nothing to send yet; every later one must have played what it sent.
    auto speaker = std::dynamic_pointer_cast<TQueueSpeaker>(call->GetSpeaker());
    if (!speaker || speaker->Played + 1 < static_cast<int64_t>(state.iterations()))
        state.SkipWithError(("frames did not reach the speaker: " + std::to_string(speaker ? speaker->Played : -1) +
                             " of " + std::to_string(state.iterations()))
                                .c_str());
    call->Media().DetachLoop();
    call->SetMediaActive(false);
}

void BM_MediaLoop_PCMU(benchmark::State& state) { MediaLoop(state, kPayloadPCMU); }
void BM_MediaLoop_PCMA(benchmark::State& state) { MediaLoop(state, kPayloadPCMA); }
void BM_MediaLoop_GSM(benchmark::State& state) { MediaLoop(state, kPayloadGSM); }
void BM_MediaLoop_Speex(benchmark::State& state) { MediaLoop(state, kPayloadSpeex); }
void BM_MediaLoop_PCMU_Srtp(benchmark::State& state) { MediaLoop(state, kPayloadPCMU, true); }

} // namespace

BENCHMARK(BM_MediaLoop_PCMU);
BENCHMARK(BM_MediaLoop_PCMA);
BENCHMARK(BM_MediaLoop_GSM);
BENCHMARK(BM_MediaLoop_Speex);
BENCHMARK(BM_MediaLoop_PCMU_Srtp);
BENCHMARK(BM_MediaLoop_PCMU_DrivenOverLoopback);

namespace {

// SRTP's cost per 20 ms frame of PCMU: our packet protected as it leaves, and the peer's
// checked and decrypted as it arrives. The peer's packet is protected here too (a fresh one each
// time, as replays are refused): less one BM_Srtp_Protect, the figure is what a call pays.
void BM_Srtp_ProtectAndUnprotectFrame(benchmark::State& state)
{
    const TSrtpKey ours = NewSrtpKey();
    const TSrtpKey theirs = NewSrtpKey();
    TSrtpSession we(TSrtpSuite::AesCm128HmacSha1_80, ours, theirs);
    TSrtpSession peer(TSrtpSuite::AesCm128HmacSha1_80, theirs, ours);
    alignas(4) uint8_t sent[12 + 160 + TSrtpSession::kMaxTrailer] = {0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    alignas(4) uint8_t received[sizeof sent] = {0x80, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7, 8};
    uint16_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        sent[2] = received[2] = uint8_t(sequence >> 8);
        sent[3] = received[3] = uint8_t(sequence);
        int sentLength = 12 + 160;
        we.ProtectRtp(sent, sentLength);
        int receivedLength = 12 + 160;
        peer.ProtectRtp(received, receivedLength);
        if (!we.UnprotectRtp(received, receivedLength))
            state.SkipWithError("peer packet refused");
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// One protection alone (what the loop figure with SRTP holds on the peer's behalf).
void BM_Srtp_Protect(benchmark::State& state)
{
    TSrtpSession we(TSrtpSuite::AesCm128HmacSha1_80, NewSrtpKey(), NewSrtpKey());
    alignas(4) uint8_t packet[12 + 160 + TSrtpSession::kMaxTrailer] = {0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    uint16_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        packet[2] = uint8_t(sequence >> 8);
        packet[3] = uint8_t(sequence);
        int length = 12 + 160;
        we.ProtectRtp(packet, length);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_Srtp_ProtectAndUnprotectFrame);
BENCHMARK(BM_Srtp_Protect);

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
