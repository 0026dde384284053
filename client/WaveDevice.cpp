/*
 * Reads and writes the device name under one lock, handing out a copy.
 */
#include "client/WaveDevice.h"

namespace talvo {

std::string TWaveDevice::GetName()
{
    std::lock_guard<std::mutex> guard(FLock);
    return FName;
}

void TWaveDevice::SetName(const std::string& value)
{
    std::lock_guard<std::mutex> guard(FLock);
    FName = value;
}

} // namespace talvo
