/*
 * Synthesises text with espeak-ng and packs it as 8 kHz 16-bit PCM. Output is synchronous, so
 * espeak_Synth calls the callback before it returns, and the collector on the caller's stack is
 * then complete. The lock covers initialisation, voice choice and synthesis together, because the
 * chosen voice is state of the whole library. Resampling and packing work on local data after the
 * lock is released.
 */
#include "sound/Speech.h"

#include "sound/PcmConverter.h"

#include <espeak-ng/speak_lib.h>

#include <mutex>

namespace talvo {

namespace {

std::mutex& SpeechLock() {
    static std::mutex lock;
    return lock;
}

struct TCollector {
    std::vector<int16_t> FSamples;
};

int CollectSamples(short* wav, int count, espeak_EVENT* events) {
    // user_data is the collector pointer given to espeak_Synth; the library marks the end of
    // synthesis with a null wav, which adds nothing.
    auto* collector = events ? static_cast<TCollector*>(events->user_data) : nullptr;
    if (collector && wav && count > 0)
        collector->FSamples.insert(collector->FSamples.end(), wav, wav + count);
    return 0; // go on
}

// Called with SpeechLock held. Returns espeak-ng's output rate, or 0 when it is unusable
// (for instance without its data files: DONT_EXIT keeps it from ending the process then).
int EnsureInitialised() {
    // -1 means not tried yet; a failure is stored as 0, so later calls don't try again.
    static int rate = -1;
    if (rate < 0) {
        rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
        if (rate <= 0)
            rate = 0;
        else
            espeak_SetSynthCallback(CollectSamples);
    }
    return rate;
}

int CountVoices(const espeak_VOICE** voices) {
    int n = 0;
    // The library ends its list with a null pointer.
    while (voices && voices[n])
        ++n;
    return n;
}

} // namespace

int SpeechVoiceCount() {
    std::lock_guard guard(SpeechLock());
    if (EnsureInitialised() == 0)
        return 0;
    return CountVoices(espeak_ListVoices(nullptr));
}

std::vector<uint8_t> SpeakToPcm(const std::string& text, int voice) {
    TCollector collector;
    int rate = 0;
    {
        std::lock_guard guard(SpeechLock());
        rate = EnsureInitialised();
        if (rate == 0)
            return {};
        const espeak_VOICE** voices = espeak_ListVoices(nullptr);
        if (voice < 0 || voice >= CountVoices(voices))
            return {};
        // The identifier (the voice file's path) names a voice without ambiguity.
        if (espeak_SetVoiceByName(voices[voice]->identifier) != EE_OK)
            return {};
        espeak_SetParameter(espeakRATE, espeakRATE_NORMAL, 0);
        // The size counts the terminating zero, and an end position of 0 means no limit.
        espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr,
                     &collector);
    }
    if (collector.FSamples.empty())
        return {};
    const std::vector<int16_t> pcm = ResamplePcm16(collector.FSamples, rate, 8000);
    std::vector<uint8_t> out(pcm.size() * 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        // Low byte first: -2 is 0xFFFE and is stored as FE FF.
        out[2 * i] = uint8_t(uint16_t(pcm[i]));
        out[2 * i + 1] = uint8_t(uint16_t(pcm[i]) >> 8);
    }
    return out;
}

} // namespace talvo
