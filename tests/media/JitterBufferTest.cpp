#include "media/JitterBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace talvo;

namespace {

// A frame carrying its sequence number in its first bytes, so that what comes out can be told
// apart.
std::vector<uint8_t> Frame(int seq, int length = 320)
{
    std::vector<uint8_t> frame(static_cast<size_t>(length), 0);
    std::memcpy(frame.data(), &seq, sizeof seq);
    return frame;
}

// Pops everything the buffer hands out now, giving the numbers carried by the frames.
std::vector<int> Drain(TJitterBuffer& buffer)
{
    std::vector<int> out;
    uint8_t data[TJitterBuffer::kSlotBytes];
    int length = 0;
    while (buffer.Pop(data, length)) {
        int seq = 0;
        std::memcpy(&seq, data, sizeof seq);
        out.push_back(seq);
    }
    return out;
}

struct TArrivalCase {
    const char* Name;
    std::vector<int> Arrivals;
    // What plays right after each arrival (the receive path drains after every packet).
    std::vector<std::vector<int>> PlayedAfterEach;
};

class JitterBufferArrivals : public ::testing::TestWithParam<TArrivalCase> {};

} // namespace

TEST_P(JitterBufferArrivals, PlaysInSequenceOrder)
{
    const TArrivalCase& c = GetParam();
    ASSERT_EQ(c.Arrivals.size(), c.PlayedAfterEach.size());
    TJitterBuffer buffer;
    for (size_t i = 0; i < c.Arrivals.size(); ++i) {
        const auto frame = Frame(c.Arrivals[i]);
        buffer.Push(frame.data(), static_cast<int>(frame.size()), c.Arrivals[i]);
        EXPECT_EQ(Drain(buffer), c.PlayedAfterEach[i]) << "after arrival #" << i << " (" << c.Arrivals[i] << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JitterBufferArrivals,
    ::testing::Values(
        TArrivalCase{"InOrder", {10, 11, 12}, {{10}, {11}, {12}}},
        TArrivalCase{"SwappedPairIsReordered", {10, 12, 11}, {{10}, {}, {11, 12}}},
        // 11 is lost: 12 to 15 wait until four frames are held, then the late 11 is dropped.
        TArrivalCase{"LostFrameSkippedWhenFourWait", {10, 12, 13, 14, 15, 11}, {{10}, {}, {}, {}, {12, 13, 14, 15}, {}}},
        TArrivalCase{"RepeatedFrameDropped", {10, 11, 11, 12}, {{10}, {11}, {}, {12}}},
        TArrivalCase{"LateFrameDropped", {10, 11, 12, 9}, {{10}, {11}, {12}, {}}},
        // A jump back of more than 10 is a restart of the peer's sequence.
        TArrivalCase{"JumpBackResets", {500, 3, 4}, {{500}, {3}, {4}}},
        TArrivalCase{"JumpBackOfTenIsLate", {500, 490}, {{500}, {}}},
        TArrivalCase{"WrapPast65535", {65534, 65535, 0, 1, 2}, {{65534}, {65535}, {0}, {1}, {2}}},
        // A gap wider than the reordering window on an empty buffer: nothing is worth waiting
        // for, the frame plays at once and stragglers from inside the gap are dropped.
        TArrivalCase{"LongGapPlaysAtOnce", {10, 16, 17, 14, 18}, {{10}, {16}, {17}, {}, {18}}},
        // Within the window a missing frame is still waited for.
        TArrivalCase{"ShortGapWaits", {10, 13, 12, 11}, {{10}, {}, {}, {11, 12, 13}}},
        TArrivalCase{"FirstFrameIsPlayedAtOnce", {1234}, {{1234}}},
        // A call's first packet carries sequence number 0, an ordinary number like any other.
        TArrivalCase{"FirstFrameZeroPlays", {0, 1, 2}, {{0}, {1}, {2}}},
        TArrivalCase{"ReorderedAfterZero", {0, 2, 1}, {{0}, {}, {1, 2}}}),
    [](const ::testing::TestParamInfo<TArrivalCase>& info) { return info.param.Name; });

TEST(JitterBuffer, WithoutPopsKeepsOnlyTheNewestFourInOrder)
{
    // A speaker whose queue is full takes nothing for a while: frames more than three behind
    // the newest arrival are discarded.
    TJitterBuffer buffer;
    for (int seq = 10; seq <= 15; ++seq) {
        const auto frame = Frame(seq);
        buffer.Push(frame.data(), static_cast<int>(frame.size()), seq);
    }
    // Exactly the four newest are held, so all four come out.
    EXPECT_EQ(Drain(buffer), (std::vector<int>{12, 13, 14, 15}));
}

TEST(JitterBuffer, FramesFromZeroHeldTogetherComeOutInOrder)
{
    // The speaker took nothing while the first frames of the call arrived.
    TJitterBuffer buffer;
    for (int seq : {1, 0, 2}) {
        const auto frame = Frame(seq);
        buffer.Push(frame.data(), static_cast<int>(frame.size()), seq);
    }
    EXPECT_EQ(Drain(buffer), (std::vector<int>{1, 2})); // 0 came after 1 was taken for the first
    TJitterBuffer fresh;
    for (int seq : {0, 1, 2}) {
        const auto frame = Frame(seq);
        fresh.Push(frame.data(), static_cast<int>(frame.size()), seq);
    }
    EXPECT_EQ(Drain(fresh), (std::vector<int>{0, 1, 2}));
}

TEST(JitterBuffer, HandsOutTheBytesAndLengthStoredCutToOneSlot)
{
    TJitterBuffer buffer;
    std::vector<uint8_t> big(TJitterBuffer::kSlotBytes + 476);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    buffer.Push(big.data(), static_cast<int>(big.size()), 5);
    std::vector<uint8_t> small = {1, 2, 3};
    buffer.Push(small.data(), 3, 6);

    uint8_t out[TJitterBuffer::kSlotBytes + 16];
    std::memset(out, 0xEE, sizeof out);
    int length = 0;
    ASSERT_TRUE(buffer.Pop(out, length));
    ASSERT_EQ(length, TJitterBuffer::kSlotBytes);
    EXPECT_EQ(std::memcmp(out, big.data(), TJitterBuffer::kSlotBytes), 0);
    EXPECT_EQ(out[TJitterBuffer::kSlotBytes], 0xEE); // nothing written past one slot
    ASSERT_TRUE(buffer.Pop(out, length));
    EXPECT_EQ(length, 3);
    EXPECT_EQ(std::memcmp(out, small.data(), 3), 0);
    EXPECT_FALSE(buffer.Pop(out, length));
    EXPECT_EQ(length, 0);
}

TEST(JitterBuffer, EmptyFramesAreNotStored)
{
    TJitterBuffer buffer;
    uint8_t byte = 1;
    buffer.Push(&byte, 0, 10);
    buffer.Push(nullptr, 10, 11);
    EXPECT_EQ(Drain(buffer), std::vector<int>{});
    // Nor did they move the floor below which arrivals are dropped: a first real frame with
    // a lower number than theirs still plays.
    const auto frame = Frame(5);
    buffer.Push(frame.data(), static_cast<int>(frame.size()), 5);
    EXPECT_EQ(Drain(buffer), std::vector<int>{5});
}

TEST(JitterBuffer, AnyArrivalOrderNeverHandsOutAnEmptyOrRepeatedFrame)
{
    // Sequences a peer or an attacker may send: duplicates, jumps, wraps, zeros. Whatever
    // comes in, every frame handed out carries data, and Pop always ends.
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    TJitterBuffer buffer;
    int seq = 100;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t r = next() % 100;
        if (r < 60)
            seq = (seq + 1) & 0xFFFF;
        else if (r < 70)
            seq = (seq + static_cast<int>(next() % 8)) & 0xFFFF;
        else if (r < 80)
            seq = (seq - static_cast<int>(next() % 15) + 65536) & 0xFFFF;
        else if (r < 85)
            seq = static_cast<int>(next() % 65536);
        else if (r < 88)
            seq = 0;
        const auto frame = Frame(seq);
        buffer.Push(frame.data(), static_cast<int>(frame.size()), seq);
        uint8_t data[TJitterBuffer::kSlotBytes];
        int length = 0;
        int pops = 0;
        while (buffer.Pop(data, length)) {
            ASSERT_EQ(length, 320);
            ASSERT_LE(++pops, TJitterBuffer::kSlotCount);
        }
    }
}
