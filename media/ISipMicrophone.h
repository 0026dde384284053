#pragma once
#include <memory>

namespace talvo {

class ISipCall;

// A capture device feeding one call: every captured 20 ms frame drives the call's send tick.
// Setting a call starts the flow, setting none stops it.
class ISipMicrophone {
public:
    virtual ~ISipMicrophone() = default;
    virtual std::shared_ptr<ISipCall> GetCall() = 0;
    virtual void SetCall(const std::shared_ptr<ISipCall>& value) = 0;
};

using ISipMicrophonePtr = std::shared_ptr<ISipMicrophone>;

} // namespace talvo
