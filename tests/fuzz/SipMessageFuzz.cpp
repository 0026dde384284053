// The message parser over arbitrary bytes. It never fails by design, so the only findings are
// crashes, reads outside the datagram (AddressSanitizer) and values that outgrow their caps.
#include "sip/SipMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The engine reads datagrams of up to 64 KiB; longer inputs teach nothing new.
    if (size > 65535)
        return 0;
    const talvo::TSipMessage message(std::string_view(reinterpret_cast<const char*>(data), size));

    // Every value read whole from one line is capped: none may outgrow the datagram.
    for (const std::string* value : {&message.FCallId, &message.FFrom, &message.FTo, &message.FContactUri,
                                     &message.FViaHost, &message.FRequestUri, &message.FMediaAddress,
                                     &message.FReferToUri, &message.FSdpDirection, &message.FBody})
        if (value->size() > size)
            std::abort();
    if (message.FText.size() != size)
        std::abort();
    // The payload mappings are read back through every accessor the engine uses: only dynamic
    // types have one, and a name short enough to be kept whole equals itself.
    using TEncoding = talvo::TSipMessage::TRtpEncoding;
    for (int type = 0; type < 128; ++type) {
        const std::string encoding = message.RtpMapOf(type);
        if (encoding.size() > size || (!encoding.empty() && type < 96))
            std::abort();
        if (!encoding.empty() && encoding.size() < TEncoding::KRoom && !message.RtpMapIs(type, encoding))
            std::abort();
    }
    for (const talvo::TSipMessage::TRtpMap& map : message.FRtpMaps)
        if (map.Type < 96 || map.Type > 127)
            std::abort();
    for (int i = 0; i < message.PayloadCount(); ++i)
        (void)message.Payload(i);
    for (int i = 0; i < message.RecordRouteCount(); ++i)
        if (message.RecordRoute(i).size() > size)
            std::abort();
    return 0;
}
