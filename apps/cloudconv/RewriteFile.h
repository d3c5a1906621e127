#pragma once

#include <string>
#include <system_error>

namespace cloudconv {

/// Names of the private directories below, which a search for recordings passes over.
constexpr char kRewriteDirectoryPrefix[] = ".cloudconv-";

/// Where a Velka 1 recording is rewritten before it is read: a file named like the source, alone in a
/// private directory made inside the output directory. The directory keeps the file out of reach of a
/// later run, whose search for recordings passes over such directories, even if this process dies; the
/// guard removes both on every path unless the file was moved to where it is kept.
class RewriteFile {
  public:
    /// Makes the private directory; `error` says why when `ok()` is false.
    RewriteFile(const std::string& output_dir, const std::string& name);
    ~RewriteFile();
    RewriteFile(const RewriteFile&) = delete;
    RewriteFile& operator=(const RewriteFile&) = delete;

    bool ok() const { return !m_dir.empty(); }
    const std::string& error() const { return m_error; }
    /// The file to write and read.
    const std::string& path() const { return m_path; }

    /// Moves the file to `target`, replacing what is there; the guard then removes only its directory.
    std::error_code KeepAs(const std::string& target);
    /// Removes the file and its directory now; the error of removing the file, if any.
    std::error_code Remove();

  private:
    std::string m_dir;
    std::string m_path;
    std::string m_error;
    bool m_file_gone = false;
};

}  // namespace cloudconv
