/*
 * Makes one playback entry per name, in the order the backend gives; a null backend yields none.
 */
#include "client/WaveOutDeviceList.h"

#include "client/WaveOutDevice.h"

namespace talvo {

TWaveOutDeviceList::TWaveOutDeviceList(const IAudioBackendPtr& backend)
{
    if (!backend)
        return;
    for (const std::string& name : backend->GetPlaybackDeviceNames())
        Add(std::make_shared<TWaveOutDevice>(name));
}

} // namespace talvo
