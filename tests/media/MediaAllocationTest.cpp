// The media paths run once per 20 ms frame on time-critical threads and must not allocate:
// every operator new of the process is counted while frames flow.
#include "RtpTestSupport.h"

#include "media/CodecRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {
std::atomic<long> gAllocations{0};
}

// The replacements count and forward to malloc; sanitizer builds keep their own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TALVO_COUNTS_ALLOCATIONS 1
// The replaced operator new takes its memory from malloc, so free is the matching release.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
#endif

using namespace talvo;
using namespace talvo::rtptest;

namespace {

// Plays into a fixed ring; counts frames without allocating.
class TRingSpeaker : public ISipSpeaker {
public:
    void Play(const void* data, int length) override
    {
        std::memcpy(FRing[FNext], data, static_cast<size_t>(std::min(length, 1024)));
        FNext = (FNext + 1) % 16;
        Played.fetch_add(1);
    }
    bool CanPlay() override { return true; }
    std::atomic<int> Played{0};

private:
    uint8_t FRing[16][1024];
    int FNext = 0;
};

class MediaAllocation : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
#ifndef TALVO_COUNTS_ALLOCATIONS
        GTEST_SKIP() << "the sanitizers replace operator new themselves";
#endif
        codec = CreateCodec(GetParam());
        if (!codec)
            GTEST_SKIP() << "payload type " << GetParam() << " is not registered here";
        // No event sink: a digit reported back to the call is an event, not per-frame work, and
        // a sink would queue it.
        call = std::make_shared<TCall>(TestAccount(), nullptr, "");
        call->SetRemoteRtpAddress("127.0.0.1");
        call->SetRemoteRtpPort(peer.Port);
        call->SetCodec(codec);
        call->SetSpeaker(speaker);
        call->SetSilenceThreshold(500);
        call->SetSilenceTimeout(5000);
        for (int i = 0; i < 40; ++i)
            frames.push_back(ToneFrame(440, 1100, 6000, 160 * i));
    }

    IAudioCodecPtr codec;
    TPlainUdp peer;
    std::shared_ptr<TRingSpeaker> speaker = std::make_shared<TRingSpeaker>();
    std::shared_ptr<TCall> call;
    std::vector<TFrame> frames;
};

} // namespace

TEST_P(MediaAllocation, SendTickAndReceivePathAllocateNothingPerFrame)
{
    const std::string from = "127.0.0.1";
    TFrame frame(160);
    auto oneFrame = [&](int i) {
        frame = frames[static_cast<size_t>(i) % frames.size()];
        call->SendAudioFrame(frame.data());
        int length = 0;
        const uint8_t* packet = call->Media().PendingRtpPacket(length);
        call->Media().ReceiveRtp(from, 40000, packet, length);
    };
    for (int i = 0; i < 10; ++i) // first tick, first packet heard
        oneFrame(i);
    call->QueueDtmf("159");

    const long before = gAllocations.load();
    for (int i = 0; i < 500; ++i)
        oneFrame(i);
    const long allocations = gAllocations.load() - before;

    EXPECT_EQ(allocations, 0);
    EXPECT_GE(speaker->Played.load(), 480) << "the frames went all the way to the speaker";
    bool events = false;
    for (const TBytes& packet : peer.ReceiveAll())
        events = events || packet[1] == 101;
    EXPECT_TRUE(events) << "packets left for the peer, the queued digits among them";
}

TEST_P(MediaAllocation, DatagramsThroughTheRtpSocketAllocateNothing)
{
    // A peer on the loopback sends prepared packets to the call's port; the RTP thread reports
    // their source, checks it, decodes and plays.
    std::vector<TBytes> packets;
    for (int i = 0; i < 200; ++i) {
        uint8_t payload[IAudioCodec::kMaxPayload];
        const int n = codec->Encode(frames[static_cast<size_t>(i) % frames.size()].data(), payload);
        packets.push_back(RtpPacket(GetParam(), 1000 + i, 160u * static_cast<uint32_t>(i), TBytes(payload, payload + n)));
    }
    peer.SendTo(call->GetLocalRtpPort(), packets[0]);
    while (speaker->Played.load() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const long before = gAllocations.load();
    for (size_t i = 1; i < packets.size(); ++i) {
        peer.SendTo(call->GetLocalRtpPort(), packets[i]);
        // Paced, so that the small socket buffer never overflows.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (speaker->Played.load() < static_cast<int>(i + 1) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    const long allocations = gAllocations.load() - before;
    EXPECT_EQ(speaker->Played.load(), 200);
    EXPECT_EQ(allocations, 0);
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaAllocation, ::testing::Values(0, 8, 3, 110),
                         [](const ::testing::TestParamInfo<int>& info) { return "PT" + std::to_string(info.param); });
