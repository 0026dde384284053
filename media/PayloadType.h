#pragma once

namespace talvo {

// The RTP payload types the system knows: the static types of its three 8 kHz codecs, and
// the two dynamic types it always uses under the same numbers.
inline constexpr int kPayloadPCMU = 0;
inline constexpr int kPayloadGSM = 3;
inline constexpr int kPayloadPCMA = 8;
inline constexpr int kPayloadTelephoneEvent = 101; // key events, negotiated apart from the codecs
inline constexpr int kPayloadSpeex = 110;

// The engine's default codec preference, first choice first: u-law, A-law, GSM, Speex.
inline constexpr int kDefaultPayloadPreference[] = {kPayloadPCMU, kPayloadPCMA, kPayloadGSM, kPayloadSpeex};

} // namespace talvo
