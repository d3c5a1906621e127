#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <thread>

namespace cloudconv {

/// A one-line progress report (files done of total, frames written, MB/s of source read) that rewrites
/// itself in place. It is shown only on a terminal, so redirected output carries nothing but the reports.
/// Any thread may count; only the thread that made it draws, so the line never cuts into a message.
class Progress {
  public:
    Progress(std::ostream& err, bool enabled, std::size_t total_files);
    ~Progress();

    void FileRead(uint64_t bytes);
    void FrameWritten();
    void FileDone();
    /// Redraws the line if it is due; for the drawing thread while it waits.
    void Refresh();
    /// Clears the line before another message goes to the same stream.
    void Clear();

  private:
    bool OnDrawingThread() const { return std::this_thread::get_id() == m_drawer; }
    void Show(bool force);

    std::ostream& m_err;
    const bool m_enabled;
    const std::size_t m_total_files;
    const std::thread::id m_drawer;
    std::atomic<std::size_t> m_done_files{0};
    std::atomic<uint64_t> m_frames{0};
    std::atomic<uint64_t> m_bytes{0};
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_last_shown;
};

}  // namespace cloudconv
