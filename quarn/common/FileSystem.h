#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

/// The configuration directory.
namespace quarn::filesystem {

static constexpr char ConfigFolderName[] = "config";     ///< the sub-directory of the working directory
static constexpr char LogConfigFilename[] = "log.conf";  ///< the logging configuration in it
/// The environment variable that names another configuration folder (a program's --config sets it, so
/// that the library reads the same folder as the program).
static constexpr char ConfigDirVariable[] = "RANGIX_CONFIG_DIR";

/// The working directory's "config" folder, computed anew at every call; it need not exist. Without a
/// working directory (it was removed, say) the bare relative name is returned: it names nothing, exactly
/// like a missing configuration directory, and asking never fails. A non-empty RANGIX_CONFIG_DIR names
/// the folder instead.
inline std::string GetConfigDir() {
    if (const char* named = std::getenv(ConfigDirVariable); named != nullptr && *named != '\0') return named;
    std::error_code ec;
    const std::filesystem::path working_directory = std::filesystem::current_path(ec);
    if (ec) return ConfigFolderName;
    return (working_directory / ConfigFolderName).string();
}

}  // namespace quarn::filesystem
