/*
 * Attaches a string-backed sink to an existing spdlog logger for as long as an object lives, so a
 * test can read back what was logged, and detaches it on destruction.
 */
#pragma once

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace rangix::test {

/// Collects what the library's logger writes while it lives (message text only).
class LogCapture {
  public:
    LogCapture()
        : m_logger(spdlog::get("Rangix")), m_sink(std::make_shared<spdlog::sinks::ostream_sink_st>(m_out)) {
        m_sink->set_pattern("%v");
        if (m_logger) m_logger->sinks().push_back(m_sink);
    }
    ~LogCapture() {
        if (!m_logger) return;
        auto& sinks = m_logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return m_out.str(); }

  private:
    // Declared before the sink, which keeps a reference to this stream and so must be built after
    // it.
    std::ostringstream m_out;
    std::shared_ptr<spdlog::logger> m_logger;
    std::shared_ptr<spdlog::sinks::ostream_sink_st> m_sink;
};

}  // namespace rangix::test
