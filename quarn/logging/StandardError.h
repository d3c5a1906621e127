#pragma once

#include <filesystem>
#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "../common/FileSystem.h"
#include "Logging.h"

namespace quarn::logging {

/// For programs whose standard output carries their data and reports: unless a "log.conf" in the
/// configuration directory governs the logging, every logger (the library's included, which exist once it
/// is loaded) writes to standard error instead, coloured when it is a terminal, in the default pattern.
/// Call at the start of main, before any other thread logs: the sinks are swapped in place.
inline void LogToStandardErrorUnlessConfigured() {
    std::error_code ec;
    try {
        const auto conf = std::filesystem::path(filesystem::GetConfigDir()) / filesystem::LogConfigFilename;
        if (std::filesystem::exists(conf, ec)) return;
    } catch (const std::exception&) {
        // Without a working directory there is no log.conf either.
    }
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
    sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(Instance::log_pattern, spdlog::pattern_time_type::local));
    spdlog::apply_all([&sink](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks() = {sink}; });
}

}  // namespace quarn::logging
