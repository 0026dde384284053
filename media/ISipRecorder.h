#pragma once
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace talvo {

// Records both directions of a call (frames of 160 samples) and saves them as a GSM WAV file.
class ISipRecorder {
public:
    virtual ~ISipRecorder() = default;
    virtual void AddOutgoing(const int16_t* frame) = 0;
    virtual void AddIncoming(const int16_t* frame) = 0;
    virtual void Clear() = 0;
    virtual void SaveToStream(std::ostream& stream) = 0;
    virtual void SaveToFile(const std::string& fileName) = 0;
};

using ISipRecorderPtr = std::shared_ptr<ISipRecorder>;

} // namespace talvo
