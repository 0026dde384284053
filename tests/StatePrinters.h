/*
 * Turns enum states into readable text for failed comparisons. GoogleTest finds each overload by
 * argument-dependent lookup, so an overload has to stay in the namespace of its enum.
 */
#pragma once
// Call and registration states in test failure messages by name and number, instead of the
// raw byte GoogleTest shows for an enum class.
#include "sip/CallState.h"
#include "sip/RegistrationState.h"

#include <ostream>

namespace talvo {

inline void PrintTo(TCallState state, std::ostream* os)
{
    // Kept for a value without a case, whose number is still printed.
    const char* name = "?";
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a state added later.
    switch (state) {
    case TCallState::csIdle: name = "csIdle"; break;
    case TCallState::csInviteSent: name = "csInviteSent"; break;
    case TCallState::csInviteAuthSent: name = "csInviteAuthSent"; break;
    case TCallState::csRinging: name = "csRinging"; break;
    case TCallState::csEstablished: name = "csEstablished"; break;
    case TCallState::csHeld: name = "csHeld"; break;
    case TCallState::csReferSent: name = "csReferSent"; break;
    case TCallState::csReferAuthSent: name = "csReferAuthSent"; break;
    }
    *os << name << " (" << static_cast<int>(state) << ")";
}

inline void PrintTo(TRegistrationState state, std::ostream* os)
{
    // As above, an unlisted value such as 99 prints as "? (99)".
    const char* name = "?";
    switch (state) {
    case TRegistrationState::rsIdle: name = "rsIdle"; break;
    case TRegistrationState::rsStunSent: name = "rsStunSent"; break;
    case TRegistrationState::rsRegisterSent: name = "rsRegisterSent"; break;
    case TRegistrationState::rsRegisterAuthSent: name = "rsRegisterAuthSent"; break;
    case TRegistrationState::rsRegistered: name = "rsRegistered"; break;
    case TRegistrationState::rsUnregistering: name = "rsUnregistering"; break;
    case TRegistrationState::rsUnregisteringAuth: name = "rsUnregisteringAuth"; break;
    }
    *os << name << " (" << static_cast<int>(state) << ")";
}

} // namespace talvo
