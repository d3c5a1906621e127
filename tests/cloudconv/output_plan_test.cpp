// Where the outputs of a run go, planned before any is written.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OutputPlan.h"

namespace cloudconv {
namespace {

namespace fs = std::filesystem;

// One row of the table. An empty bases list stands for a refusal, so a row that plans outputs has
// to name at least one.
struct PlanCase {
    const char* why;
    const char* format;
    std::vector<std::string> relative;  ///< where each source lies below the source directory
    std::vector<std::string> bases;     ///< the planned outputs below "out"; empty when the run is refused
};

// GoogleTest finds this function by argument-dependent lookup and prints the row's name in place
// of the struct's bytes.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.why; }

class OutputPlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(OutputPlanTable, PlansOutputs) {
    const PlanCase& c = GetParam();
    std::vector<FoundSource> sources;
    for (const auto& r : c.relative) sources.push_back({"rec/" + r, r});
    const OutputPlan plan = PlanOutputs(sources, c.format, "out");
    // A refusal has to be complete: a message and no outputs at all.
    if (c.bases.empty()) {
        EXPECT_FALSE(plan.error.empty());
        EXPECT_TRUE(plan.outputs.empty());
        return;
    }
    // Being an ASSERT, this stops at an unexpected refusal and shows its message before the lists
    // are compared.
    ASSERT_EQ(plan.error, "");
    std::vector<std::string> bases;
    for (const auto& output : plan.outputs) bases.push_back(output.base.string());
    // The vectors compare element by element, so the outputs must also come in the order of the
    // sources.
    EXPECT_EQ(bases, c.bases);
}

// A stem is used alone while it is distinct: of a.pcap, a.vk and b.vk, only b.vk becomes out/b,
// and the two that share the stem a keep their extensions. An output may not double as a folder
// either: x.vk beside x/a.vk becomes out/x.vk, because out/x has to be a directory. The first
// field also becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputPlanTable,
    ::testing::Values(
        PlanCase{"stems_when_distinct", "bin", {"a.vk", "b.pcap"}, {"out/a", "out/b"}},
        PlanCase{"same_stem_keeps_extensions",
                 "bin",
                 {"a.pcap", "a.vk", "b.vk"},
                 {"out/a.pcap", "out/a.vk", "out/b"}},
        PlanCase{
            "same_stem_per_file_format", "mcap", {"a.pcap", "a.vk"}, {"out/a.pcap.mcap", "out/a.vk.mcap"}},
        PlanCase{"capture_of_a_capture", "pcap", {"a.pcap", "a.vk"}, {"out/a.pcap.pcap", "out/a.vk.pcap"}},
        PlanCase{"tree_is_mirrored", "pcd", {"d1/a.vk", "d2/a.vk"}, {"out/d1/a", "out/d2/a"}},
        PlanCase{"output_inside_another", "bin", {"x.vk", "x/a.vk"}, {"out/x.vk", "out/x/a.vk"}},
        PlanCase{"dot_dot_stem", "bin", {"...vk"}, {"out/...vk"}},
        PlanCase{"dot_stem", "txt", {"..vk"}, {"out/..vk"}},
        PlanCase{"dot_stems_per_file", "pcap", {"...vk", "..vk"}, {"out/...vk.pcap", "out/..vk.pcap"}},
        PlanCase{"dot_stems_in_a_sub_folder", "las", {"d/...vk"}, {"out/d/...vk"}},
        PlanCase{"vk_keeps_the_name", "vk", {"a.vk", "d/a.vk"}, {"out/a.vk", "out/d/a.vk"}},
        PlanCase{"still_meeting_is_refused", "bin", {"a.pcap", "a.vk", "a.vk.pcap"}, {}},
        PlanCase{"rewrite_beside_a_folder_of_its_name", "vk", {"x.vk", "x.vk/a.vk"}, {}},
        PlanCase{"escaping_relative_path_is_refused", "bin", {"../a.vk"}, {}}),
    [](const auto& info) { return std::string(info.param.why); });

// a.vk keeps its extension because a.pcap shares its stem, and a.vk.pcap has the stem a.vk, so
// both arrive at out/a.vk. The message names those two and not a.pcap.
TEST(OutputPlan, RefusalNamesBothRecordings) {
    const OutputPlan plan = PlanOutputs(
        {{"rec/a.pcap", "a.pcap"}, {"rec/a.vk", "a.vk"}, {"rec/a.vk.pcap", "a.vk.pcap"}}, "bin", "out");
    EXPECT_EQ(plan.error,
              "Error: rec/a.vk and rec/a.vk.pcap would both be written to out/a.vk; rename one of them or "
              "convert them separately");
}

// The rewritten recording keeps its full name, extension included, below the mirrored folder d.
TEST(OutputPlan, RewriteOfVelka1RecordingMirrorsItsFolder) {
    const OutputPlan plan = PlanOutputs({{"rec/d/a.vk", "d/a.vk"}}, "bin", "out");
    ASSERT_EQ(plan.outputs.size(), 1u);
    EXPECT_EQ(plan.outputs[0].rewrite, fs::path("out/d/a.vk"));
}

}  // namespace
}  // namespace cloudconv
