#pragma once
#include <cstdint>

namespace talvo {

// Where a call stands in its dialog. The values are the numbers hosts have always been shown
// and must not change. A call is created idle; an outgoing one leaves idle with its INVITE, an
// incoming one when the host offers it to the user (ringing). Every ending returns to idle.
// The engine changes the state under the call's lock; anyone may read it at any time.
enum class TCallState : uint8_t {
    csIdle = 0,           // not yet offered, or ended
    csInviteSent = 1,     // our INVITE is out, no answer yet beyond 100
    csInviteAuthSent = 2, // our INVITE (or hold re-INVITE) went out again with credentials
    csRinging = 3,        // the far end rings (outgoing), or the user is being asked (incoming)
    csEstablished = 4,
    csHeld = 7,           // we hold the call: our re-INVITE offered send-only media
    csReferSent = 8,      // our REFER is out, waiting for the far end's NOTIFY
    csReferAuthSent = 9,  // our REFER went out again with credentials after a challenge
};

} // namespace talvo
