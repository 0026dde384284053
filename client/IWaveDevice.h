#pragma once
#include <memory>
#include <string>

namespace talvo {

// One sound device of a device list: its name as the system gives it.
class IWaveDevice {
public:
    virtual ~IWaveDevice() = default;
    virtual std::string GetName() = 0;
    virtual void SetName(const std::string& value) = 0;
};

using IWaveDevicePtr = std::shared_ptr<IWaveDevice>;

} // namespace talvo
