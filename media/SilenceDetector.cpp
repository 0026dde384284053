#include "media/SilenceDetector.h"
#include <cmath>

namespace talvo {

double TSilenceDetector::Loudness(const int16_t* frame)
{
    // Sums in 64-bit integers: exact, and 160 squares of full-scale samples fit easily.
    int64_t sum = 0;
    int64_t squares = 0;
    for (int n = 0; n < kFrameSamples; ++n) {
        sum += frame[n];
        squares += int64_t{frame[n]} * frame[n];
    }
    // A constant offset is no sound: the variance around the mean is what is heard.
    const double mean = static_cast<double>(sum) / kFrameSamples;
    const double variance = static_cast<double>(squares) / kFrameSamples - mean * mean;
    return variance > 0 ? std::sqrt(variance) : 0.0;
}

bool TSilenceDetector::IsSilent(const int16_t* frame, int threshold)
{
    return threshold > Loudness(frame);
}

} // namespace talvo
