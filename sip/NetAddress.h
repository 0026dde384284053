#pragma once
#include <string>

namespace talvo {

// Local IPv4 address of the interface that reaches RemoteAddress (dotted text), found by
// connecting a throw-away UDP socket (which sends nothing). A loopback RemoteAddress gets the
// loopback source address; otherwise falls back to GetHostAddress when that gives nothing or
// only loopback.
std::string FindLocalAddress(const std::string& remoteAddress);
// First address of this machine's host name that is not "127.0.0.1" (the last one when all are).
std::string GetHostAddress();
// First IPv4 address of Name as dotted text; empty when it cannot be resolved.
std::string ResolveHost(const std::string& name);
// As ResolveHost, but returns Name itself when it cannot be resolved.
std::string ResolveHostOrKeep(const std::string& name);

// True for a literal unicast IPv4 address: not a name (nothing is resolved on a peer's word),
// not broadcast, multicast or unspecified.
bool IsUnicastIPv4(const std::string& host);

} // namespace talvo
