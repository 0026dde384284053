#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// The STUN exchange that learns an account's public address over the SIP socket: one
// Binding Request per registration, identified by a key taken from the account's Call-ID, and
// its answer. Pure functions on bytes, safe from any thread.

inline constexpr int kStunPort = 3478;

// The 16 characters of a Call-ID that make an account's STUN transaction id; empty when the
// Call-ID is shorter than 17 characters.
std::string StunKey(const std::string& callId);

// The 28-byte Binding Request whose transaction id is Key (cut or padded with NULs to 16).
std::string BuildStunRequest(const std::string& key);

// What a Binding Response carries for the engine.
struct TStunAnswer {
    std::string Key;           // the transaction id: the key of the account that asked
    std::string MappedAddress; // dotted IPv4 when the first attribute is a mapped address, else empty
};

// The answer in Datagram when it is a Binding Response long enough to hold a mapped IPv4
// address; nullopt for anything else (a SIP message, an error response, a short datagram).
std::optional<TStunAnswer> ParseStunAnswer(std::string_view datagram);

} // namespace talvo
