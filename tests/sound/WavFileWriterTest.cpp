// The streaming WAV writer gathers a second of sound and writes it at once: a call costs a
// write a second, the file stays a valid WAV throughout, and closing writes the rest.
#include "SoundTestSupport.h"

#include "sound/WavFileWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

using namespace talvo;
using namespace talvo::test;

namespace {

struct TOnDisk {
    uint64_t FileBytes = 0;
    uint32_t RiffSize = 0;
    uint32_t DataSize = 0;
};

TOnDisk OnDisk(const std::string& path)
{
    const TBytes bytes = ReadFile(path);
    TOnDisk disk;
    disk.FileBytes = bytes.size();
    if (bytes.size() >= 44) {
        disk.RiffSize = GetLe(bytes, 4, 4);
        disk.DataSize = GetLe(bytes, 40, 4);
    }
    return disk;
}

} // namespace

TEST(WavFileWriter, SoundGoesToTheFileASecondAtATimeWithItsHeader)
{
    TTempDir dir;
    const std::string path = dir.File("heard.wav");
    std::vector<int16_t> frame(160);
    {
        TWavFileWriter writer(path, 8000);
        // 49 frames of 20 ms: under a second, still gathered.
        for (int f = 0; f < 49; ++f) {
            frame.assign(160, int16_t(f));
            writer.Append(frame.data(), 160);
        }
        EXPECT_EQ(writer.SampleCount(), 49u * 160);
        TOnDisk disk = OnDisk(path);
        EXPECT_EQ(disk.FileBytes, 44u);
        EXPECT_EQ(disk.DataSize, 0u);

        // The fiftieth makes a second: written in one piece, the header following it.
        writer.Append(frame.data(), 160);
        disk = OnDisk(path);
        EXPECT_EQ(disk.FileBytes, 44u + 16000);
        EXPECT_EQ(disk.DataSize, 16000u);
        EXPECT_EQ(disk.RiffSize, 16000u + 36);

        // Half a second more stays gathered until asked for.
        for (int f = 0; f < 25; ++f)
            writer.Append(frame.data(), 160);
        EXPECT_EQ(OnDisk(path).FileBytes, 44u + 16000);
        writer.Patch();
        disk = OnDisk(path);
        EXPECT_EQ(disk.FileBytes, 44u + 24000);
        EXPECT_EQ(disk.DataSize, 24000u);
        EXPECT_TRUE(writer.Failure().empty()) << writer.Failure();

        for (int f = 0; f < 3; ++f)
            writer.Append(frame.data(), 160);
    }
    // Closing writes what was gathered.
    const TOnDisk closed = OnDisk(path);
    EXPECT_EQ(closed.FileBytes, 44u + 24960);
    EXPECT_EQ(closed.DataSize, 24960u);
    const TBytes bytes = ReadFile(path);
    for (int f = 0; f < 49; ++f)
        ASSERT_EQ(int16_t(GetLe(bytes, 44 + size_t(f) * 320, 2)), f) << "frame " << f;
}
