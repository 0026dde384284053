#pragma once
#include "client/WaveDevice.h"

namespace talvo {

// An entry of the playback device list.
class TWaveOutDevice : public TWaveDevice {
public:
    explicit TWaveOutDevice(const std::string& name) : TWaveDevice(name) {}
};

} // namespace talvo
