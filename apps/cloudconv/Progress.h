#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>

namespace cloudconv {

/// A one-line progress report (files done of total, frames written, MB/s of source read) that rewrites
/// itself in place. It is shown only on a terminal, so redirected output carries nothing but the reports.
class Progress {
  public:
    Progress(std::ostream& err, bool enabled, std::size_t total_files);
    ~Progress();

    void FileRead(uint64_t bytes);
    void FrameWritten();
    void FileDone();
    /// Clears the line before another message goes to the same stream.
    void Clear();

  private:
    void Show(bool force);

    std::ostream& m_err;
    bool m_enabled;
    std::size_t m_total_files;
    std::size_t m_done_files = 0;
    uint64_t m_frames = 0;
    uint64_t m_bytes = 0;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_last_shown;
};

}  // namespace cloudconv
