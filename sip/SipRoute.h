#pragma once
#include "sip/Transport.h"
#include "sip/TransportKind.h"

namespace talvo {

// Where one message goes: by which transport, to which peer, and for a stream on which
// connection (0: any to the peer's address, opened when there is none).
struct TSipRoute {
    TSipTransport Transport = TSipTransport::Udp;
    TTransportPeer Peer;

    // A stream delivers or fails by itself: what goes by it is not repeated.
    bool Reliable() const { return IsStreamTransport(Transport); }
};

} // namespace talvo
