#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/IAudioCodec.h"
#include "media/PayloadType.h"

namespace talvo {

class TSpeexLibrary;

using TCodecFactory = std::function<IAudioCodecPtr()>;

// Codec factories keyed by RTP payload type. The process-wide instance (Instance(), or the
// free functions below) registers the built-in codecs on first use; separate instances
// exist for tests. All operations are thread-safe; factories run outside the lock.
class TCodecRegistry {
public:
    // The process-wide registry, with the built-in codecs registered (thread-safe).
    static TCodecRegistry& Instance();

    // Registers A-law, u-law and GSM, then Speex when speexLibrary is not null, then G.722 and
    // Opus.
    void RegisterBuiltinCodecs(std::shared_ptr<const TSpeexLibrary> speexLibrary);

    // Replaces the factory of payloadType when it is registered, else appends a record.
    void RegisterCodec(TCodecFactory factory, int payloadType);
    bool IsCodecRegistered(int payloadType) const;
    // A new codec from the payload type's factory; nullptr when the type is not registered
    // or the factory throws.
    IAudioCodecPtr CreateCodec(int payloadType) const;
    // kDefaultPayloadPreference without the types that are not registered.
    std::vector<int> DefaultPayloadList() const;
    // The registered types in registration order.
    std::vector<int> RegisteredPayloadTypes() const;

private:
    struct TRecord {
        int PayloadType;
        TCodecFactory Factory;
    };

    const TRecord* Find(int payloadType) const; // FLock held

    mutable std::mutex FLock;
    std::vector<TRecord> FRecords; // guarded by FLock
};

// Codec orders as users write them: names among pcmu, pcma, gsm, speex, g722 and opus (case
// ignored), separated by commas or blanks, first choice first. Returns the payload types in
// that order, or nothing with Error saying which name is unknown or repeated.
std::vector<int> ParseCodecOrder(const std::string& text, std::string& error);
// The names of Types in the same form, comma-separated; unknown types are left out.
std::string CodecOrderText(const std::vector<int>& types);

// The process-wide registry's operations.
void RegisterCodec(TCodecFactory factory, int payloadType);
bool IsCodecRegistered(int payloadType);
IAudioCodecPtr CreateCodec(int payloadType);
std::vector<int> DefaultPayloadList();

} // namespace talvo
