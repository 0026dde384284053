#pragma once
#include "client/IWaveDevice.h"

#include <mutex>

namespace talvo {

// A device entry holding the device's name; the capture and playback entries derive from it.
// Thread-safe.
class TWaveDevice : public IWaveDevice {
public:
    std::string GetName() override;
    void SetName(const std::string& value) override;

protected:
    explicit TWaveDevice(const std::string& name) : FName(name) {}

private:
    std::mutex FLock;
    std::string FName;
};

} // namespace talvo
