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
    // A frame of 20 ms at 48 kHz, the longest of any codec.
    static constexpr int kSlotBytes = 1920;

    // Stores one decoded frame of Length bytes (at most kSlotBytes are kept) under its 16-bit
    // sequence number, or drops it when it is late, repeated or has no bytes.
    void Push(const void* data, int length, int seq);
    // Copies the next frame in sequence order to Data (room for kSlotBytes) and gives its
    // length; false when the buffer is empty or the next frame is still missing.
    bool Pop(void* data, int& length);
    // Frames given up as lost so far (skipped over once the slots were full).
    uint64_t GetSkipped() const { return FSkipped; }

private:
    // The sequence number of a slot that never held a frame, or whose frame was discarded.
    // RTP numbers run from 0 to 65535, and 0 is an ordinary one: the first frame of a call
    // usually carries it.
    static constexpr int kNoSeq = -1;

    struct TSlot {
        int Seq = kNoSeq;
        int Length = 0; // 0: empty
        uint8_t Data[kSlotBytes];
    };

    // Occupied slots.
    int Count() const;
    // Lowest sequence number among occupied slots; kNoSeq when none.
    int MinSeq() const;
    // The first of slots 0 to 2 that carries Seq, else 3. Emptied slots keep their number.
    int IndexOfSeq(int seq) const;
    void Store(int index, const void* data, int length, int seq);

    // Sequence number of the last frame handed out, or the floor below which arrivals are
    // dropped; meaningful only once FHasLast is set (by the first frame stored).
    int FLastSeq = 0;
    bool FHasLast = false;
    TSlot FSlots[kSlotCount]{};
    uint64_t FSkipped = 0;
};

} // namespace talvo
