#include "media/FrameResampler.h"

#include <algorithm>

#include <speex/speex_resampler.h>

namespace talvo {

TFrameResampler::~TFrameResampler()
{
    if (FState)
        speex_resampler_destroy(FState);
}

int TFrameResampler::Convert(const int16_t* in, int inRate, int16_t* out, int outRate)
{
    if (inRate <= 0 || outRate <= 0 || in == nullptr || out == nullptr)
        return 0;
    const int inCount = inRate / 50;
    const int outCount = outRate / 50;
    if (inRate == outRate) {
        std::copy_n(in, inCount, out);
        return outCount;
    }
    if (!FState || inRate != FInRate || outRate != FOutRate) {
        if (FState)
            speex_resampler_destroy(FState);
        int error = 0;
        // The VoIP quality keeps the filter's delay to a millisecond or two.
        FState = speex_resampler_init(1, spx_uint32_t(inRate), spx_uint32_t(outRate), SPEEX_RESAMPLER_QUALITY_VOIP,
                                      &error);
        FInRate = inRate;
        FOutRate = outRate;
        // A new filter starts from silence: every frame gives a whole frame from the first
        // on, delayed by the filter's length.
        if (!FState)
            return 0;
    }
    spx_uint32_t inLength = spx_uint32_t(inCount);
    spx_uint32_t outLength = spx_uint32_t(outCount);
    if (speex_resampler_process_int(FState, 0, in, &inLength, out, &outLength) != RESAMPLER_ERR_SUCCESS)
        outLength = 0;
    // The rates of the system divide evenly into 20 ms, so a frame gives a whole frame; should
    // one come short, its end repeats the last sample rather than leaving a hole.
    const int16_t last = outLength > 0 ? out[outLength - 1] : 0;
    std::fill(out + outLength, out + outCount, last);
    return outCount;
}

} // namespace talvo
