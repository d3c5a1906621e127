#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quarn/common/BlockingQueue.h>
#include <quarn/common/Semaphore.h>
#include <quarn/common/Timer.h>

namespace quarn {
namespace {

using namespace std::chrono_literals;

// A blocked call can only be shown not to have returned yet; a short look is enough, since a correct
// implementation can never return early, and a generous deadline applies to what must return.
constexpr auto kStillBlocked = 50ms;
constexpr auto kDeadline = 10s;

template <class F>
bool Returned(const std::future<F>& f, std::chrono::milliseconds within) {
    return f.wait_for(within) == std::future_status::ready;
}

TEST(BlockingQueue, PopBlocksUntilPushAndReturnsThatElement) {
    BlockingQueue<int> queue;
    auto popped = std::async(std::launch::async, [&] {
        int value = 0;
        queue.Pop(value);
        return value;
    });
    EXPECT_FALSE(Returned(popped, kStillBlocked));
    queue.Push(42);
    ASSERT_TRUE(Returned(popped, kDeadline));
    EXPECT_EQ(popped.get(), 42);
    EXPECT_EQ(queue.Size(), 0u);
}

TEST(BlockingQueue, ElementsComeOutInPushOrder) {
    BlockingQueue<int> queue;
    for (int i = 0; i < 5; ++i) queue.Push(i);
    EXPECT_EQ(queue.Size(), 5u);
    for (int i = 0; i < 5; ++i) {
        int value = -1;
        queue.Pop(value);
        EXPECT_EQ(value, i);
    }
}

TEST(BlockingQueue, ClearEmptiesReleasesElementsAndLeavesConsumerBlocked) {
    BlockingQueue<std::shared_ptr<int>> queue;
    auto element = std::make_shared<int>(7);
    for (int i = 0; i < 3; ++i) queue.Push(element);
    queue.Clear();
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_EQ(element.use_count(), 1);

    auto popped = std::async(std::launch::async, [&] {
        std::shared_ptr<int> value;
        queue.Pop(value);
        return value;
    });
    queue.Clear();
    EXPECT_FALSE(Returned(popped, kStillBlocked));
    queue.Push(nullptr);  // the sentinel a producer uses to stop its consumer
    ASSERT_TRUE(Returned(popped, kDeadline));
    EXPECT_EQ(popped.get(), nullptr);
}

TEST(BlockingQueue, ManyProducersLoseNothing) {
    BlockingQueue<int> queue;
    constexpr int kPerProducer = 1000;
    std::thread a([&] {
        for (int i = 0; i < kPerProducer; ++i) queue.Push(1);
    });
    std::thread b([&] {
        for (int i = 0; i < kPerProducer; ++i) queue.Push(2);
    });
    long sum = 0;
    for (int i = 0; i < 2 * kPerProducer; ++i) {
        int value = 0;
        queue.Pop(value);
        sum += value;
    }
    a.join();
    b.join();
    EXPECT_EQ(sum, 3 * kPerProducer);
    EXPECT_EQ(queue.Size(), 0u);
}

// A burst handed over at once ends as the same pushes one by one would: the oldest beyond the bound go,
// each discard shown the element that becomes the oldest, which may be one of the burst itself.
TEST(BlockingQueue, BurstPushDiscardsLikeSinglePushes) {
    const auto run = [](bool burst) {
        BlockingQueue<int> queue;
        for (int v : {1, 2}) queue.Push(v);
        std::vector<std::pair<int, int>> discards;
        const auto note = [&discards](const int& dropped, const int& next) {
            discards.emplace_back(dropped, next);
        };
        std::vector<int> values{3, 4, 5, 6};
        std::size_t discarded = 0;
        if (burst) {
            discarded = queue.PushAllBounded(values, 2, note);
            EXPECT_TRUE(values.empty());
        } else {
            for (int v : values) discarded += queue.PushBounded(v, 2, note);
        }
        std::vector<int> left;
        queue.PopAll(left);
        return std::make_tuple(discarded, discards, left);
    };
    const auto one_by_one = run(false);
    EXPECT_EQ(std::get<0>(one_by_one), 3u);
    EXPECT_EQ(std::get<2>(one_by_one), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(run(true), one_by_one);
}

TEST(Semaphore, PermitsGivenBeforeWaitStayCounted) {
    Semaphore semaphore(0);
    semaphore.Notify();
    semaphore.Notify();
    auto two_waits = std::async(std::launch::async, [&] {
        semaphore.Wait();
        semaphore.Wait();
    });
    EXPECT_TRUE(Returned(two_waits, kDeadline));
    auto third = std::async(std::launch::async, [&] { semaphore.Wait(); });
    EXPECT_FALSE(Returned(third, kStillBlocked));
    semaphore.Notify();
    EXPECT_TRUE(Returned(third, kDeadline));
}

TEST(Semaphore, ResetDiscardsPermitsWithoutReleasingWaiters) {
    Semaphore semaphore(0);
    for (int i = 0; i < 3; ++i) semaphore.Notify();
    semaphore.Reset();
    auto waiter = std::async(std::launch::async, [&] { semaphore.Wait(); });
    EXPECT_FALSE(Returned(waiter, kStillBlocked));
    semaphore.Reset();  // wakes the waiter, which must find no permit
    EXPECT_FALSE(Returned(waiter, kStillBlocked));
    semaphore.Notify();
    EXPECT_TRUE(Returned(waiter, kDeadline));
}

// Read when at least 1.9 ms have passed but fewer than 2, a millisecond timer says 1 where rounding would
// say 2. Clock readings taken around the start and around the reading bound the true time; whatever the
// machine does, the result lies between the whole milliseconds of those bounds. A reading delayed past
// 2 ms cannot tell truncation from rounding and is tried again.
TEST(Timer, ElapsedTruncatesTowardZero) {
    using std::chrono::steady_clock;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto before_start = steady_clock::now();
        const Timer<std::chrono::milliseconds> timer;
        const auto after_start = steady_clock::now();
        while (steady_clock::now() - after_start < 1900us) {
        }
        const auto before_read = steady_clock::now();
        const int64_t elapsed = timer.Elapsed();
        const auto after_read = steady_clock::now();
        EXPECT_GE(elapsed,
                  std::chrono::duration_cast<std::chrono::milliseconds>(before_read - after_start).count());
        EXPECT_LE(elapsed,
                  std::chrono::duration_cast<std::chrono::milliseconds>(after_read - before_start).count());
        if (after_read - before_start < 2ms) {
            EXPECT_EQ(elapsed, 1) << "1.9 ms or more, but less than 2";
            return;
        }
    }
    GTEST_SKIP() << "no reading fell between 1.9 and 2 ms on this machine";
}

TEST(Timer, NewAndRestartedTimersCountFromTheirStart) {
    const Timer<std::chrono::hours> coarse;
    EXPECT_EQ(coarse.Elapsed(), 0);

    Timer<std::chrono::nanoseconds> fine;
    while (fine.Elapsed() == 0) {
    }
    const auto before_restart = fine.Elapsed();
    EXPECT_GT(before_restart, 0);
    const Timer<std::chrono::nanoseconds> reference;
    fine.Start();
    const auto since_restart = fine.Elapsed();
    const auto since_reference = reference.Elapsed();
    EXPECT_LE(since_restart, since_reference);  // restarted after the reference was made
}

}  // namespace
}  // namespace quarn
