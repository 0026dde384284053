/*
 * Checks that the capture and playback lists mirror an audio backend's devices, whether it is the
 * process-wide one or one passed to the constructor. The fixture installs a memory backend before
 * a test body runs, so lists built without an argument find it. The tests then alter the backend
 * or an entry to show that a list keeps what it read when it was created.
 */
#include "client/WaveInDeviceList.h"
#include "client/WaveOutDeviceList.h"
#include "media/MemoryAudioBackend.h"
#include "base/SipError.h"

#include <gtest/gtest.h>

using namespace talvo;

namespace {

std::vector<std::string> Names(IWaveDeviceList& list)
{
    std::vector<std::string> names;
    for (int i = 0; i < list.GetCount(); ++i)
        names.push_back(list.GetItem(i)->GetName());
    return names;
}

class WaveDeviceListTest : public testing::Test {
protected:
    // Two capture and three playback devices: with unequal counts, a list that read the wrong
    // direction would show.
    WaveDeviceListTest() : FBackend(std::make_shared<TMemoryAudioBackend>(2, 3)) { SetAudioBackend(FBackend); }
    ~WaveDeviceListTest() override { SetAudioBackend(nullptr); }

    std::shared_ptr<TMemoryAudioBackend> FBackend;
};

TEST_F(WaveDeviceListTest, ListsTheProcessBackendsDevicesByDeviceNumber)
{
    TWaveInDeviceList capture;
    TWaveOutDeviceList playback;
    EXPECT_EQ(Names(capture), (std::vector<std::string>{"Memory capture 0", "Memory capture 1"}));
    EXPECT_EQ(Names(playback),
              (std::vector<std::string>{"Memory playback 0", "Memory playback 1", "Memory playback 2"}));
}

TEST_F(WaveDeviceListTest, IsASnapshotTakenAtCreation)
{
    TWaveInDeviceList before;
    // Numbers 0 and 1 exist already; setting number 3 stretches the range to 0 to 3, so a list
    // made afterwards counts 4.
    FBackend->SetCapture(3, TMemoryAudioBackend::TCaptureSource::Silence());
    TWaveInDeviceList after;
    EXPECT_EQ(before.GetCount(), 2);
    EXPECT_EQ(after.GetCount(), 4);
}

TEST_F(WaveDeviceListTest, IndexOutsideTheListRaises)
{
    TWaveOutDeviceList list;
    // Valid indexes are 0 to 2, so -1 and 3 are the nearest ones outside.
    for (int index : {-1, 3, 1000})
        EXPECT_THROW(list.GetItem(index), ESipError) << index;
}

TEST_F(WaveDeviceListTest, ListsAreIndependentAndEntriesOutliveThem)
{
    auto first = std::make_shared<TWaveInDeviceList>();
    auto second = std::make_shared<TWaveInDeviceList>();
    EXPECT_EQ(Names(*first), Names(*second));

    first->GetItem(1)->SetName("Headset");
    EXPECT_EQ(first->GetItem(1)->GetName(), "Headset");
    EXPECT_EQ(second->GetItem(1)->GetName(), "Memory capture 1");

    IWaveDevicePtr kept = first->GetItem(1);
    // This drops the only reference to the list, leaving the entry to live through the pointer
    // kept above.
    first.reset();
    EXPECT_EQ(kept->GetName(), "Headset");
}

// No fixture here: the backend goes straight to the constructors.
TEST(WaveDeviceList, BackendWithoutDevicesGivesEmptyLists)
{
    auto none = std::make_shared<TMemoryAudioBackend>(0, 0);
    EXPECT_EQ(TWaveInDeviceList(none).GetCount(), 0);
    EXPECT_EQ(TWaveOutDeviceList(none).GetCount(), 0);
    EXPECT_THROW(TWaveInDeviceList(none).GetItem(0), ESipError);
}

} // namespace
