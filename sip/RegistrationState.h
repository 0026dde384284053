#pragma once
#include <cstdint>

namespace talvo {

// Where an account stands with its registrar. The values are the numbers hosts have always
// been shown and must not change. The engine changes the state under the account's lock.
enum class TRegistrationState : uint8_t {
    rsIdle = 0,              // not registered, nothing asked
    rsStunSent = 1,          // waiting for the STUN answer before the REGISTER
    rsRegisterSent = 2,
    rsRegisterAuthSent = 3,  // the REGISTER went out again with credentials after a challenge
    rsRegistered = 4,
    rsUnregistering = 5,     // the REGISTER that removes the binding is out
    rsUnregisteringAuth = 6, // ... and went out again with credentials after a challenge
};

} // namespace talvo
