// The whole engine over arbitrary datagrams: parsing, the transactions, dialog matching,
// every handler and every answer builder, with state carried from one input to the next (the
// calls and transactions that earlier inputs made). The engine is never activated, so it has
// no socket: whatever it would send goes nowhere, and no address in a datagram can make it
// send anything. Findings are crashes, AddressSanitizer and UndefinedBehaviorSanitizer
// reports; the errors the engine raises on purpose ("not active") are part of its contract.
#include "sip/SipEngine.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace {

talvo::TSipEngine& Engine()
{
    static const auto engine = [] {
        talvo::TSipEngine::TOptions options;
        options.UnregisterWaitMs = 0;
        auto created = std::make_shared<talvo::TSipEngine>(0, options);
        // Requests for alice or anyone reach an account; its server is a loopback address
        // that nothing is ever sent to.
        created->AddAccount("", "127.0.0.1:9", "alice", "secret", "");
        return created;
    }();
    return *engine;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65535)
        return 0;
    // The first byte chooses the sender's port, so that the server and strangers both speak.
    const int port = size > 0 && (data[0] & 1) ? 9 : 5062;
    try {
        Engine().ReceiveDatagram("127.0.0.1", port, data, static_cast<int>(size));
    } catch (const std::exception&) {
        // Raised on purpose by an inactive engine; anything else escapes and is a finding.
    }
    // Calls that nobody answers stay listed, as in a phone whose host never shows them: the
    // list is emptied now and then so that memory stays flat over millions of inputs.
    if (Engine().Calls().size() > 32)
        for (const talvo::ISipCallPtr& call : Engine().Calls())
            Engine().RemoveCall(call);
    return 0;
}
