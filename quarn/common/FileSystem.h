#pragma once

#include <filesystem>
#include <string>

namespace quarn::filesystem {

static constexpr char ConfigFolderName[] = "config";
static constexpr char LogConfigFilename[] = "log.conf";

/// The working directory's "config" folder, computed anew at every call; it need not exist.
inline std::string GetConfigDir() { return (std::filesystem::current_path() / ConfigFolderName).string(); }

}  // namespace quarn::filesystem
