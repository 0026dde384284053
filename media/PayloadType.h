#pragma once

namespace talvo {

// The RTP payload types the system knows: the static types of its 8 kHz codecs and of G.722,
// and the dynamic types it offers under fixed numbers (a peer's offer may use others; the
// codec then sends under the peer's number).
inline constexpr int kPayloadPCMU = 0;
inline constexpr int kPayloadGSM = 3;
inline constexpr int kPayloadPCMA = 8;
inline constexpr int kPayloadG722 = 9;
inline constexpr int kPayloadTelephoneEvent = 101; // key events, negotiated apart from the codecs
inline constexpr int kPayloadSpeex = 110;
inline constexpr int kPayloadOpus = 111;

// The engine's default codec preference, first choice first: u-law, A-law, GSM, Speex. It is
// what our offers list unless the user orders the codecs otherwise.
inline constexpr int kDefaultPayloadPreference[] = {kPayloadPCMU, kPayloadPCMA, kPayloadGSM, kPayloadSpeex};

// The wideband codecs: not in our default offer, but taken when a peer's offer puts one of
// them before every other codec we can use.
inline constexpr int kWidebandPayloads[] = {kPayloadOpus, kPayloadG722};

} // namespace talvo
