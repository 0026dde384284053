#pragma once
#include "tests/interop/ChildProcess.h"

#include <ifaddrs.h>

#include <optional>
#include <string>
#include <vector>

namespace talvo::test {

// True when the only network interface here is loopback: then rules added to this
// namespace's packet filter touch nothing but the tests' own traffic.
inline bool OnlyLoopback()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool only = true;
    for (const ifaddrs* a = list; a; a = a->ifa_next)
        if (std::string(a->ifa_name) != "lo")
            only = false;
    freeifaddrs(list);
    return only;
}

// Runs a command (an iptables rule) to its end; true when it succeeded within 10 s.
inline bool RunCommand(const std::vector<std::string>& args)
{
    TChildProcess process;
    return process.Start(args) && process.Wait(10000) == std::optional<int>(0);
}

} // namespace talvo::test
