#include "sip/Call.h"
#include "media/SipConference.h"
#include "sip/Account.h"
#include <array>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <vector>

using namespace talvo;

// Counts the allocations of the current thread while asked to, so that the mixing path can
// be checked to allocate nothing once the conference is set up.
namespace {
thread_local bool tCountAllocations = false;
thread_local long tAllocations = 0;
} // namespace

void* operator new(std::size_t size)
{
    if (tCountAllocations)
        ++tAllocations;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Not inlined, so that the compiler does not pair a new-expression with the free() inside.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using TFrame = std::array<int16_t, 160>;

TFrame Constant(int value)
{
    TFrame f;
    f.fill(int16_t(value));
    return f;
}

// Sample i is Start + Step * i.
TFrame Ramp(int start, int step)
{
    TFrame f;
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = int16_t(start + step * int(i));
    return f;
}

// The value of a frame whose samples are all alike; a mixed frame that is not uniform fails.
int Level(const TFrame& f)
{
    for (int16_t s : f)
        EXPECT_EQ(s, f[0]) << "the frame's samples differ";
    return f[0];
}

class ConferenceTest : public ::testing::Test {
protected:
    static std::shared_ptr<TCall> NewCall(const std::string& callId)
    {
        return std::make_shared<TCall>(std::make_shared<TAccount>("", "127.0.0.1", "100", "pw", ""), nullptr,
                                       callId);
    }

    // What the call plays once the conference has mixed Frame, received from its peer.
    TFrame Incoming(const std::shared_ptr<TCall>& call, TFrame frame)
    {
        Conference.MixIncoming(call->Media(), frame.data());
        return frame;
    }
    // What the call's peer hears once the conference has mixed Frame, from the microphone.
    TFrame Outgoing(const std::shared_ptr<TCall>& call, TFrame frame)
    {
        Conference.MixOutgoing(call->Media(), frame.data());
        return frame;
    }
    int Incoming(const std::shared_ptr<TCall>& call, int value) { return Level(Incoming(call, Constant(value))); }
    int Outgoing(const std::shared_ptr<TCall>& call, int value) { return Level(Outgoing(call, Constant(value))); }

    TSipConference Conference;
    // Call-IDs short enough to be returned without allocating (real ones are 32 digits),
    // while pair names built from them would not be.
    std::shared_ptr<TCall> X = NewCall("conference-X");
    std::shared_ptr<TCall> Y = NewCall("conference-Y");
    std::shared_ptr<TCall> Z = NewCall("conference-Z");
};

TEST_F(ConferenceTest, AloneCallKeepsBothDirections)
{
    const TFrame ramp = Ramp(-80, 3);
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(Incoming(X, ramp), ramp);
        EXPECT_EQ(Outgoing(X, ramp), ramp);
    }
    X->SetMicrophoneEnabled(false);
    EXPECT_EQ(Outgoing(X, ramp), ramp);
}

TEST_F(ConferenceTest, EachPeerHearsTheOtherOnceBothAreFiled)
{
    // X's peer sends 1000, 1001, 1002, ...; Y's peer 3000, 3003, 3006, ...: their average,
    // sample by sample, is 2000, 2002, 2004, ...
    const TFrame fromX = Ramp(1000, 1), fromY = Ramp(3000, 3), mix = Ramp(2000, 2);
    EXPECT_EQ(Incoming(X, fromX), fromX) << "Y unknown yet: nothing is filed for it";
    EXPECT_EQ(Incoming(Y, fromY), fromY) << "nothing from X waits for Y";
    EXPECT_EQ(Incoming(X, fromX), mix);
    EXPECT_EQ(Incoming(Y, fromY), mix);
    EXPECT_EQ(Incoming(X, fromX), mix);
}

// Three calls exchange constant frames whose values are distinct powers of two, so that each
// mix shows exactly which sources it holds. Every peer hears the local user (every call's
// microphone) and the other peers, never itself; each call plays its own peer and the others.
TEST_F(ConferenceTest, ThreePartyMixLeavesOutOnlyTheMembersOwnPeer)
{
    struct TMember {
        std::shared_ptr<TCall> Call;
        int Peer;
        int Microphone;
    };
    const std::vector<TMember> members = {{X, 100, 800}, {Y, 200, 1600}, {Z, 400, 3200}};
    const auto average = [](std::vector<int> sources) {
        int sum = 0;
        for (int s : sources)
            sum += s;
        return sum / int(sources.size());
    };
    const struct {
        const char* What;
        int Member;
        bool Incoming;
        int Expected;
    } cases[] = {
        {"X's peer hears", 0, false, average({800, 200, 1600, 400, 3200})},
        {"Y's peer hears", 1, false, average({1600, 100, 800, 400, 3200})},
        {"Z's peer hears", 2, false, average({3200, 100, 800, 200, 1600})},
        {"X plays", 0, true, average({100, 200, 1600, 400, 3200})},
        {"Y plays", 1, true, average({200, 100, 800, 400, 3200})},
        {"Z plays", 2, true, average({400, 100, 800, 200, 1600})},
    };

    // Every round each call receives a frame, then each sends one. From the second round on
    // each pair of streams has exactly one frame waiting whenever it is read.
    for (int round = 0; round < 4; ++round) {
        std::vector<int> played, sent;
        for (const TMember& m : members)
            played.push_back(Incoming(m.Call, m.Peer));
        for (const TMember& m : members)
            sent.push_back(Outgoing(m.Call, m.Microphone));
        if (round == 0)
            continue;
        for (const auto& c : cases)
            EXPECT_EQ((c.Incoming ? played : sent)[size_t(c.Member)], c.Expected) << c.What << ", round " << round;
    }
}

// Averages cannot leave the 16-bit range; they truncate toward zero. X's microphone is mixed
// with Y's peer and, when given, Y's microphone.
TEST_F(ConferenceTest, AveragesStayInRangeAndTruncateTowardZero)
{
    const struct {
        int XMicrophone;
        int YPeer;
        std::optional<int> YMicrophone;
        int Expected;
    } cases[] = {
        {32767, 32767, 32767, 32767},
        {-32768, -32768, -32768, -32768},
        {32767, 32767, std::nullopt, 32767},
        {-32768, -32768, std::nullopt, -32768},
        {32767, -32768, std::nullopt, 0},
        {-32768, 32767, 32767, 10922},
        {-3, -4, std::nullopt, -3},
        {3, 4, std::nullopt, 3},
        {-1, -1, 0, 0},
    };
    for (const auto& c : cases) {
        TSipConference conference;
        TFrame f = Constant(0);
        conference.MixIncoming(X->Media(), f.data()); // X's streams first, so that Y files for them
        f = Constant(c.YPeer);
        conference.MixIncoming(Y->Media(), f.data());
        if (c.YMicrophone) {
            f = Constant(*c.YMicrophone);
            conference.MixOutgoing(Y->Media(), f.data());
        }
        f = Constant(c.XMicrophone);
        conference.MixOutgoing(X->Media(), f.data());
        EXPECT_EQ(Level(f), c.Expected) << c.XMicrophone << " with " << c.YPeer << " and "
                                        << c.YMicrophone.value_or(0);
    }
}

TEST_F(ConferenceTest, DisabledMicrophoneIsNeitherFiledNorMixed)
{
    X->SetMicrophoneEnabled(false);
    Incoming(X, 100);
    EXPECT_EQ(Incoming(Y, 200), 200);
    EXPECT_EQ(Outgoing(X, 500), 200) << "X's peer hears only Y's peer";
    EXPECT_EQ(Outgoing(X, 500), 500) << "nothing waits: the frame goes out as it is";
    EXPECT_EQ(Outgoing(Y, 1600), 1600) << "X's muted microphone must not reach Y's peer";
    EXPECT_EQ(Outgoing(X, 500), 1600);
}

TEST_F(ConferenceTest, DisabledSpeakerStillFilesTheReceivedFrame)
{
    Incoming(X, 100);
    EXPECT_EQ(Incoming(Y, 300), 300);
    X->SetSpeakerEnabled(false);
    EXPECT_EQ(Incoming(X, 100), 100) << "no local mix with the speaker off";
    EXPECT_EQ(Incoming(Y, 300), 200) << "X's peer still reaches the others";
}

// A call that leaves just stops feeding: what it had filed is heard once, and the rings
// addressed to it keep the latest three frames, which it finds if it comes back.
TEST_F(ConferenceTest, MemberThatLeftStopsContributingAndKeepsTheLatestThreeFrames)
{
    Incoming(X, 0);
    Incoming(Z, 1000);
    // Z leaves. X goes on receiving 10, 20, ... 100.
    EXPECT_EQ(Incoming(X, 10), 505) << "Z's last frame still waited for X";
    for (int v = 20; v <= 100; v += 10)
        EXPECT_EQ(Incoming(X, v), v);

    Z->SetMicrophoneEnabled(false);
    EXPECT_EQ(Outgoing(Z, -1), 80);
    EXPECT_EQ(Outgoing(Z, -1), 90);
    EXPECT_EQ(Outgoing(Z, -1), 100);
    EXPECT_EQ(Outgoing(Z, -1), -1);
}

// Measures the conference's own work: the streams' keys come back without allocating.
TEST_F(ConferenceTest, MixingAllocatesNothingOnceEveryPairHasExchangedAFrame)
{
    TFrame f = Constant(1);
    for (int round = 0; round < 2; ++round)
        for (TCall* call : {X.get(), Y.get(), Z.get()}) {
            Conference.MixIncoming(call->Media(), f.data());
            Conference.MixOutgoing(call->Media(), f.data());
        }
    tAllocations = 0;
    tCountAllocations = true;
    for (int round = 0; round < 10; ++round)
        for (TCall* call : {X.get(), Y.get(), Z.get()}) {
            Conference.MixIncoming(call->Media(), f.data());
            Conference.MixOutgoing(call->Media(), f.data());
        }
    tCountAllocations = false;
    EXPECT_EQ(tAllocations, 0);
}

// Two media threads feed the conference at once. Every mix must be whole (all samples alike)
// and one of the averages its sources allow.
TEST_F(ConferenceTest, ConcurrentMembersGetWholeMixes)
{
    // All averages of Own with any subset of Others.
    const auto allowed = [](int own, int a, int b) {
        return std::set<int>{own, (own + a) / 2, (own + b) / 2, (own + a + b) / 3};
    };
    // Both calls are known before the threads start, so each files for the other from its
    // first frame on.
    Incoming(X, 100);
    Incoming(Y, 300);
    std::atomic<int> failures{0}, mixes{0};
    const auto feed = [&](const std::shared_ptr<TCall>& call, int peer, int microphone, int otherPeer,
                          int otherMicrophone) {
        const std::set<int> played = allowed(peer, otherPeer, otherMicrophone);
        const std::set<int> sent = allowed(microphone, otherPeer, otherMicrophone);
        for (int i = 0; i < 5000; ++i) {
            TFrame f = Constant(peer);
            Conference.MixIncoming(call->Media(), f.data());
            if (f != Constant(f[0]) || !played.count(f[0]))
                ++failures;
            if (f[0] != peer)
                ++mixes;
            f = Constant(microphone);
            Conference.MixOutgoing(call->Media(), f.data());
            if (f != Constant(f[0]) || !sent.count(f[0]))
                ++failures;
        }
    };
    std::thread x(feed, X, 100, 1000, 300, 3000);
    std::thread y(feed, Y, 300, 3000, 100, 1000);
    x.join();
    y.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(mixes, 0) << "the calls never heard each other";
}

} // namespace
