#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/AudioFrame.h"

namespace talvo {

// A ring of four 20 ms frames (160 samples each) between one writer and one reader. At most
// three frames wait in it: writing a fourth drops the oldest, so a reader that falls behind
// hears the latest 60 ms rather than a growing delay.
//
// FillCount counts writes less reads, saturating at 4 and never below 0; after an overflow
// it runs one ahead of the frames actually readable. The recorder drains on it.
//
// Not thread-safe: its owner's lock guards it.
class TAudioBuffer {
public:
    static constexpr size_t kFrameSamples = talvo::kFrameSamples;
    static constexpr int kSlots = 4;

    void Write(const int16_t* frame)
    {
        if (FFillCount < kSlots)
            ++FFillCount;
        std::memcpy(FFrames[size_t(FWriteIndex)].data(), frame, sizeof(FFrames[0]));
        FWriteIndex = Next(FWriteIndex);
        if (FWriteIndex == FReadIndex)
            FReadIndex = Next(FReadIndex);
    }

    // False, leaving Frame alone, when nothing waits.
    bool Read(int16_t* frame)
    {
        if (FFillCount > 0)
            --FFillCount;
        if (FReadIndex == FWriteIndex)
            return false;
        std::memcpy(frame, FFrames[size_t(FReadIndex)].data(), sizeof(FFrames[0]));
        FReadIndex = Next(FReadIndex);
        return true;
    }

    int FillCount() const { return FFillCount; }

private:
    static int Next(int index) { return (index + 1) % kSlots; }

    std::array<std::array<int16_t, kFrameSamples>, kSlots> FFrames{};
    int FWriteIndex = 0;
    int FReadIndex = 0;
    int FFillCount = 0;
};

} // namespace talvo
