#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FileScheduler.h"
#include "OutputOrder.h"

namespace cloudconv {
namespace {

// A file waits for every earlier file's decision, and a failure anywhere before it settles its answer
// at once, even while files before the failure are still undecided.
TEST(OutputOrder, LaterFilesWaitForEarlierDecisions) {
    OutputOrder order(5);
    EXPECT_TRUE(order.WaitForEarlierFiles(0));
    std::atomic<bool> answered{false};
    bool answer = false;
    std::thread third([&] {
        answer = order.WaitForEarlierFiles(2);
        answered = true;
    });
    order.Pass(1);
    EXPECT_FALSE(answered);  // file 0 has not decided; the thread must still be waiting
    order.Pass(0);
    third.join();
    EXPECT_TRUE(answer);

    std::thread fifth([&] { answer = order.WaitForEarlierFiles(4); });
    order.Fail(3);  // file 2 is still undecided
    fifth.join();
    EXPECT_FALSE(answer);
    EXPECT_TRUE(order.EndedBefore(4));
    EXPECT_FALSE(order.EndedBefore(3));
}

TEST(OutputOrder, AFileThatEndsWithoutDecidingLetsTheNextOneGo) {
    OutputOrder order(2);
    { OutputTurn turn(order, 0); }
    EXPECT_TRUE(order.WaitForEarlierFiles(1));
}

// Reports arrive in file order whatever order the workers finish in; a refused report stops the
// hand-out and every thread is joined before the call returns.
TEST(FileScheduler, DeliversInFileOrderAndStopsWhenRefused) {
    constexpr std::size_t kFiles = 40;
    for (const std::size_t workers : {1u, 3u, 64u}) {
        std::vector<std::size_t> delivered;
        std::atomic<std::size_t> started{0};
        std::atomic<bool> bad_worker{false};
        ConvertInFileOrder(
            kFiles, workers,
            [&](std::size_t file, std::size_t worker) {
                ++started;
                if (worker >= std::min(workers, kFiles)) bad_worker = true;
                FileReport report;
                report.Out(std::to_string(file));
                if (file == 30) report.outcome = FileReport::Outcome::EndsRun;
                return report;
            },
            [&](FileReport& report) {
                delivered.push_back(std::stoul(report.lines.at(0).text));
                return report.outcome != FileReport::Outcome::EndsRun;
            },
            [] {});
        ASSERT_EQ(delivered.size(), 31u) << workers;
        for (std::size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(delivered[i], i) << workers;
        EXPECT_FALSE(bad_worker) << workers;
        if (workers == 1) {
            EXPECT_EQ(started, 31u);  // one at a time: nothing after the refused file starts
        }
    }
}

}  // namespace
}  // namespace cloudconv
