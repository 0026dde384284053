/*
 * Measures the energy of one frame at seven telephone key frequencies and names the key whose row
 * and column tones stand out. Detect keeps no state between calls, and a null character means no
 * key.
 */
#include "media/DtmfDetector.h"

namespace talvo {

namespace {

// 2·cos(2π·f/8000) to three decimals: rows 697, 770, 852, 941 Hz, columns 1209, 1336, 1477 Hz.
constexpr double kCoefficients[7] = {1.707, 1.645, 1.567, 1.479, 1.164, 0.996, 0.799};
constexpr int kRows = 4;
constexpr int kBins = 7;
constexpr char kKeys[4][3] = {{'1', '2', '3'}, {'4', '5', '6'}, {'7', '8', '9'}, {'*', '0', '#'}};

constexpr double kMinPower = 0.2;
constexpr double kMarkRatio = 0.1;

} // namespace

char TDtmfDetector::Detect(const int16_t* frame)
{
    // The seven recursions run side by side, sample after sample, so that their dependent
    // steps overlap.
    double s1[kBins] = {};
    double s2[kBins] = {};
    for (int n = 0; n < kFrameSamples; ++n) {
        const double x = frame[n] / 32767.0;
        for (int j = 0; j < kBins; ++j) {
            const double s = x + kCoefficients[j] * s1[j] - s2[j];
            s2[j] = s1[j];
            s1[j] = s;
        }
    }
    double power[kBins];
    // Gives the squared magnitude whatever the tone's phase. A tone of amplitude A on a bin yields
    // about (80·A)² over 160 samples, so 0.2 corresponds to roughly 183 in sample units.
    for (int j = 0; j < kBins; ++j)
        power[j] = s1[j] * s1[j] + s2[j] * s2[j] - kCoefficients[j] * s1[j] * s2[j];

    double strongest = power[0];
    for (int j = 1; j < kBins; ++j)
        if (power[j] > strongest)
            strongest = power[j];
    if (strongest < kMinPower)
        return '\0';

    int marked = 0;
    int row = -1;
    int column = -1;
    for (int j = 0; j < kBins; ++j) {
        if (power[j] > kMarkRatio * strongest) {
            ++marked;
            if (j < kRows)
                row = j;
            else
                column = j - kRows;
        }
    }
    // Two rows also make marked 2, but leave column at -1. Bins 1 and 5 give row 1, column 1: '5'.
    if (marked != 2 || row < 0 || column < 0)
        return '\0';
    return kKeys[row][column];
}

} // namespace talvo
