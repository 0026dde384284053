/*
 * Fixed SIP text shared by the code that builds messages, without line ends.
 */
#pragma once

namespace talvo {

inline constexpr const char* kCrLf = "\r\n";
inline constexpr const char* kAllow = "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, INFO, MESSAGE";
inline constexpr const char* kUserAgent = "VorAreraz 2.99";

} // namespace talvo
