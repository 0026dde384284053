#pragma once
#include <cstdint>
#include <memory>

namespace talvo {

class ISipCall;

// A local conference: every member hears the others and the local user.
// Frames are 160 samples, mixed in place.
class ISipConference {
public:
    virtual ~ISipConference() = default;
    virtual void MixOutgoing(ISipCall* call, int16_t* frame) = 0;
    virtual void MixIncoming(ISipCall* call, int16_t* frame) = 0;
};

using ISipConferencePtr = std::shared_ptr<ISipConference>;

} // namespace talvo
