#pragma once

// The library's exceptions become the classes of rangix.errors with the same message text.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <rangix/Exceptions.h>

namespace rangix::python {

/// A failure the library reported by its result rather than by an exception; raised in Python as the
/// class of rangix.errors named `python_class`.
class ReportedFailure : public std::runtime_error {
  public:
    ReportedFailure(const char* python_class, const std::string& message)
        : std::runtime_error(message), m_python_class(python_class) {}

    const char* PythonClass() const { return m_python_class; }

  private:
    const char* m_python_class;
};

/// Runs `call`, which opens `path`: the library's error for a file that does not exist (NonexistentFile,
/// or BadFile from a reader that says it cannot open it) is raised as FileMissing, which is a BadFile, a
/// NonexistentFile and Python's FileNotFoundError.
template <class Call>
auto OpeningFile(const std::filesystem::path& path, Call call) {
    const auto missing = [&] {
        std::error_code error;
        return !std::filesystem::exists(path, error) && !error;
    };
    try {
        return call();
    } catch (const tovan::lidar::NonexistentFile& e) {
        if (missing()) throw ReportedFailure("FileMissing", e.what());
        throw;
    } catch (const tovan::lidar::BadFile& e) {
        if (missing()) throw ReportedFailure("FileMissing", e.what());
        throw;
    }
}

/// Registers the translation of the library's exception families (and of ReportedFailure).
void RegisterErrorTranslation();

}  // namespace rangix::python
