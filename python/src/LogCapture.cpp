#include "LogCapture.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace rangix::python {
namespace {

// The library logs through one logger of this name.
constexpr char kLibraryLogger[] = "Rangix";

thread_local ErrorCapture* t_capture = nullptr;
thread_local std::vector<std::string> t_lines;

/// Keeps error lines for the capture active on the logging thread; other threads pass through untouched.
/// Only thread-local state is touched, so no lock is needed.
class CaptureSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (t_capture == nullptr || msg.level < spdlog::level::err) return;
        t_lines.emplace_back(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
};

}  // namespace

void InstallErrorCapture() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The library creates its logger while it is loaded, before this module; at import no device
        // thread can be logging yet, so the sink list may be extended.
        if (auto logger = spdlog::get(kLibraryLogger))
            logger->sinks().push_back(std::make_shared<CaptureSink>());
    });
}

void SetLogLevel(const std::string& level) {
    const auto parsed = spdlog::level::from_str(level == "warning" ? "warn" : level);
    // from_str answers "off" for any name it does not know.
    if (parsed == spdlog::level::off && level != "off") {
        throw std::invalid_argument("unknown log level '" + level +
                                    "': use trace, debug, info, warning, error, critical or off");
    }
    auto logger = spdlog::get(kLibraryLogger);
    if (!logger) return;
    // The logger itself must still pass errors on, or the capture would miss them; the output sinks
    // filter instead.
    logger->set_level(std::min(parsed, spdlog::level::err));
    for (const auto& sink : logger->sinks()) {
        if (dynamic_cast<CaptureSink*>(sink.get()) == nullptr) sink->set_level(parsed);
    }
}

ErrorCapture::ErrorCapture() : m_outer(t_capture) {
    if (m_outer == nullptr) t_lines.clear();
    t_capture = this;
}

ErrorCapture::~ErrorCapture() {
    t_capture = m_outer;
    if (m_outer == nullptr) t_lines.clear();
}

std::string ErrorCapture::Message(const std::string& fallback) const {
    if (t_lines.empty()) return fallback;
    std::string joined;
    for (const auto& line : t_lines) {
        if (!joined.empty()) joined += "; ";
        joined += line;
    }
    return joined;
}

}  // namespace rangix::python
