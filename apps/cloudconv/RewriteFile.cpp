/*
 * Makes a uniquely named directory and deletes it with the file in it, unless that file has been
 * renamed away. A flag records that the file is gone, so the destructor can follow either explicit
 * call without touching the file again.
 */
#include "RewriteFile.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#include <stdlib.h>

namespace cloudconv {

namespace fs = std::filesystem;

RewriteFile::RewriteFile(const std::string& output_dir, const std::string& name) {
    const std::string pattern =
        (fs::path(output_dir) / (std::string(kRewriteDirectoryPrefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        m_error = std::generic_category().message(errno);
        return;
    }
    m_dir = buffer.data();
    m_path = (fs::path(m_dir) / name).string();
}

RewriteFile::~RewriteFile() {
    if (!ok()) return;
    std::error_code ec;
    if (!m_file_gone) fs::remove(m_path, ec);
    // Only an empty directory can be removed this way, so the file goes first.
    fs::remove(m_dir, ec);
}

std::error_code RewriteFile::KeepAs(const std::string& target) {
    std::error_code ec;
    fs::rename(m_path, target, ec);
    if (!ec) m_file_gone = true;
    return ec;
}

std::error_code RewriteFile::Remove() {
    std::error_code ec;
    if (!m_file_gone) fs::remove(m_path, ec);
    if (!ec) m_file_gone = true;
    std::error_code dir_ec;
    if (m_file_gone) fs::remove(m_dir, dir_ec);
    return ec;
}

}  // namespace cloudconv
