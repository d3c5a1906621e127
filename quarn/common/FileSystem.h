#pragma once

#include <filesystem>
#include <string>
#include <system_error>

/// The configuration directory.
namespace quarn::filesystem {

static constexpr char ConfigFolderName[] = "config";     ///< the sub-directory of the working directory
static constexpr char LogConfigFilename[] = "log.conf";  ///< the logging configuration in it

/// The working directory's "config" folder, computed anew at every call; it need not exist. Without a
/// working directory (it was removed, say) the bare relative name is returned: it names nothing, exactly
/// like a missing configuration directory, and asking never fails.
inline std::string GetConfigDir() {
    std::error_code ec;
    const std::filesystem::path working_directory = std::filesystem::current_path(ec);
    if (ec) return ConfigFolderName;
    return (working_directory / ConfigFolderName).string();
}

}  // namespace quarn::filesystem
