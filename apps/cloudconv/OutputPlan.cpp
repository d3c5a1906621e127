#include "OutputPlan.h"

#include <map>
#include <set>

namespace cloudconv {
namespace {

namespace fs = std::filesystem;

/// What the format appends to the base name of a recording's output.
std::string Suffix(const std::string& format) {
    if (format == "mcap" || format == "pcap") return "." + format;
    return {};
}

/// The output of `source` below the output directory, named after its stem or, when `whole_name`, after
/// its file name. -f vk keeps the file name: the rewritten recording is a recording of the same kind.
fs::path RelativeOutput(const FoundSource& source, const std::string& format, bool whole_name) {
    const fs::path name = source.relative.filename();
    const fs::path stem = name.stem();
    const bool stem_usable = !stem.empty() && stem != "." && stem != "..";
    const bool keep_name = whole_name || format == "vk" || !stem_usable;
    return source.relative.parent_path() / ((keep_name ? name : stem).string() + Suffix(format));
}

/// True when `relative` stays below the directory it is relative to.
bool StaysInside(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    for (const auto& part : relative) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

/// Index of another output that is `relative[i]` or lies inside it or contains it; -1 when none does.
/// `by_path` maps each output to the indices that chose it.
int Meeting(std::size_t i, const std::vector<fs::path>& relative,
            const std::map<fs::path, std::vector<std::size_t>>& by_path) {
    for (std::size_t other : by_path.at(relative[i])) {
        if (other != i) return static_cast<int>(other);
    }
    // An output that holds another one is an ancestor of it; checking each output's ancestors finds
    // every such pair from the inner side.
    for (fs::path up = relative[i].parent_path(); !up.empty(); up = up.parent_path()) {
        if (const auto it = by_path.find(up); it != by_path.end())
            return static_cast<int>(it->second.front());
    }
    return -1;
}

/// For each output, another one it meets, or -1.
std::vector<int> FindMeetings(const std::vector<fs::path>& relative) {
    std::map<fs::path, std::vector<std::size_t>> by_path;
    for (std::size_t i = 0; i < relative.size(); ++i) by_path[relative[i]].push_back(i);
    std::vector<int> meets(relative.size(), -1);
    for (std::size_t i = 0; i < relative.size(); ++i) {
        const int other = Meeting(i, relative, by_path);
        if (other < 0) continue;
        meets[i] = other;
        if (meets[other] < 0) meets[other] = static_cast<int>(i);
    }
    return meets;
}

}  // namespace

OutputPlan PlanOutputs(const std::vector<FoundSource>& sources, const std::string& format,
                       const fs::path& output_dir) {
    OutputPlan plan;
    std::vector<fs::path> relative;
    for (const auto& source : sources) relative.push_back(RelativeOutput(source, format, false));
    const std::vector<int> first = FindMeetings(relative);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (first[i] >= 0) relative[i] = RelativeOutput(sources[i], format, true);
    }
    const std::vector<int> still = FindMeetings(relative);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        if (!StaysInside(relative[i])) {
            plan.error = "Error: the output of " + sources[i].path + " would not lie inside " +
                         output_dir.string() + "; rename the file";
            return plan;
        }
        if (still[i] >= 0) {
            const auto& other = sources[static_cast<std::size_t>(still[i])];
            const fs::path mine = output_dir / relative[i];
            const fs::path theirs = output_dir / relative[static_cast<std::size_t>(still[i])];
            const std::string where = mine == theirs ? "would both be written to " + mine.string()
                                                     : "would be written to " + mine.string() + " and " +
                                                           theirs.string() + ", one inside the other";
            plan.error = "Error: " + sources[i].path + " and " + other.path + " " + where +
                         "; rename one of them or convert them separately";
            return plan;
        }
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const fs::path rewrite =
            output_dir / sources[i].relative.parent_path() / sources[i].relative.filename();
        plan.outputs.push_back({output_dir / relative[i], rewrite});
    }
    return plan;
}

}  // namespace cloudconv
