#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "LogConfigEntry.h"

namespace quarn::logging::detail {

/// The multi-threaded or the single-threaded variant of a sink.
template <class Mt, class St, class... Args>
spdlog::sink_ptr MakeSinkVariant(bool multi_threaded, Args&&... args) {
    if (multi_threaded) return std::make_shared<Mt>(std::forward<Args>(args)...);
    return std::make_shared<St>(std::forward<Args>(args)...);
}

/// The file name a file sink writes to, with its directory created when the entry asks for it.
inline std::string SinkFileName(const ConfigEntry& entry, const char* key) {
    const std::string file = entry.RequiredString(key);
    if (entry.OptionalBool("create_parent_dir").value_or(false)) {
        const auto parent = std::filesystem::path(file).parent_path();
        std::error_code ec;
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        if (ec) entry.Fail(fmt::format("cannot create directory {}: {}", parent.string(), ec.message()));
    }
    return file;
}

/// The sink a `[[sink]]` entry declares, with its level.
inline spdlog::sink_ptr MakeSink(const ConfigEntry& entry) {
    using namespace spdlog::sinks;
    const std::string type = entry.RequiredString("type");
    const bool multi_threaded = type.size() > 3 && type.compare(type.size() - 3, 3, "_mt") == 0;
    const bool single_threaded = type.size() > 3 && type.compare(type.size() - 3, 3, "_st") == 0;
    const std::string kind = (multi_threaded || single_threaded) ? type.substr(0, type.size() - 3) : "";

    spdlog::sink_ptr sink;
    if (kind == "stdout_sink") {
        sink = MakeSinkVariant<stdout_sink_mt, stdout_sink_st>(multi_threaded);
    } else if (kind == "stderr_sink") {
        sink = MakeSinkVariant<stderr_sink_mt, stderr_sink_st>(multi_threaded);
    } else if (kind == "color_stdout_sink") {
        sink = MakeSinkVariant<stdout_color_sink_mt, stdout_color_sink_st>(multi_threaded);
    } else if (kind == "color_stderr_sink") {
        sink = MakeSinkVariant<stderr_color_sink_mt, stderr_color_sink_st>(multi_threaded);
    } else if (kind == "basic_file_sink") {
        const std::string file = SinkFileName(entry, "filename");
        const bool truncate = entry.OptionalBool("truncate").value_or(false);
        sink = MakeSinkVariant<basic_file_sink_mt, basic_file_sink_st>(multi_threaded, file, truncate);
    } else if (kind == "rotating_file_sink") {
        const std::string file = SinkFileName(entry, "base_filename");
        const std::size_t max_size = ParseByteSize(entry, "max_size");
        const auto max_files = static_cast<std::size_t>(entry.RequiredInteger("max_files", 0, 200000));
        sink = MakeSinkVariant<rotating_file_sink_mt, rotating_file_sink_st>(multi_threaded, file, max_size,
                                                                             max_files);
    } else if (kind == "daily_file_sink") {
        const std::string file = SinkFileName(entry, "base_filename");
        const auto hour = static_cast<int>(entry.RequiredInteger("rotation_hour", 0, 23));
        const auto minute = static_cast<int>(entry.RequiredInteger("rotation_minute", 0, 59));
        sink = MakeSinkVariant<daily_file_sink_mt, daily_file_sink_st>(multi_threaded, file, hour, minute);
    } else if (kind == "null_sink") {
        sink = MakeSinkVariant<null_sink_mt, null_sink_st>(multi_threaded);
    } else {
        entry.Fail(fmt::format("unknown sink type \"{}\"", type));
    }
    if (const auto level = entry.OptionalLevel("level")) sink->set_level(*level);
    return sink;
}

}  // namespace quarn::logging::detail
