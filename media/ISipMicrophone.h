#pragma once
#include <memory>

namespace talvo {

class IMediaStream;

// A capture device feeding one call's media stream: every captured 20 ms frame drives the
// stream's send tick. Setting a stream starts the flow, setting none stops it.
class ISipMicrophone {
public:
    virtual ~ISipMicrophone() = default;
    virtual std::shared_ptr<IMediaStream> GetStream() = 0;
    virtual void SetStream(const std::shared_ptr<IMediaStream>& value) = 0;
};

using ISipMicrophonePtr = std::shared_ptr<ISipMicrophone>;

} // namespace talvo
