#include "media/SilenceDetector.h"

namespace talvo {

namespace {

// 2·cos(2π·f/8000) for f from 366.67 Hz to 2600 Hz.
constexpr double kCoefficients[18] = {1.917639, 1.885283, 1.867161, 1.757634, 1.70528,  1.648252,
                                      1.554292, 1.520812, 1.48629,  1.298896, 1.175571, 1.044997,
                                      1.0,      0.8,      0.568031, 0.466891, -0.618034, -0.907981};

} // namespace

double TSilenceDetector::Loudness(const int16_t* frame)
{
    constexpr int kBins = sizeof kCoefficients / sizeof kCoefficients[0];
    // The 18 recursions run side by side, sample after sample: each is a chain of dependent
    // steps, and interleaving them keeps the processor busy instead of waiting on each chain.
    double s1[kBins] = {};
    double s2[kBins] = {};
    for (int n = 0; n < kFrameSamples; ++n) {
        const double x = (static_cast<uint8_t>(frame[n] >> 9) - 128) / 128.0;
        for (int j = 0; j < kBins; ++j) {
            const double s = x + kCoefficients[j] * s1[j] - s2[j];
            s2[j] = s1[j];
            s1[j] = s;
        }
    }
    double loudest = 0.0;
    for (int j = 0; j < kBins; ++j) {
        const double power = s1[j] * s1[j] + s2[j] * s2[j] - kCoefficients[j] * s1[j] * s2[j];
        if (power > loudest)
            loudest = power;
    }
    return loudest;
}

bool TSilenceDetector::IsSilent(const int16_t* frame, int threshold)
{
    return threshold > Loudness(frame);
}

} // namespace talvo
