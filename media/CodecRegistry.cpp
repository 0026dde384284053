/*
 * Keeps a mutex-guarded list of codec factories keyed by payload type and builds codecs from it on
 * demand. The process-wide registry fills itself with the built-in codecs on first use, and the
 * free functions at the end forward to it. A lookup goes through Find under the lock, while the
 * factory it yields runs after the lock is released. Two further functions turn codec names into
 * payload types and back through one name table, without touching the registry.
 */
#include "media/CodecRegistry.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "media/CodecG722.h"
#include "media/CodecGSM.h"
#include "media/CodecOpus.h"
#include "media/CodecG711.h"
#include "media/CodecSpeex.h"
#include "media/SpeexLibrary.h"

namespace talvo {

TCodecRegistry& TCodecRegistry::Instance()
{
    // The initializer of a function-local static runs once even when several threads arrive
    // together; the others wait for it. It works on created directly, since calling Instance()
    // from inside it would re-enter the unfinished initialization.
    static TCodecRegistry* const registry = [] {
        // Never destroyed: codecs may still be created by threads that outlive main.
        auto* created = new TCodecRegistry;
        created->RegisterBuiltinCodecs(TSpeexLibrary::Default());
        return created;
    }();
    return *registry;
}

void TCodecRegistry::RegisterBuiltinCodecs(std::shared_ptr<const TSpeexLibrary> speexLibrary)
{
    RegisterCodec([] { return std::make_shared<TCodecPCMA>(); }, TCodecPCMA::kPayloadType);
    RegisterCodec([] { return std::make_shared<TCodecPCMU>(); }, TCodecPCMU::kPayloadType);
    RegisterCodec([] { return std::make_shared<TCodecGSM>(); }, TCodecGSM::kPayloadType);
    if (speexLibrary) {
        // The captured pointer keeps the library object alive for as long as the record holds this
        // factory, even while no Speex codec exists.
        RegisterCodec([speexLibrary] { return std::make_shared<TCodecSpeex>(speexLibrary); },
                      TCodecSpeex::kPayloadType);
    }
    RegisterCodec([] { return std::make_shared<TCodecG722>(); }, TCodecG722::kPayloadType);
    RegisterCodec([] { return std::make_shared<TCodecOpus>(); }, TCodecOpus::kPayloadType);
}

// Cannot take FLock itself, because std::mutex is not recursive and the callers already hold it.
// The result points into FRecords, so it must not be used after unlocking: a later push_back may
// move the records.
const TCodecRegistry::TRecord* TCodecRegistry::Find(int payloadType) const
{
    auto it = std::find_if(FRecords.begin(), FRecords.end(),
                           [payloadType](const TRecord& r) { return r.PayloadType == payloadType; });
    return it == FRecords.end() ? nullptr : &*it;
}

void TCodecRegistry::RegisterCodec(TCodecFactory factory, int payloadType)
{
    std::lock_guard lock(FLock);
    auto it = std::find_if(FRecords.begin(), FRecords.end(),
                           [payloadType](const TRecord& r) { return r.PayloadType == payloadType; });
    if (it != FRecords.end())
        it->Factory = std::move(factory); // keeps its place in the registration order
    else
        FRecords.push_back({payloadType, std::move(factory)});
}

// True says only that a record exists; CreateCodec still gives nullptr for it when its factory is
// empty or throws.
bool TCodecRegistry::IsCodecRegistered(int payloadType) const
{
    std::lock_guard lock(FLock);
    return Find(payloadType) != nullptr;
}

IAudioCodecPtr TCodecRegistry::CreateCodec(int payloadType) const
{
    TCodecFactory factory;
    {
        std::lock_guard lock(FLock);
        const TRecord* record = Find(payloadType);
        if (record == nullptr || !record->Factory)
            return nullptr;
        // Copied so that the factory can run unlocked: it may then use this registry without
        // deadlocking, and a concurrent replacement cannot destroy it in mid-call.
        factory = record->Factory;
    }
    try {
        return factory();
    } catch (const std::exception&) {
        return nullptr; // a codec that cannot be built is treated like an unknown one
    }
}

// The order is that of the preference table, not of registration, and a registered type absent
// from that table is left out.
std::vector<int> TCodecRegistry::DefaultPayloadList() const
{
    std::lock_guard lock(FLock);
    std::vector<int> list;
    for (int type : kDefaultPayloadPreference)
        if (Find(type) != nullptr)
            list.push_back(type);
    return list;
}

std::vector<int> TCodecRegistry::RegisteredPayloadTypes() const
{
    std::lock_guard lock(FLock);
    std::vector<int> types;
    for (const TRecord& record : FRecords)
        types.push_back(record.PayloadType);
    return types;
}

namespace {

struct TCodecName {
    const char* Name;
    int PayloadType;
};

// Names must be lower case, because ParseCodecOrder folds its input before comparing. Its error
// text spells the names out separately, so a new entry has to be added there too.
constexpr TCodecName kCodecNames[] = {{"pcmu", kPayloadPCMU}, {"pcma", kPayloadPCMA}, {"gsm", kPayloadGSM},
                                      {"speex", kPayloadSpeex}, {"g722", kPayloadG722},  {"opus", kPayloadOpus}};

} // namespace

// With "Opus, pcma" the first token ends at the comma (index 4), the blank at index 5 gives an
// empty token that is skipped, and the rest is pcma, so Opus comes first and PCMA second.
std::vector<int> ParseCodecOrder(const std::string& text, std::string& error)
{
    error.clear();
    std::vector<int> types;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find_first_of(", \t", at);
        std::string name = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (name.empty())
            continue;
        // std::tolower is undefined for negative values other than EOF, hence the unsigned char
        // parameter.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        const auto known = std::find_if(std::begin(kCodecNames), std::end(kCodecNames),
                                        [&](const TCodecName& n) { return name == n.Name; });
        if (known == std::end(kCodecNames)) {
            error = "unknown codec " + name + " (the codecs are pcmu, pcma, gsm, speex, g722 and opus)";
            return {};
        }
        if (std::find(types.begin(), types.end(), known->PayloadType) != types.end()) {
            error = "codec " + name + " is listed twice";
            return {};
        }
        types.push_back(known->PayloadType);
    }
    // Text that is empty or holds only separators ends up here, so an empty result always comes
    // with an error.
    if (types.empty())
        error = "no codec given";
    return types;
}

// The comma depends on text being non-empty, so a skipped unknown type leaves no stray separator.
std::string CodecOrderText(const std::vector<int>& types)
{
    std::string text;
    for (const int type : types)
        for (const TCodecName& n : kCodecNames)
            if (n.PayloadType == type)
                text += (text.empty() ? "" : ",") + std::string(n.Name);
    return text;
}

// Instance() has added the built-in codecs before this registration applies, so a factory given
// here for a built-in type replaces the built-in one.
void RegisterCodec(TCodecFactory factory, int payloadType)
{
    TCodecRegistry::Instance().RegisterCodec(std::move(factory), payloadType);
}

bool IsCodecRegistered(int payloadType)
{
    return TCodecRegistry::Instance().IsCodecRegistered(payloadType);
}

IAudioCodecPtr CreateCodec(int payloadType)
{
    return TCodecRegistry::Instance().CreateCodec(payloadType);
}

std::vector<int> DefaultPayloadList()
{
    return TCodecRegistry::Instance().DefaultPayloadList();
}

} // namespace talvo
