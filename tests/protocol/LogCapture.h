/*
 * Hooks an extra sink onto the spdlog logger registered as "Rangix", so a test can read what is
 * logged between construction and destruction of the capture. Messages arrive in sink_it_, which
 * stores level and text, and Lines() hands out a copy. Without such a logger nothing is attached
 * and Lines() stays empty, which is why ExpectSingleError asks Attached() first.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace rangix::test {

/// Collects what the library logs while it lives, next to the library's own sinks.
class LogCapture {
  public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    LogCapture() : m_logger(spdlog::get("Rangix")), m_sink(std::make_shared<Sink>()) {
        if (m_logger) m_logger->sinks().push_back(m_sink);
    }
    ~LogCapture() {
        if (!m_logger) return;
        auto& sinks = m_logger->sinks();
        for (auto it = sinks.begin(); it != sinks.end(); ++it) {
            if (*it == m_sink) {
                sinks.erase(it);
                break;
            }
        }
    }
    // A copy would share the sink, and the first destructor to run would detach it for both.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool Attached() const { return m_logger != nullptr; }
    std::vector<Line> Lines() const { return m_sink->Lines(); }

  private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
      public:
        std::vector<Line> Lines() {
            // base_sink already holds this mutex when it calls sink_it_, so that method must not
            // lock it, while this reader has to.
            std::lock_guard<std::mutex> lock(this->mutex_);
            return m_lines;
        }

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // The payload is a view into the message's buffer, so the text is copied here.
            m_lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

      private:
        std::vector<Line> m_lines;
    };

    std::shared_ptr<spdlog::logger> m_logger;
    std::shared_ptr<Sink> m_sink;
};

/// Asserts that exactly one line was logged, at error level, with `text`.
inline void ExpectSingleError(const LogCapture& log, const std::string& text) {
    ASSERT_TRUE(log.Attached()) << "the library's logger is not registered";
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_EQ(lines[0].text, text);
}

}  // namespace rangix::test
