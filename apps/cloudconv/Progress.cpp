/*
 * Counts bytes, frames and finished files in atomics from whatever thread reports them, then
 * redraws the status line if the caller is the constructing thread. File events force a redraw,
 * while frames and idle refreshes are limited by the time of the last draw. That time needs no
 * lock, because only the drawing thread gets as far as using it.
 */
#include "Progress.h"

#include <fmt/format.h>

namespace cloudconv {
namespace {

constexpr auto kRefresh = std::chrono::milliseconds(200);

}  // namespace

Progress::Progress(std::ostream& err, bool enabled, std::size_t total_files)
    : m_err(err),
      m_enabled(enabled),
      m_total_files(total_files),
      m_drawer(std::this_thread::get_id()),
      m_start(std::chrono::steady_clock::now()),
      m_last_shown(m_start) {}

Progress::~Progress() { Clear(); }

void Progress::FileRead(uint64_t bytes) {
    m_bytes += bytes;
    if (OnDrawingThread()) Show(true);
}

void Progress::FrameWritten() {
    ++m_frames;
    if (OnDrawingThread()) Show(false);
}

void Progress::FileDone() {
    ++m_done_files;
    if (OnDrawingThread()) Show(true);
}

void Progress::Refresh() {
    if (OnDrawingThread()) Show(false);
}

void Progress::Clear() {
    if (!m_shown || !OnDrawingThread()) return;
    m_err << "\r\033[K" << std::flush;
    m_shown = false;
}

void Progress::Show(bool force) {
    if (!m_enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - m_last_shown < kRefresh) return;
    m_last_shown = now;
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    // The average since construction, not the current rate: 50,000,000 bytes after 2 s show as
    // 25.0 MB/s.
    const double mb_per_s = seconds > 0 ? static_cast<double>(m_bytes.load()) / 1e6 / seconds : 0.0;
    m_err << fmt::format("\r\033[K{}/{} files, {} frames, {:.1f} MB/s", m_done_files.load(), m_total_files,
                         m_frames.load(), mb_per_s)
          << std::flush;
    m_shown = true;
}

}  // namespace cloudconv
