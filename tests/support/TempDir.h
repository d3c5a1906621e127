#pragma once

#include <filesystem>
#include <string>

namespace rangix::test {

/// A fresh directory under the system's temporary directory, removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

  private:
    std::filesystem::path m_path;
};

/// Writes `bytes` to `path`, replacing any file there.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);
/// The whole content of `path`.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace rangix::test
