#include "media/EchoCanceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <atomic>
#include <cstring>

namespace talvo {

namespace {

std::atomic<bool> gEchoCancellationEnabled{false};

// What the canceller is told of the echo's delay before it has measured it: the speaker's
// queue and device buffers hold about two frames.
constexpr int kAssumedDelayMs = 40;

} // namespace

void SetEchoCancellationEnabled(bool enabled)
{
    gEchoCancellationEnabled = enabled;
}

bool GetEchoCancellationEnabled()
{
    return gEchoCancellationEnabled;
}

TEchoCanceller::TEchoCanceller() = default;

TEchoCanceller::~TEchoCanceller() = default;

bool TEchoCanceller::Prepare(int rate)
{
    if (FProcessing && FRate == rate)
        return true;
    FProcessing.reset();
    FRate = 0;
    if (!SupportsRate(rate))
        return false;
    // The delay between what the speaker is given and where it reaches the microphone is not
    // known (queues, the sound server, the room) and drifts: the canceller measures it, and
    // its longer filter covers the rooms and devices of a desktop.
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<webrtc::AudioProcessing> processing(webrtc::AudioProcessing::Create(config));
    if (!processing)
        return false;
    webrtc::ProcessingConfig streams = {{
        webrtc::StreamConfig(rate, 1), webrtc::StreamConfig(rate, 1),
        webrtc::StreamConfig(rate, 1), webrtc::StreamConfig(rate, 1),
    }};
    if (processing->Initialize(streams) != webrtc::AudioProcessing::kNoError)
        return false;
    // The gentlest settings that still take the echo 35 dB and more down once the filter has
    // converged: stronger suppression and noise reduction (and the high-pass filter, which the
    // devices and codecs make needless) also take away from the near end's speech when both talk
    // at once, which is what a listener notices first.
    processing->echo_cancellation()->enable_drift_compensation(false);
    processing->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
    processing->echo_cancellation()->Enable(true);
    processing->noise_suppression()->set_level(webrtc::NoiseSuppression::kLow);
    processing->noise_suppression()->Enable(true);
    if (!FFarFrame) {
        FFarFrame = std::make_unique<webrtc::AudioFrame>();
        FNearFrame = std::make_unique<webrtc::AudioFrame>();
    }
    FProcessing = std::move(processing);
    FRate = rate;
    return true;
}

void TEchoCanceller::AnalyzeFarEnd(const int16_t* frame, int samples, int rate)
{
    if (!frame || samples != rate / 50 || !GetEchoCancellationEnabled())
        return;
    TLockGuard<TMutex> guard(FLock);
    if (!FProcessing || rate != FRate)
        return;
    const int half = samples / 2;
    for (int at = 0; at < samples; at += half) {
        FFarFrame->UpdateFrame(0, 0, frame + at, size_t(half), rate, webrtc::AudioFrame::kNormalSpeech,
                               webrtc::AudioFrame::kVadUnknown, 1);
        FProcessing->ProcessReverseStream(FFarFrame.get());
    }
}

void TEchoCanceller::ProcessNearEnd(int16_t* frame, int samples, int rate)
{
    if (!frame || samples != rate / 50)
        return;
    TLockGuard<TMutex> guard(FLock);
    if (!GetEchoCancellationEnabled()) {
        // Turned off: what was learnt is of no use when it is turned on again later.
        FProcessing.reset();
        FRate = 0;
        return;
    }
    if (!Prepare(rate))
        return;
    const int half = samples / 2;
    for (int at = 0; at < samples; at += half) {
        FNearFrame->UpdateFrame(0, 0, frame + at, size_t(half), rate, webrtc::AudioFrame::kNormalSpeech,
                                webrtc::AudioFrame::kVadUnknown, 1);
        FProcessing->set_stream_delay_ms(kAssumedDelayMs);
        if (FProcessing->ProcessStream(FNearFrame.get()) == webrtc::AudioProcessing::kNoError)
            std::memcpy(frame + at, FNearFrame->data_, sizeof(int16_t) * size_t(half));
    }
}

void TEchoCanceller::Reset()
{
    TLockGuard<TMutex> guard(FLock);
    FProcessing.reset();
    FRate = 0;
}

} // namespace talvo
