#pragma once
#include "client/WaveDevice.h"

namespace talvo {

// An entry of the capture device list.
class TWaveInDevice : public TWaveDevice {
public:
    explicit TWaveInDevice(const std::string& name) : TWaveDevice(name) {}
};

} // namespace talvo
