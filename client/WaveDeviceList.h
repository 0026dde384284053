#pragma once
#include "client/IWaveDeviceList.h"

#include <mutex>
#include <vector>

namespace talvo {

// The entries of a device list, filled by the capture or playback list's constructor and
// read-only afterwards (but for the entries' names). An entry handed out stays valid after
// the list is gone, for as long as its holder keeps it. Thread-safe.
class TWaveDeviceList : public IWaveDeviceList {
public:
    IWaveDevicePtr GetItem(int index) override;
    int GetCount() override;

protected:
    TWaveDeviceList() = default;
    void Add(const IWaveDevicePtr& device);

private:
    std::mutex FLock;
    std::vector<IWaveDevicePtr> FDevices;
};

} // namespace talvo
