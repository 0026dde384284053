/*
 * Checks the values an account starts with, the addresses and display name it reports, and how a
 * list of accounts finds, returns and releases its entries. The accounts are built directly and
 * never registered here, so what the tests read comes from the constructor and the setters alone.
 */
#include "sip/Account.h"
#include "sip/SipAccounts.h"
#include "tests/StatePrinters.h"
#include <gtest/gtest.h>

using namespace talvo;

namespace {

// The numeric domain needs no name lookup, and with an empty proxy it doubles as the server
// address.
std::shared_ptr<TAccount> MakeAccount(const std::string& user = "100", const std::string& proxy = "")
{
    return std::make_shared<TAccount>("", "127.0.0.1", user, "secret", proxy);
}

} // namespace

TEST(Account, StartsIdleWithFreshIdentifiers)
{
    auto a = MakeAccount();
    EXPECT_EQ(a->GetState(), TRegistrationState::rsIdle);
    EXPECT_EQ(a->GetExpires(), 3600);
    EXPECT_EQ(a->GetCSeq(), 1);
    EXPECT_EQ(a->GetPort(), 5060);
    EXPECT_EQ(a->GetCallId().size(), 32u);
    EXPECT_EQ(a->GetTag().size(), 9u);
    // RFC 3261 requires this prefix on a branch; its 7 characters and 10 more make the 17 below.
    EXPECT_EQ(a->GetBranch().substr(0, 7), "z9hG4bK");
    EXPECT_EQ(a->GetBranch().size(), 17u);
    EXPECT_EQ(a->GetServerAddress(), "127.0.0.1");
    EXPECT_EQ(a->GetLocalIp(), "127.0.0.1");
    EXPECT_NE(a->GetStateTime(), TDateTime{});
}

TEST(Account, ContactUsesThePublicAddressOnceKnown)
{
    auto a = MakeAccount();
    a->SetLocalIp("192.168.1.20");
    a->SetLocalPort(5075);
    EXPECT_EQ(a->GetContactUri(), "sip:100@192.168.1.20:5075");
    EXPECT_EQ(a->GetContactAddress(), "192.168.1.20");
    // Only the host in the contact changes: port 5075 stays, and the local address is kept beside
    // the public one.
    a->SetPublicAddress("203.0.113.7");
    EXPECT_EQ(a->GetContactUri(), "sip:100@203.0.113.7:5075");
    EXPECT_EQ(a->GetContactAddress(), "203.0.113.7");
    EXPECT_EQ(a->GetLocalIp(), "192.168.1.20");
}

TEST(Account, ServerAddressIsTheProxyWhenSet)
{
    auto a = std::make_shared<TAccount>("", "sip.example.invalid", "100", "pw", "127.0.0.1");
    EXPECT_EQ(a->GetServerAddress(), "127.0.0.1");
    EXPECT_EQ(a->GetDomain(), "sip.example.invalid");
    // A name that does not resolve is kept as it is. The name is malformed so that the
    // resolver refuses it without asking a name server.
    auto b = std::make_shared<TAccount>("", "bad..name", "100", "pw", "");
    EXPECT_EQ(b->GetServerAddress(), "bad..name");
}

TEST(Account, QuotedDisplayName)
{
    auto a = MakeAccount();
    EXPECT_EQ(a->GetQuotedDisplayName(), "");
    a->SetDisplayName("Anne");
    // The trailing space belongs to the result, so it can stand directly before an address;
    // without a name there are no empty quotes either.
    EXPECT_EQ(a->GetQuotedDisplayName(), "\"Anne\" ");
}

TEST(SipAccounts, FindsByCallIdOrByTheStunTransactionCharacters)
{
    TSipAccounts list;
    auto a = MakeAccount(), b = MakeAccount("200");
    list.Add(a);
    list.Add(b);
    const std::string id = b->GetCallId();
    EXPECT_EQ(list.FindByCallId(id), b);
    // Of the 32 characters this takes offsets 15 to 30; the next check starts one later and must
    // miss.
    EXPECT_EQ(list.FindByCallId(id.substr(15, 16)), b);   // characters 16 to 31
    EXPECT_EQ(list.FindByCallId(id.substr(16, 16)), nullptr); // the last 16 are not the key
    EXPECT_EQ(list.FindByCallId(""), nullptr);
    EXPECT_EQ(list.FindByCallId("unknown"), nullptr);
}

TEST(SipAccounts, RemoveAddGetAndClear)
{
    TSipAccounts list;
    auto a = MakeAccount(), b = MakeAccount("200"), stranger = MakeAccount("300");
    list.Add(a);
    list.Add(b);
    // Removing an account that was never added leaves the list as it was.
    list.Remove(stranger);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.GetItem(0), a);
    // An index equal to the count gives null.
    EXPECT_EQ(list.GetItem(2), nullptr);
    list.Remove(a);
    EXPECT_EQ(list.GetItem(0), b);
    // The count is exact because only the local pointer still holds the account.
    EXPECT_EQ(a.use_count(), 1); // the list dropped its reference
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(b.use_count(), 1);
}

TEST(SipAccounts, FindByUserPrefersTheNamedAccount)
{
    TSipAccounts list;
    EXPECT_EQ(list.FindByUser("100", "h"), nullptr);
    auto a = MakeAccount("100"), b = MakeAccount("200");
    list.Add(a);
    list.Add(b);
    // The match is the second account, so falling back to the first would fail here.
    EXPECT_EQ(list.FindByUser("200", "127.0.0.1"), b);
    EXPECT_EQ(list.FindByUser("999", "127.0.0.1"), a); // anything else goes to the first account
    EXPECT_EQ(list.FindByUser("", ""), a);
}
