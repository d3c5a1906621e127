#pragma once

#include <string>
#include <vector>

#include "OutputPlan.h"

namespace cloudconv {

/// The recordings named by `source`, in path order: `source` itself when it is a recording (.vk, .pcap,
/// .pcapng), or every recording in the directory it names and in the directories below it, except the
/// directory `skipped` (the output directory, whose contents are outputs; empty for none) and the private
/// directories of rewrites. Directory links are not followed. Sets `error` when a directory cannot be
/// searched.
std::vector<FoundSource> CollectSourceFiles(const std::string& source, const std::string& skipped,
                                            std::string& error);

}  // namespace cloudconv
