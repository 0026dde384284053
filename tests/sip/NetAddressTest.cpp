#include "sip/NetAddress.h"

#include <gtest/gtest.h>

using namespace talvo;

// Every name here is answered without a name server: dotted addresses are parsed, "localhost"
// comes from the hosts file, and names that are not valid host names ("no such host") are
// refused by the resolver before any query is built. No test may send a packet off loopback.

TEST(NetAddress, ResolveHost)
{
    struct TCase {
        const char* Name;
        const char* Expected;
    };
    for (TCase c : {TCase{"", ""}, TCase{"127.0.0.1", "127.0.0.1"}, TCase{"192.0.2.77", "192.0.2.77"},
                    TCase{"localhost", "127.0.0.1"}, TCase{"no such host", ""}, TCase{"bad..name", ""}}) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ResolveHost(c.Name), c.Expected);
    }
}

TEST(NetAddress, ResolveHostOrKeepReturnsUnresolvableNamesUnchanged)
{
    EXPECT_EQ(ResolveHostOrKeep("no such host"), "no such host");
    EXPECT_EQ(ResolveHostOrKeep("bad..name"), "bad..name");
    EXPECT_EQ(ResolveHostOrKeep("localhost"), "127.0.0.1");
    EXPECT_EQ(ResolveHostOrKeep(""), "");
}

TEST(NetAddress, FindLocalAddressStaysOnLoopbackForALocalServer)
{
    EXPECT_EQ(FindLocalAddress("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(FindLocalAddress("127.0.0.5"), "127.0.0.1");
}
