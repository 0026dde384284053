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
    double x[kFrameSamples];
    for (int n = 0; n < kFrameSamples; ++n)
        x[n] = (frame[n] >> 9) / 128.0;

    double loudest = 0.0;
    for (double c : kCoefficients) {
        double s1 = 0.0;
        double s2 = 0.0;
        for (int n = 0; n < kFrameSamples; ++n) {
            const double s = x[n] + c * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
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
