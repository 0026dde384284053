/*
 * Keeps the entries under one lock; Add appends, so an index follows the order of adding.
 */
#include "client/WaveDeviceList.h"

#include "base/SipError.h"

#include <string>

namespace talvo {

IWaveDevicePtr TWaveDeviceList::GetItem(int index)
{
    std::lock_guard<std::mutex> guard(FLock);
    // The sign is tested before the cast, which would turn -1 into a huge number.
    if (index < 0 || size_t(index) >= FDevices.size())
        throw ESipError("List index out of bounds (" + std::to_string(index) + ")");
    return FDevices[size_t(index)];
}

int TWaveDeviceList::GetCount()
{
    std::lock_guard<std::mutex> guard(FLock);
    return int(FDevices.size());
}

void TWaveDeviceList::Add(const IWaveDevicePtr& device)
{
    std::lock_guard<std::mutex> guard(FLock);
    FDevices.push_back(device);
}

} // namespace talvo
