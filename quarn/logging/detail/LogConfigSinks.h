#pragma once

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <spdlog/details/os.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <syslog.h>
#include <unistd.h>

#include "LogConfigEntry.h"

namespace quarn::logging::detail {

/// A `[[sink]]` entry checked but not yet made. Making a file sink opens its file, which may create or
/// truncate it, so that waits until the whole configuration has been checked.
struct SinkPlan {
    std::string file;  ///< the file the sink opens when made; empty for sinks without one
    std::function<spdlog::sink_ptr()> make;
};

/// The multi-threaded or the single-threaded variant of a sink, made when the plan is carried out.
template <class Mt, class St, class... Args>
std::function<spdlog::sink_ptr()> SinkVariant(bool multi_threaded, Args... args) {
    return [=]() -> spdlog::sink_ptr {
        if (multi_threaded) return std::make_shared<Mt>(args...);
        return std::make_shared<St>(args...);
    };
}

/// Why `file` could not be opened for appending by this process without creating anything on the way
/// there, or nothing when it could. Missing directories count as creatable when an existing ancestor
/// is writable, as spdlog creates them.
inline std::optional<std::string> FileCannotBeOpened(const std::string& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path(file);
    const auto status = fs::status(path, ec);
    if (fs::exists(status)) {
        if (fs::is_directory(status)) return "it is a directory";
        if (::access(path.c_str(), W_OK) != 0) return std::generic_category().message(errno);
        return std::nullopt;
    }
    fs::path ancestor = path.parent_path();
    while (!ancestor.empty() && !fs::exists(ancestor, ec)) ancestor = ancestor.parent_path();
    if (ancestor.empty()) ancestor = ".";
    if (!fs::is_directory(ancestor, ec)) return ancestor.string() + " is not a directory";
    if (::access(ancestor.c_str(), W_OK | X_OK) != 0)
        return ancestor.string() + ": " + std::generic_category().message(errno);
    return std::nullopt;
}

/// The file name a file sink writes to. spdlog creates missing directories on its own, so
/// `create_parent_dir` (which asks for that) is only checked for its type.
inline std::string SinkFileName(const ConfigEntry& entry, const char* key) {
    entry.OptionalBool("create_parent_dir");
    return entry.RequiredString(key);
}

/// syslog's facility codes: LOG_KERN (0) to LOG_LOCAL7, each a multiple of 8.
inline int SyslogFacility(const ConfigEntry& entry) {
    const auto facility = entry.OptionalInteger("syslog_facility", 0, LOG_LOCAL7).value_or(LOG_USER);
    if (facility % 8 != 0)
        entry.Fail(fmt::format("field 'syslog_facility' is {}, not a facility code", facility));
    return static_cast<int>(facility);
}

/// The sink a `[[sink]]` entry declares, with its level, checked but not yet made.
inline SinkPlan PlanSink(const ConfigEntry& entry) {
    using namespace spdlog::sinks;
    const std::string type = entry.RequiredString("type");
    const bool multi_threaded = type.size() > 3 && type.compare(type.size() - 3, 3, "_mt") == 0;
    const bool single_threaded = type.size() > 3 && type.compare(type.size() - 3, 3, "_st") == 0;
    const std::string kind = (multi_threaded || single_threaded) ? type.substr(0, type.size() - 3) : "";

    SinkPlan plan;
    if (kind == "stdout_sink") {
        plan.make = SinkVariant<stdout_sink_mt, stdout_sink_st>(multi_threaded);
    } else if (kind == "stderr_sink") {
        plan.make = SinkVariant<stderr_sink_mt, stderr_sink_st>(multi_threaded);
    } else if (kind == "color_stdout_sink") {
        plan.make = SinkVariant<stdout_color_sink_mt, stdout_color_sink_st>(multi_threaded);
    } else if (kind == "color_stderr_sink") {
        plan.make = SinkVariant<stderr_color_sink_mt, stderr_color_sink_st>(multi_threaded);
    } else if (kind == "basic_file_sink") {
        plan.file = SinkFileName(entry, "filename");
        const bool truncate = entry.OptionalBool("truncate").value_or(false);
        plan.make = SinkVariant<basic_file_sink_mt, basic_file_sink_st>(multi_threaded, plan.file, truncate);
    } else if (kind == "rotating_file_sink") {
        plan.file = SinkFileName(entry, "base_filename");
        const std::size_t max_size = ParseByteSize(entry, "max_size");
        const auto max_files = static_cast<std::size_t>(entry.RequiredInteger("max_files", 0, 200000));
        plan.make = SinkVariant<rotating_file_sink_mt, rotating_file_sink_st>(multi_threaded, plan.file,
                                                                              max_size, max_files);
    } else if (kind == "daily_file_sink") {
        const std::string base = SinkFileName(entry, "base_filename");
        const auto hour = static_cast<int>(entry.RequiredInteger("rotation_hour", 0, 23));
        const auto minute = static_cast<int>(entry.RequiredInteger("rotation_minute", 0, 59));
        plan.file = daily_filename_calculator::calc_filename(base, spdlog::details::os::localtime());
        plan.make = SinkVariant<daily_file_sink_mt, daily_file_sink_st>(multi_threaded, base, hour, minute);
    } else if (kind == "null_sink") {
        plan.make = SinkVariant<null_sink_mt, null_sink_st>(multi_threaded);
    } else if (kind == "syslog_sink") {
        const std::string ident = entry.OptionalString("ident").value_or("");
        const auto option = static_cast<int>(
            entry
                .OptionalInteger("syslog_option", 0,
                                 LOG_PID | LOG_CONS | LOG_ODELAY | LOG_NDELAY | LOG_NOWAIT | LOG_PERROR)
                .value_or(0));
        const int facility = SyslogFacility(entry);
        plan.make =
            SinkVariant<syslog_sink_mt, syslog_sink_st>(multi_threaded, ident, option, facility, false);
    } else if (kind == "msvc_sink") {
        entry.Fail(fmt::format("sink type \"{}\" exists only on Windows", type));
    } else {
        entry.Fail(fmt::format("unknown sink type \"{}\"", type));
    }

    const auto level = entry.OptionalLevel("level");
    plan.make = [make = std::move(plan.make), level, label = entry.Label()]() -> spdlog::sink_ptr {
        try {
            spdlog::sink_ptr sink = make();
            if (level) sink->set_level(*level);
            return sink;
        } catch (const spdlog::spdlog_ex& e) {
            throw LogConfigError(label + ": " + e.what());
        }
    };
    return plan;
}

}  // namespace quarn::logging::detail
