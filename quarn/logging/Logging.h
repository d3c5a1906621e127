#pragma once

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "../common/FileSystem.h"
#include "LogConfig.h"

// Every module of a deliverable logs through one logger whose name the build supplies.
#ifndef QUARN_MODULE_LOGGER_NAME
#define QUARN_MODULE_LOGGER_NAME "quarn"
#endif

/// The logging set-up and the module logger.
namespace quarn::logging {

namespace detail {

/// Whether a module of this process has done the logging set-up. Every module that includes this header
/// compiles its own copy of this function, and the library hides its symbols; given default visibility,
/// the flag becomes one unique symbol that the dynamic linker shares among all modules of the process.
__attribute__((visibility("default"))) inline std::atomic<bool>& LoggingSetUpClaimed() {
    static std::atomic<bool> claimed{false};
    return claimed;
}

}  // namespace detail

/// The logging set-up: loads "log.conf" from the configuration directory, or installs the default
/// pattern when there is none (or it cannot be applied). Each module has an instance; the first one
/// constructed in the process does the set-up, the others find it done.
class Instance {
  public:
    /// The default pattern: local time, level, logger name, message.
    static constexpr char log_pattern[30] = "[%Y-%m-%dT%T%z] [%L] <%n>: %v";

    Instance() {
        if (detail::LoggingSetUpClaimed().exchange(true)) return;
        const auto path = std::filesystem::path(filesystem::GetConfigDir()) / filesystem::LogConfigFilename;
        std::error_code ec;
        if (std::filesystem::exists(path, ec) && ApplyLogConfigFile(path.generic_string())) return;
        spdlog::set_pattern(log_pattern, spdlog::pattern_time_type::local);
    }
};

/// The logger of that name: spdlog's default for an empty name, a registered one if it exists, else a
/// new coloured standard-output logger. Never null.
inline std::shared_ptr<spdlog::logger> GetLogger(const std::string& name) {
    if (name.empty()) return spdlog::default_logger();
    if (auto existing = spdlog::get(name)) return existing;
    try {
        return spdlog::stdout_color_mt(name, spdlog::color_mode::automatic);
    } catch (const std::exception&) {
        auto fallback = spdlog::default_logger();
        fallback->error("Error: unable to create logger with name: {0}, using default logger", name);
        return fallback;
    }
}

/// The logger of the module this header is compiled into (named by QUARN_MODULE_LOGGER_NAME; "Rangix"
/// in the library). Any thread.
inline std::shared_ptr<spdlog::logger> GetLoggerForCurrentModule() {
    return GetLogger(QUARN_MODULE_LOGGER_NAME);
}

/// The set-up, done once per process. Initialised before the module loggers that every module defines after
/// including this header.
inline Instance instance;

}  // namespace quarn::logging
