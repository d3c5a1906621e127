// The hand-over of decoded frames to the thread that writes them.
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FramePipeline.h"
#include "support/Gate.h"

namespace cloudconv {
namespace {

using tovan::lidar::PacketTime;
using tovan::lidar::PointCloud;
using tovan::lidar::PointXYZI;

/// Frame `index` as the reader would leave it: `index % 7 + 1` points and as many packets, all marked
/// with the index.
void Decode(std::size_t index, PointCloud<PointXYZI>& cloud, std::vector<PacketTime>& times) {
    const float mark = static_cast<float>(index);
    for (std::size_t p = 0; p <= index % 7; ++p) {
        cloud.push_back(PointXYZI(mark, mark, mark, mark));
        times.push_back({cloud.size(), index});
    }
}

/// What the writer saw of each frame.
struct Written {
    std::size_t index;
    uint64_t capture_ns;
    bool contents_right;
    const PointXYZI* storage;
};

bool ContentsRight(const PendingFrame& frame) {
    if (frame.cloud.size() != frame.index % 7 + 1 || frame.packet_times.size() != frame.cloud.size())
        return false;
    for (std::size_t p = 0; p < frame.cloud.size(); ++p) {
        if (frame.cloud[p][0] != static_cast<float>(frame.index)) return false;
        if (frame.packet_times[p].points_end != p + 1 || frame.packet_times[p].capture_ns != frame.index)
            return false;
    }
    return true;
}

class FramePipelineModes : public ::testing::TestWithParam<bool> {};

// Every frame reaches the writer once, in order, with its own points and packets, and the storage of
// written frames comes back: a long recording runs in a fixed set of frame buffers.
TEST_P(FramePipelineModes, WritesEveryFrameInOrderInRecycledStorage) {
    constexpr std::size_t kFrames = 2000;
    std::vector<Written> written;
    {
        FramePipeline pipeline(
            [&](const PendingFrame& frame) {
                written.push_back({frame.index, frame.capture_ns, ContentsRight(frame), frame.cloud.data()});
            },
            GetParam());
        PointCloud<PointXYZI> cloud;
        std::vector<PacketTime> times;
        for (std::size_t k = 0; k < kFrames; ++k) {
            cloud.reserve(8);
            Decode(k, cloud, times);
            pipeline.Hand(k, 1000 + k, cloud, times);
            EXPECT_TRUE(cloud.empty());
            EXPECT_TRUE(times.empty());
        }
        pipeline.Finish();
    }
    ASSERT_EQ(written.size(), kFrames);
    std::set<const PointXYZI*> buffers;
    for (std::size_t k = 0; k < kFrames; ++k) {
        EXPECT_EQ(written[k].index, k);
        EXPECT_EQ(written[k].capture_ns, 1000 + k);
        EXPECT_TRUE(written[k].contents_right) << k;
        buffers.insert(written[k].storage);
    }
    EXPECT_LE(buffers.size(), FramePipeline::kInFlight + 1);
}

INSTANTIATE_TEST_SUITE_P(ThreadedAndNot, FramePipelineModes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Threaded" : "OnTheCallersThread"; });

// What the writer throws stops the writing and reaches the reading thread: at a later hand-over or at
// Finish, never lost and never a hang.
TEST(FramePipeline, WriterErrorReachesTheCaller) {
    for (const std::size_t failing : {std::size_t{3}, std::size_t{9}}) {
        std::vector<std::size_t> written;
        std::string caught;
        {
            FramePipeline pipeline(
                [&](const PendingFrame& frame) {
                    if (frame.index == failing) throw std::runtime_error("disk gone");
                    written.push_back(frame.index);
                },
                true);
            PointCloud<PointXYZI> cloud;
            std::vector<PacketTime> times;
            try {
                for (std::size_t k = 0; k < 10; ++k) {
                    Decode(k, cloud, times);
                    pipeline.Hand(k, 0, cloud, times);
                }
                pipeline.Finish();
            } catch (const std::runtime_error& e) {
                caught = e.what();
            }
        }
        EXPECT_EQ(caught, "disk gone") << failing;
        ASSERT_GE(written.size(), failing) << failing;
        written.resize(failing);  // at most the frames before the failing one
        for (std::size_t k = 0; k < failing; ++k) EXPECT_EQ(written[k], k);
    }
}

// A reading that ends early (the reader throws, an earlier file ends the run) leaves the pipeline to its
// destructor: the frames handed over are still written, and the thread is joined before it returns.
TEST(FramePipeline, DestructorWritesWhatWasHandedAndJoins) {
    rangix::test::Gate gate;
    std::vector<std::size_t> written;
    {
        FramePipeline pipeline(
            [&](const PendingFrame& frame) {
                gate.Wait();
                written.push_back(frame.index);
            },
            true);
        PointCloud<PointXYZI> cloud;
        std::vector<PacketTime> times;
        for (std::size_t k = 0; k < FramePipeline::kInFlight; ++k) {
            Decode(k, cloud, times);
            pipeline.Hand(k, 0, cloud, times);  // does not wait: the writer holds at most kInFlight
        }
        gate.Open();
    }
    std::vector<std::size_t> handed(FramePipeline::kInFlight);
    std::iota(handed.begin(), handed.end(), std::size_t{0});
    EXPECT_EQ(written, handed);
}

}  // namespace
}  // namespace cloudconv
