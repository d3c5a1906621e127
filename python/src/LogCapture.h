#pragma once

// The library reports some failures only by a false or empty result after logging the reason. Python
// raises instead, and the exception should carry the reason the library gave: while a capture is active on
// a thread, the error lines the library logs on that thread are kept for it.

#include <string>

namespace rangix::python {

/// Adds the capturing sink to the library's logger; called once when the module is imported.
void InstallErrorCapture();

/// Sets the level from which the library's own log output (standard output, or what log.conf chose)
/// shows lines: "trace", "debug", "info", "warning", "error", "critical" or "off". The lines raised as
/// exceptions are still captured. Raises ValueError for another name.
void SetLogLevel(const std::string& level);

/// Collects the error lines the library logs on this thread while the object lives.
class ErrorCapture {
  public:
    ErrorCapture();
    ~ErrorCapture();
    ErrorCapture(const ErrorCapture&) = delete;
    ErrorCapture& operator=(const ErrorCapture&) = delete;

    /// The lines captured so far joined by "; ", or `fallback` when there are none (logging switched off).
    std::string Message(const std::string& fallback) const;

  private:
    ErrorCapture* m_outer;
};

}  // namespace rangix::python
