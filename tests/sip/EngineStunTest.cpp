/*
 * Plays the STUN server against the engine and checks how a registration depends on the answer.
 * The fixture starts one registration and keeps the key its answer must carry. Its tests then
 * deliver crafted answers or move the clock, and look at the account's state, its contact address
 * and what reaches the scripted peer. The last test binds the STUN port itself and compares the
 * request's bytes.
 */
#include "ScriptedPeer.h"
#include "tests/StatePrinters.h"
#include "sip/Stun.h"

#include <arpa/inet.h>
#include <atomic>

using namespace talvo;
using namespace talvo::test;
using namespace std::chrono_literals;
using enum TRegistrationState;

namespace {

// A Binding Response for Key whose first attribute has Type and carries Address.
std::string StunAnswer(const std::string& key, uint16_t type = 0x0001, const std::string& address = "127.1.2.3",
                       uint16_t messageType = 0x0101)
{
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    std::string answer;
    answer += static_cast<char>(messageType >> 8);
    answer += static_cast<char>(messageType & 0xff);
    // The size is given because a plain literal would end at its zero byte. 0x000c is the 12 bytes
    // of the attribute, 4 of type and length and 8 of value; with the 20-byte header the answer
    // has 32.
    answer += std::string("\x00\x0c", 2);
    answer += key;
    answer += static_cast<char>(type >> 8);
    answer += static_cast<char>(type & 0xff);
    answer += std::string("\x00\x08\x00\x01\x13\x88", 6); // length, reserved, family, port 5000
    answer += std::string(reinterpret_cast<const char*>(&a.s_addr), 4);
    return answer;
}

class EngineStun : public TEngineFixture {
protected:
    void SetUp() override
    {
        // Set before the base SetUp. Only FOffset moves this clock, so the wait for an answer
        // cannot run out on a slow machine.
        FOptions.Clock = [this] { return FTestStart + FOffset.load(); };
        TEngineFixture::SetUp();
        FStunAccount = FEngine->AddAccount("127.0.0.1", "127.0.0.1:" + std::to_string(FPeer.Port()), "stun", "pw", "");
        FEngine->Register(FStunAccount);
        ASSERT_EQ(FStunAccount->GetState(), rsStunSent);
        FKey = StunKey(FStunAccount->GetCallId());
    }

    ISipAccountPtr FStunAccount;
    std::string FKey;
    // Moved by the test, read by the engine's timer thread too.
    std::atomic<std::chrono::seconds> FOffset{std::chrono::seconds(0)};
};

TEST_F(EngineStun, RegisterWaitsForTheAnswerAndUsesTheMappedAddress)
{
    EXPECT_TRUE(FPeer.Drain().empty()); // no REGISTER before the answer
    EXPECT_EQ(FStunAccount->GetStunAddress(), "127.0.0.1");
    Deliver(StunAnswer(FKey));
    const std::string request = FPeer.ReceiveSip();
    EXPECT_EQ(FirstLine(request), "REGISTER sip:127.0.0.1 SIP/2.0");
    // Only the address comes from the answer: the port is the engine's own, not the 5000 in
    // StunAnswer.
    EXPECT_NE(request.find("<sip:stun@127.1.2.3:" + std::to_string(EnginePort()) + ">"), std::string::npos);
    EXPECT_EQ(FStunAccount->GetContactAddress(), "127.1.2.3");
    EXPECT_EQ(FStunAccount->GetState(), rsRegisterSent);

    // Another address than before, so that taking it would show in the contact.
    Deliver(StunAnswer(FKey, 0x0001, "127.4.5.6")); // late answer: ignored
    EXPECT_TRUE(FPeer.Drain().empty());
    EXPECT_EQ(FStunAccount->GetContactAddress(), "127.1.2.3");
}

TEST_F(EngineStun, AnswersThatAreNotUsableLeaveTheAccountWaiting)
{
    struct TCase {
        const char* Name;
        std::string Answer;
    };
    const std::string good = StunAnswer(FKey);
    // One account goes through all the cases, so each must leave it waiting for the next. Of the
    // 32 bytes, 31 cut off the end of the address and 20 leave no attribute. The cases with 0x0111
    // and 0x0001 as message type keep the right key.
    for (const TCase& c : {TCase{"short", good.substr(0, 31)}, TCase{"header only", good.substr(0, 20)},
                           TCase{"error response", StunAnswer(FKey, 0x0001, "127.1.2.3", 0x0111)},
                           TCase{"other key", StunAnswer("FFFFFFFFFFFFFFFF")},
                           TCase{"request type", StunAnswer(FKey, 0x0001, "127.1.2.3", 0x0001)}}) {
        SCOPED_TRACE(c.Name);
        Deliver(c.Answer);
        EXPECT_TRUE(FPeer.Drain().empty());
        EXPECT_EQ(FStunAccount->GetState(), rsStunSent);
        EXPECT_EQ(FStunAccount->GetContactAddress(), FStunAccount->GetLocalIp());
    }
}

TEST_F(EngineStun, AnswerWithoutMappedAddressRegistersWithTheLocalAddress)
{
    // The key is right but the attribute is not 0x0001: the wait ends all the same, with no
    // address learnt.
    Deliver(StunAnswer(FKey, 0x0004));
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "REGISTER sip:127.0.0.1 SIP/2.0");
    EXPECT_EQ(FStunAccount->GetState(), rsRegisterSent);
    EXPECT_EQ(FStunAccount->GetContactAddress(), FStunAccount->GetLocalIp());
}

TEST_F(EngineStun, WithoutAnswerTheRegistrationGoesAheadAfterThreeSeconds)
{
    // Pins the limit from both sides: still waiting at 2 s, registering at 3 s.
    FOffset = 2s;
    FEngine->CheckTimers();
    EXPECT_EQ(FStunAccount->GetState(), rsStunSent);
    FOffset = 3s;
    FEngine->CheckTimers();
    EXPECT_EQ(FStunAccount->GetState(), rsRegisterSent);
    EXPECT_EQ(FirstLine(FPeer.ReceiveSip()), "REGISTER sip:127.0.0.1 SIP/2.0");
}

// The request on the wire: only this test listens on the STUN port.
TEST(EngineStunWire, BindingRequestGoesToPort3478WithTheAccountsKey)
{
    // Bound before the engine registers, or the request could arrive with nobody listening.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(kStunPort);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        GTEST_SKIP() << "port 3478 is in use";
    }
    TSipEngine engine(0);
    engine.SetActive(true);
    const ISipAccountPtr account = engine.AddAccount("127.0.0.1", "127.0.0.1:5999", "stun", "pw", "");
    engine.Register(account);
    // A Binding Request whose transaction id is the 16 characters before the last of the
    // account's Call-ID, asking for no change of address or port.
    ASSERT_TRUE(IsCallIdForm(account->GetCallId())) << account->GetCallId();
    // 28 bytes: type and length (8), the 16 of the key, then an 8-byte attribute.
    const std::string expected = std::string("\x00\x01\x00\x08", 4) + account->GetCallId().substr(15, 16) +
                                 std::string("\x00\x03\x00\x04\x00\x00\x00\x00", 8);
    std::string received;
    pollfd p{s, POLLIN, 0};
    // Other test processes may be registering with STUN at the same time: look for ours.
    for (int i = 0; i < 20 && received != expected && poll(&p, 1, kPatienceMs) > 0; ++i) {
        char buffer[512];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        // A failed recv gives -1, which as size_t would be a huge length; it counts as 0.
        received.assign(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    close(s);
    EXPECT_EQ(received, expected);
    engine.SetActive(false);
}

} // namespace
