#include "support/FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <spdlog/spdlog.h>

namespace rangix::fuzz {
namespace {

/// Memory-backed when the machine has it: the writers under test sync their files, which on a disk would
/// cost more than everything else an input does.
std::filesystem::path ScratchParent() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return std::filesystem::temp_directory_path();
}

/// One directory per process, so that parallel fuzzing jobs never share files.
class Scratch {
  public:
    Scratch() {
        std::string pattern = (ScratchParent() / "rangix-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch directory");
        m_path = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

Scratch& TheScratch() {
    static Scratch scratch;
    return scratch;
}

}  // namespace

const std::string& ScratchDir() { return TheScratch().path(); }

std::string WriteScratchFile(const std::string& name, const uint8_t* data, std::size_t size) {
    const std::string path = ScratchDir() + "/" + name;
    std::ofstream ofs(path, std::ios::binary | std::ios::trunc);
    ofs.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    ofs.close();
    if (!ofs) Violation(__FILE__, __LINE__, "cannot write the scratch file " + path);
    return path;
}

void Violation(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "\n*** contract broken at %s:%d: %s\n", file, line, what.c_str());
    std::abort();
}

void SilenceLibraryLog() {
    spdlog::set_level(spdlog::level::off);
    if (auto logger = spdlog::get("Rangix")) logger->set_level(spdlog::level::off);
}

}  // namespace rangix::fuzz
