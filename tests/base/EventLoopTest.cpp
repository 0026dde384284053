#include "base/EventLoop.h"
#include "base/SipError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace talvo {
namespace {

using namespace std::chrono_literals;

// A loop on a clock that moves only when the test moves it.
class EventLoopOnTestClock : public ::testing::Test {
protected:
    TDateTime Time() const { return FStart + std::chrono::milliseconds(FElapsedMs.load()); }
    // True once Condition, read on the loop, holds; a few seconds at most.
    bool WaitOnLoop(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (!FLoop.Call(condition)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    const TDateTime FStart = Now();
    std::atomic<long long> FElapsedMs{0};
    TEventLoop FLoop{[this] { return Time(); }, true};
};

TEST_F(EventLoopOnTestClock, TasksRunOnTheLoopInTheOrderPostedAndRunWaitsForTheirResult)
{
    std::vector<int> order; // the loop's alone
    std::thread::id loopThread;
    for (int i = 0; i < 100; ++i)
        FLoop.Post([&order, i] { order.push_back(i); });
    const size_t seen = FLoop.Call([&] {
        loopThread = std::this_thread::get_id();
        return order.size();
    });
    EXPECT_EQ(seen, 100u);
    EXPECT_NE(loopThread, std::this_thread::get_id());
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_FALSE(FLoop.IsCurrent());
}

TEST_F(EventLoopOnTestClock, RunFromTheLoopRunsInPlaceAndPassesErrorsBack)
{
    // A task that calls back in (an event handler calling the engine) must not wait for itself.
    const int value = FLoop.Call([&] {
        EXPECT_TRUE(FLoop.IsCurrent());
        return FLoop.Call([] { return 7; }) * 6;
    });
    EXPECT_EQ(value, 42);
    EXPECT_THROW(FLoop.Run([] { throw ESipError("not active"); }), ESipError);
    // The loop goes on after a failing task.
    EXPECT_EQ(FLoop.Call([] { return 1; }), 1);
}

TEST_F(EventLoopOnTestClock, ClockTimersRunOnceTheClockReadsTheirTimeAndCancelledOnesNever)
{
    std::vector<std::string> fired;
    FLoop.Run([&] {
        FLoop.PostAt(FStart + 2s, [&] { fired.push_back("2s"); });
        FLoop.PostAt(FStart + 1s, [&] { fired.push_back("1s"); });
        const auto cancelled = FLoop.PostAt(FStart + 1s, [&] { fired.push_back("cancelled"); });
        FLoop.Cancel(cancelled);
    });
    // Each Run below is one more turn of the loop, which looks at its timers every turn.
    FLoop.Run([] {});
    FLoop.Run([] {});
    EXPECT_TRUE(FLoop.Call([&] { return fired.empty(); }));
    FElapsedMs = 1000;
    ASSERT_TRUE(WaitOnLoop([&] { return fired.size() == 1; }));
    FElapsedMs = 5000;
    ASSERT_TRUE(WaitOnLoop([&] { return fired.size() == 2; }));
    EXPECT_EQ(FLoop.Call([&] { return fired; }), (std::vector<std::string>{"1s", "2s"}));
}

TEST_F(EventLoopOnTestClock, MonotonicTimersRunWithoutTheClockMoving)
{
    std::atomic<bool> fired{false};
    FLoop.Run([&] { FLoop.PostAfter(20ms, [&] { fired = true; }); });
    EXPECT_TRUE(WaitOnLoop([&] { return fired.load(); }));
}

TEST_F(EventLoopOnTestClock, WatchedDescriptorsWakeTheLoopUntilUnwatched)
{
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    int reads = 0;
    FLoop.Run([&] {
        FLoop.Watch(fd, [&] {
            uint64_t value = 0;
            if (read(fd, &value, sizeof value) == sizeof value)
                reads += static_cast<int>(value);
        });
    });
    const uint64_t three = 3;
    ASSERT_EQ(write(fd, &three, sizeof three), static_cast<ssize_t>(sizeof three));
    EXPECT_TRUE(WaitOnLoop([&] { return reads == 3; }));
    FLoop.Run([&] { FLoop.Unwatch(fd); });
    const uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    FLoop.Run([] {});
    FLoop.Run([] {});
    EXPECT_EQ(FLoop.Call([&] { return reads; }), 3);
    close(fd);
}

// Two connected local stream sockets; the first one's send buffer can be filled so that it is
// not writable until the second reads.
class TSocketPair {
public:
    TSocketPair() { Ok = socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, Fd) == 0; }
    ~TSocketPair()
    {
        if (Ok) {
            close(Fd[0]);
            close(Fd[1]);
        }
    }
    void FillFirst()
    {
        const std::vector<char> bytes(64 * 1024, 'x');
        while (write(Fd[0], bytes.data(), bytes.size()) > 0) {
        }
    }
    void DrainSecond()
    {
        std::vector<char> bytes(64 * 1024);
        while (read(Fd[1], bytes.data(), bytes.size()) > 0) {
        }
    }

    bool Ok = false;
    int Fd[2] = {-1, -1};
};

TEST_F(EventLoopOnTestClock, WriteWatchFiresOnlyWhileTheDescriptorIsWritableAndUntilDisarmed)
{
    TSocketPair pair;
    ASSERT_TRUE(pair.Ok);
    const int fd = pair.Fd[0];
    pair.FillFirst();
    int writable = 0;
    FLoop.Run([&] { FLoop.WatchWritable(fd, [&] { ++writable; }); });
    // Full: a few turns of the loop and it has not fired.
    FLoop.Run([] {});
    FLoop.Run([] {});
    EXPECT_EQ(FLoop.Call([&] { return writable; }), 0);

    pair.DrainSecond();
    ASSERT_TRUE(WaitOnLoop([&] { return writable > 0; }));
    const int atDisarm = FLoop.Call([&] {
        FLoop.UnwatchWritable(fd);
        return writable;
    });
    FLoop.Run([] {});
    FLoop.Run([] {});
    EXPECT_EQ(FLoop.Call([&] { return writable; }), atDisarm);
}

TEST_F(EventLoopOnTestClock, WriteWatchUnwatchedInItsCallbackAndTheReadWatchOfTheSameDescriptorAreIndependent)
{
    TSocketPair pair;
    ASSERT_TRUE(pair.Ok);
    const int fd = pair.Fd[0];
    int writable = 0;
    int reads = 0;
    const auto armOnce = [&] {
        FLoop.WatchWritable(fd, [&] {
            ++writable;
            FLoop.UnwatchWritable(fd);
        });
    };
    FLoop.Run([&] {
        FLoop.Watch(fd, [&] {
            char byte = 0;
            while (read(fd, &byte, 1) == 1)
                ++reads;
        });
        armOnce();
    });
    ASSERT_TRUE(WaitOnLoop([&] { return writable == 1; }));
    FLoop.Run([] {});
    FLoop.Run([] {});
    EXPECT_EQ(FLoop.Call([&] { return writable; }), 1);

    // Its read watch outlives the write watch...
    ASSERT_EQ(write(pair.Fd[1], "a", 1), 1);
    EXPECT_TRUE(WaitOnLoop([&] { return reads == 1; }));
    // ...and the write watch, armed again, does not go with the read watch.
    FLoop.Run([&] {
        FLoop.Unwatch(fd);
        armOnce();
    });
    EXPECT_TRUE(WaitOnLoop([&] { return writable == 2; }));
    ASSERT_EQ(write(pair.Fd[1], "b", 1), 1);
    FLoop.Run([] {});
    FLoop.Run([] {});
    EXPECT_EQ(FLoop.Call([&] { return reads; }), 1);
}

TEST(EventLoop, AfterStopTasksRunOnTheirPoster)
{
    TEventLoop loop(&Now, false);
    std::atomic<int> ran{0};
    loop.Post([&] { ++ran; });
    loop.Stop();
    EXPECT_EQ(ran.load(), 1); // posted before the end: still run
    std::thread::id where;
    loop.Run([&] { where = std::this_thread::get_id(); });
    EXPECT_EQ(where, std::this_thread::get_id());
    loop.Post([&] { ++ran; });
    EXPECT_EQ(ran.load(), 2);
}

} // namespace
} // namespace talvo
