#pragma once
#include <cstdint>

namespace talvo {

// Puts received decoded frames back in RTP sequence order. Four slots of one frame each: a
// missing frame holds the later ones back until it arrives or the four slots are full; then
// the buffer skips to the lowest waiting frame and the missing one counts as lost. Frames
// more than three behind the newest arrival are discarded, and a jump back of more than 10
// (a restarted or wrapped peer sequence) starts the buffer afresh.
//
// A plain object with fixed storage, used only by the call's RTP receive thread: no lock,
// nothing allocated.
class TJitterBuffer {
public:
    static constexpr int kSlotCount = 4;
    static constexpr int kSlotBytes = 1024;

    // Stores one decoded frame of Length bytes (at most kSlotBytes are kept) under its 16-bit
    // sequence number, or drops it when it is late, repeated or has no bytes.
    void Push(const void* data, int length, int seq);
    // Copies the next frame in sequence order to Data (room for kSlotBytes) and gives its
    // length; false when the buffer is empty or the next frame is still missing.
    bool Pop(void* data, int& length);

private:
    struct TSlot {
        int Seq = 0;
        int Length = 0; // 0: empty
        uint8_t Data[kSlotBytes];
    };

    // Occupied slots.
    int Count() const;
    // Lowest sequence number among occupied slots; 0 when none. A sequence number of 0 is
    // taken for "no minimum", so any other occupied slot replaces it.
    int MinSeq() const;
    // The first of slots 0 to 2 that carries Seq, else 3. Emptied slots keep their number.
    int IndexOfSeq(int seq) const;
    void Store(int index, const void* data, int length, int seq);

    // Sequence number of the last frame handed out, or the floor below which arrivals are
    // dropped; 0 while not set.
    int FLastSeq = 0;
    TSlot FSlots[kSlotCount]{};
};

} // namespace talvo
