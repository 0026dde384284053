#pragma once
#include "client/IWaveDevice.h"

#include <memory>

namespace talvo {

// A snapshot of the capture or playback devices, taken when the list is created. The
// position of a device in the list is the device number calls and audio threads open.
class IWaveDeviceList {
public:
    virtual ~IWaveDeviceList() = default;
    // The device with number Index; raises ESipError for an index outside 0 to GetCount() - 1.
    virtual IWaveDevicePtr GetItem(int index) = 0;
    virtual int GetCount() = 0;
};

using IWaveDeviceListPtr = std::shared_ptr<IWaveDeviceList>;

} // namespace talvo
