#pragma once

namespace talvo {

// An estimate of how a call sounds, as a mean opinion score from 1 (bad) to 4.5, from what
// RTCP tells: the ITU-T G.107 E-model reduced to the terms a phone can know (the codec's own
// impairment, packet loss, delay), as is common for call-quality displays. Calls under
// kPoorMos are the ones to point out to the user.
struct TCallQuality {
    static constexpr double kPoorMos = 3.5;

    // LossPercent: packets lost in the direction measured; OneWayDelayMs: mouth to ear
    // (half the round trip plus the jitter buffer and framing); PayloadType: the call's codec.
    static double EstimateMos(double lossPercent, double oneWayDelayMs, int payloadType);
    // The transmission rating R (0 to 100) the score is made from.
    static double Rating(double lossPercent, double oneWayDelayMs, int payloadType);
};

} // namespace talvo
