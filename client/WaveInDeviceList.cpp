/*
 * Fills the capture list from the backend's device names, leaving it empty for a null backend.
 */
#include "client/WaveInDeviceList.h"

#include "client/WaveInDevice.h"

namespace talvo {

TWaveInDeviceList::TWaveInDeviceList(const IAudioBackendPtr& backend)
{
    if (!backend)
        return;
    for (const std::string& name : backend->GetCaptureDeviceNames())
        Add(std::make_shared<TWaveInDevice>(name));
}

} // namespace talvo
