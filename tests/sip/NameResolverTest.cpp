#include "sip/NameResolver.h"
#include "base/EventLoop.h"
#include "base/WaitableEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvo {
namespace {

// Answers come back on the loop, in the order asked, with a literal address as it is and an
// empty one for a name that does not resolve.
TEST(NameResolver, AnswersOnTheLoopInTheOrderAsked)
{
    TEventLoop loop(&Now, false);
    TNameResolver resolver(loop);
    std::mutex lock;
    std::vector<std::string> answers;
    bool allOnLoop = true;
    TWaitableEvent done;
    const std::vector<std::string> names = {"127.0.0.1", "localhost", "nowhere.invalid", "127.0.0.2"};
    for (size_t i = 0; i < names.size(); ++i)
        resolver.Resolve(names[i], [&, last = i + 1 == names.size()](const std::string& address) {
            std::lock_guard guard(lock);
            answers.push_back(address);
            allOnLoop = allOnLoop && loop.IsCurrent();
            if (last)
                done.Set();
        });
    ASSERT_TRUE(done.Wait(10000));
    std::lock_guard guard(lock);
    EXPECT_EQ(answers, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "", "127.0.0.2"}));
    EXPECT_TRUE(allOnLoop);
}

// Once stopped, nothing more reaches the loop: what was still queued is dropped, and what is
// asked later is never looked up.
TEST(NameResolver, NothingIsAnsweredAfterStop)
{
    TEventLoop loop(&Now, false);
    TNameResolver resolver(loop);
    std::atomic<int> queued{0};
    std::atomic<bool> late{false};
    for (int i = 0; i < 50; ++i)
        resolver.Resolve("127.0.0.1", [&](const std::string&) { ++queued; });
    resolver.Stop();
    resolver.Resolve("127.0.0.1", [&](const std::string&) { late = true; });
    loop.Run([] {}); // what was handed over before Stop returned has run after this
    const int answered = queued.load();
    EXPECT_LE(answered, 50);
    loop.Run([] {});
    EXPECT_EQ(queued.load(), answered);
    EXPECT_FALSE(late.load());
}

} // namespace
} // namespace talvo
