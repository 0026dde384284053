#pragma once

namespace talvo {

// Audio moves through the system in frames of 20 ms of 8 kHz 16-bit mono PCM: the unit the
// capture and playback threads exchange, every codec encodes and decodes, the conference
// mixes and RTP sends each 20 ms.
inline constexpr int kFrameSamples = 160;
inline constexpr int kFrameBytes = kFrameSamples * 2;

} // namespace talvo
