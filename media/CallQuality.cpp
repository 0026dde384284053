#include "media/CallQuality.h"

#include "media/PayloadType.h"

#include <algorithm>

namespace talvo {

namespace {

// A codec's impairment without loss (Ie) and how well it bears random loss (Bpl; higher is
// better): values of the order the ITU-T planning tables give. Our G.711 and GSM leave a lost
// frame silent, which bears loss worst; Speex and Opus conceal it.
struct TImpairment {
    double Ie;
    double Bpl;
};

TImpairment ImpairmentOf(int payloadType)
{
    switch (payloadType) {
    case kPayloadPCMU:
    case kPayloadPCMA:
        return {0, 4.3};
    case kPayloadGSM:
        return {20, 4.3};
    case kPayloadSpeex:
        return {11, 10};
    case kPayloadG722:
        return {0, 4.3};
    case kPayloadOpus:
        return {0, 20};
    default:
        return {0, 4.3};
    }
}

} // namespace

double TCallQuality::Rating(double lossPercent, double oneWayDelayMs, int payloadType)
{
    const TImpairment codec = ImpairmentOf(payloadType);
    const double loss = std::clamp(lossPercent, 0.0, 100.0);
    const double d = std::max(oneWayDelayMs, 0.0);
    // Delay: slight up to about 177 ms, then it grows fast (talkers start to talk over each other).
    const double delayImpairment = 0.024 * d + (d > 177.3 ? 0.11 * (d - 177.3) : 0.0);
    const double lossImpairment = codec.Ie + (95 - codec.Ie) * loss / (loss + codec.Bpl);
    return std::clamp(93.2 - delayImpairment - lossImpairment, 0.0, 100.0);
}

double TCallQuality::EstimateMos(double lossPercent, double oneWayDelayMs, int payloadType)
{
    const double r = Rating(lossPercent, oneWayDelayMs, payloadType);
    if (r <= 0)
        return 1;
    return std::clamp(1 + 0.035 * r + 7e-6 * r * (r - 60) * (100 - r), 1.0, 4.5);
}

} // namespace talvo
