#include "media/JitterBuffer.h"

#include <algorithm>
#include <cstring>

namespace talvo {

void TJitterBuffer::Store(int index, const void* data, int length, int seq)
{
    TSlot& slot = FSlots[index];
    slot.Seq = seq;
    slot.Length = length;
    std::memcpy(slot.Data, data, static_cast<size_t>(length));
}

int TJitterBuffer::Count() const
{
    int n = 0;
    for (const TSlot& slot : FSlots)
        if (slot.Length != 0)
            ++n;
    return n;
}

int TJitterBuffer::MinSeq() const
{
    int m = kNoSeq;
    for (const TSlot& slot : FSlots)
        if (slot.Length != 0 && (m == kNoSeq || slot.Seq < m))
            m = slot.Seq;
    return m;
}

int TJitterBuffer::IndexOfSeq(int seq) const
{
    for (int i = 0; i < kSlotCount - 1; ++i)
        if (FSlots[i].Seq == seq)
            return i;
    return kSlotCount - 1;
}

void TJitterBuffer::Push(const void* data, int length, int seq)
{
    if (data == nullptr || length <= 0)
        return;
    length = std::min(length, kSlotBytes);

    // A jump back of more than 10: the peer restarted its sequence or wrapped past 65535.
    if (FHasLast && seq < FLastSeq && FLastSeq - seq > 10) {
        FHasLast = false;
        for (TSlot& slot : FSlots) {
            slot.Seq = kNoSeq;
            slot.Length = 0;
        }
        Store(0, data, length, seq);
        return;
    }
    if (FHasLast && seq <= FLastSeq)
        return; // late or repeated

    const int n = Count();
    if (!FHasLast) {
        FLastSeq = seq - 1;
        FHasLast = true;
    }
    if (n == 0) {
        Store(0, data, length, seq);
        // After a gap wider than the reordering window (our peer's telephone events and hold
        // both leave one), waiting for the three frames before this one would hold the audio
        // back by 60 ms for the rest of the call, since the speaker queue never catches up.
        if (seq - 4 > FLastSeq)
            FLastSeq = seq - 1;
        return;
    }

    const int m = MinSeq();
    // Frames more than three behind the newest arrival are too old to wait for.
    for (TSlot& slot : FSlots)
        if (slot.Seq != kNoSeq && slot.Seq < seq - 3) {
            slot.Seq = kNoSeq;
            slot.Length = 0;
        }
    if (seq - 4 > FLastSeq)
        FLastSeq = seq - 4;

    for (const TSlot& slot : FSlots)
        if (slot.Seq == seq)
            return; // already held, or handed out and not yet reused
    if (Count() == kSlotCount) {
        Store(IndexOfSeq(m), data, length, seq); // overwrite the oldest frame
        return;
    }
    for (int i = 0; i < kSlotCount; ++i)
        if (FSlots[i].Length == 0) {
            Store(i, data, length, seq);
            return;
        }
}

bool TJitterBuffer::Pop(void* data, int& length)
{
    length = 0;
    const int n = Count();
    if (n == 0)
        return false;
    const int m = MinSeq();
    // The next frame in order is missing: wait for it until the buffer is full.
    if (n < kSlotCount && FHasLast && m != FLastSeq + 1)
        return false;

    int index = IndexOfSeq(m);
    // An emptied slot keeps its number, so the slot found by number may be one already handed
    // out; take the occupied one that carries it instead.
    if (FSlots[index].Length == 0)
        for (int i = 0; i < kSlotCount; ++i)
            if (FSlots[i].Length != 0 && FSlots[i].Seq == m) {
                index = i;
                break;
            }
    if (FHasLast && m > FLastSeq + 1)
        FSkipped += uint64_t(m - FLastSeq - 1);
    TSlot& slot = FSlots[index];
    std::memcpy(data, slot.Data, static_cast<size_t>(slot.Length));
    length = slot.Length;
    slot.Length = 0;
    FLastSeq = m;
    FHasLast = true;
    return true;
}

} // namespace talvo
