#pragma once
#include "client/WaveDeviceList.h"
#include "media/AudioBackend.h"

namespace talvo {

// The capture devices of an audio backend (by default the process's), one TWaveInDevice per
// device in device-number order, as they are when the list is created. The default device
// (-1) is not an entry.
class TWaveInDeviceList : public TWaveDeviceList {
public:
    explicit TWaveInDeviceList(const IAudioBackendPtr& backend = GetAudioBackend());
};

} // namespace talvo
