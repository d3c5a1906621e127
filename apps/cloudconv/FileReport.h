#pragma once

#include <string>
#include <vector>

namespace cloudconv {

/// What the conversion of one source file says and how it ended. A file's lines are collected while it
/// is converted and printed together afterwards, so that files converted side by side report exactly
/// as they would one after another.
struct FileReport {
    enum class Outcome {
        Converted,  ///< every output written
        Failed,     ///< reported; the run goes on with the next file
        EndsRun,    ///< reported; no later file may be converted
        Cancelled,  ///< an earlier file ended the run before this one wrote anything; nothing to report
    };
    struct Line {
        bool to_error;  ///< standard error rather than standard output
        std::string text;
    };

    void Out(std::string text) { lines.push_back({false, std::move(text)}); }
    void Err(std::string text) { lines.push_back({true, std::move(text)}); }

    Outcome outcome = Outcome::Converted;
    /// Damaged records were passed over: the frames after them were converted, the damage was reported.
    bool skipped_data = false;
    std::vector<Line> lines;
};

}  // namespace cloudconv
