#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace rangix::test {

/// Collects what a logger (by default the library's) writes while the capture lives, next to the logger's
/// own sinks. The logger passes every level meanwhile, so debug diagnostics can be checked too.
class LogCapture {
  public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    explicit LogCapture(std::shared_ptr<spdlog::logger> logger = spdlog::get("Rangix"))
        : m_logger(std::move(logger)), m_sink(std::make_shared<Sink>()) {
        if (!m_logger) return;
        m_level = m_logger->level();
        m_logger->set_level(spdlog::level::trace);
        m_logger->sinks().push_back(m_sink);
    }
    ~LogCapture() {
        if (!m_logger) return;
        auto& sinks = m_logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
        m_logger->set_level(m_level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool Attached() const { return m_logger != nullptr; }
    std::vector<Line> Lines() const { return m_sink->Lines(); }

    /// Waits until a message equal to `text` has been captured; false after `timeout`.
    bool WaitForLine(const std::string& text, std::chrono::seconds timeout = std::chrono::seconds(60)) {
        return m_sink->WaitFor(text, timeout);
    }

    /// Every captured message, each followed by a line feed.
    std::string Text() const {
        std::string text;
        for (const auto& line : Lines()) text += line.text + "\n";
        return text;
    }

  private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
      public:
        std::vector<Line> Lines() {
            std::lock_guard<std::mutex> lock(this->mutex_);
            return m_lines;
        }
        bool WaitFor(const std::string& text, std::chrono::seconds timeout) {
            std::unique_lock<std::mutex> lock(this->mutex_);
            return m_added.wait_for(lock, timeout, [&] {
                return std::any_of(m_lines.begin(), m_lines.end(),
                                   [&](const Line& l) { return l.text == text; });
            });
        }

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            m_lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
            m_added.notify_all();
        }
        void flush_() override {}

      private:
        std::vector<Line> m_lines;
        std::condition_variable m_added;
    };

    std::shared_ptr<spdlog::logger> m_logger;
    std::shared_ptr<Sink> m_sink;
    spdlog::level::level_enum m_level = spdlog::level::info;
};

/// Asserts that exactly one line was logged, at error level, with `text`.
inline void ExpectSingleError(const LogCapture& log, const std::string& text) {
    ASSERT_TRUE(log.Attached()) << "the logger is not registered";
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].text, text);
}

}  // namespace rangix::test
