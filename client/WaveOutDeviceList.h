#pragma once
#include "client/WaveDeviceList.h"
#include "media/AudioBackend.h"

namespace talvo {

// The playback devices of an audio backend (by default the process's), one TWaveOutDevice per
// device in device-number order, as they are when the list is created. The default device
// (-1) is not an entry.
class TWaveOutDeviceList : public TWaveDeviceList {
public:
    explicit TWaveOutDeviceList(const IAudioBackendPtr& backend = GetAudioBackend());
};

} // namespace talvo
