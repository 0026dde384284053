#pragma once
#include "media/IAudioBackend.h"

#include <functional>
#include <string>

namespace talvo {

// The call audio format: 20 ms frames of 8 kHz mono 16-bit PCM.
constexpr int kAudioSampleRate = 8000;
constexpr int kAudioFrameSamples = 160;
constexpr int kAudioFrameBytes = kAudioFrameSamples * 2;

// Why a device could not be opened. Backends raise ESipError with one of these texts where
// one fits, otherwise with their own description.
inline constexpr const char* kAudioErrorBadDevice = "Specified device identifier is out of range.";
inline constexpr const char* kAudioErrorAllocated = "Specified resource is already allocated.";
inline constexpr const char* kAudioErrorNoDriver = "No device driver is present.";
inline constexpr const char* kAudioErrorNoMemory = "Unable to allocate or lock memory.";
inline constexpr const char* kAudioErrorBadFormat = "Attempted to open with an unsupported waveform-audio format.";

// The process-wide backend that microphones, speakers, the ring player and the device lists
// use. Until one is set, the first call chooses (ChooseAudioBackend). Setting nullptr makes
// the next call choose again. Streams already open keep working with the backend that
// opened them.
IAudioBackendPtr GetAudioBackend();
// The sound server when one answers; else PortAudio when it finds at least one device; else
// a memory backend without devices, whose default devices capture silence and discard what
// they play (IsSilentAudioBackend tells it).
IAudioBackendPtr ChooseAudioBackend();
bool IsSilentAudioBackend(const IAudioBackendPtr& backend);
void SetAudioBackend(const IAudioBackendPtr& backend);

// Audio threads have nobody to raise an error to (a device that cannot be opened ends a
// capture thread quietly), so they report it here. The default handler writes a line to
// stderr; a handler set here replaces it (nullptr restores the default). The handler may
// be called from any thread, one message at a time.
using TAudioLogHandler = std::function<void(const std::string& message)>;
void SetAudioLogHandler(TAudioLogHandler handler);
void LogAudio(const std::string& message);
// True when TALVO_AUDIO_STATS is set in the environment: streams and audio threads then tell
// LogAudio their figures (underruns, drops, the most queued) as they close.
bool AudioStatsWanted();

// The priority every audio thread asks for as it starts (capture, playback, ring, RTP receive):
// raised as far as the process is allowed to, except with a backend that does not play in real
// time (IAudioBackend::PlaysInRealTime: memory, files), whose threads keep the process's own.
void RaiseAudioThreadPriority();

} // namespace talvo
