/*
 * Feeds 16-bit mono audio through one Speex resampler state, held from constructor to destructor.
 * Process works through a piece in rounds, growing the caller's vector by an estimate and cutting
 * it back to what was produced. The state carries filter history, so pieces must arrive in stream
 * order.
 */
#include "media/StreamResampler.h"

#include "base/SipError.h"

#include <speex/speex_resampler.h>

#include <string>

namespace talvo {

// Live audio: the VoIP setting keeps the filter delay short at a quality well above what
// an 8 kHz call carries.
constexpr int kLiveResamplerQuality = SPEEX_RESAMPLER_QUALITY_VOIP;

TStreamResampler::TStreamResampler(int inRate, int outRate)
{
    int err = 0;
    if (inRate <= 0 || outRate <= 0)
        throw ESipError("unsupported sample rate conversion " + std::to_string(inRate) + " Hz to " +
                        std::to_string(outRate) + " Hz");
    FState = speex_resampler_init(1, spx_uint32_t(inRate), spx_uint32_t(outRate), kLiveResamplerQuality, &err);
    if (!FState)
        throw ESipError(std::string("cannot open the rate converter: ") + speex_resampler_strerror(err));
}

TStreamResampler::~TStreamResampler()
{
    speex_resampler_destroy(FState);
}

void TStreamResampler::Process(const int16_t* samples, int count, std::vector<int16_t>& out)
{
    spx_uint32_t rateIn = 0;
    spx_uint32_t rateOut = 0;
    speex_resampler_get_rate(FState, &rateIn, &rateOut);
    while (count > 0) {
        const size_t at = out.size();
        // 160 samples from 8000 to 48000 Hz give 960 + 16 = 976 places; the product is taken in 64
        // bits so that it cannot overflow, and the 16 makes up for the rounded-down division.
        spx_uint32_t outLen = spx_uint32_t(uint64_t(count) * rateOut / rateIn + 16);
        spx_uint32_t inLen = spx_uint32_t(count);
        out.resize(at + outLen);
        if (speex_resampler_process_int(FState, 0, samples, &inLen, out.data() + at, &outLen) != RESAMPLER_ERR_SUCCESS) {
            // On an error the output of earlier rounds stays and the rest of the piece is dropped.
            out.resize(at);
            return;
        }
        out.resize(at + outLen);
        // A round that neither reads nor writes would otherwise repeat forever.
        if (inLen == 0 && outLen == 0)
            return;
        samples += inLen;
        count -= int(inLen);
    }
}

} // namespace talvo
