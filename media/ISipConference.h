#pragma once
#include <cstdint>
#include <memory>

namespace talvo {

class IMediaStream;

// A local conference: every member hears the others and the local user. Each member call's
// media stream hands over its frames, 160 samples, mixed in place.
class ISipConference {
public:
    virtual ~ISipConference() = default;
    virtual void MixOutgoing(IMediaStream& stream, int16_t* frame) = 0;
    virtual void MixIncoming(IMediaStream& stream, int16_t* frame) = 0;
};

using ISipConferencePtr = std::shared_ptr<ISipConference>;

} // namespace talvo
