#pragma once

// The library's exceptions become the classes of rangix.errors with the same message text.

#include <stdexcept>
#include <string>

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

/// Registers the translation of the library's exception families (and of ReportedFailure).
void RegisterErrorTranslation();

}  // namespace rangix::python
