/*
 * Converts files on worker threads and hands their reports to the calling thread in file order.
 * Workers draw file numbers from a shared atomic counter and put each report into its file's slot
 * under a mutex; the calling thread takes slot 0, then slot 1 and so on, whatever order the
 * workers finish in. With one worker, or fewer than two files, no thread is made and convert and
 * deliver simply alternate on the caller.
 */
#include "FileScheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace cloudconv {
namespace {

constexpr auto kIdleInterval = std::chrono::milliseconds(200);

/// Reports finished by the workers, waiting for their turn to be delivered.
class FinishedReports {
  public:
    explicit FinishedReports(std::size_t files) : m_reports(files) {}

    void Put(std::size_t file, FileReport report) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports[file] = std::move(report);
        }
        m_ready.notify_all();
    }

    /// Waits for the report of `file`, calling `idle` between waits.
    FileReport Take(std::size_t file, const std::function<void()>& idle) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_ready.wait_for(lock, kIdleInterval, [&] { return m_reports[file].has_value(); })) {
            // idle runs without the mutex, so a slow one does not keep workers from storing their
            // reports.
            lock.unlock();
            idle();
            lock.lock();
        }
        FileReport report = std::move(*m_reports[file]);
        m_reports[file].reset();
        return report;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::vector<std::optional<FileReport>> m_reports;
};

/// The worker threads; the destructor stops the hand-out of files and joins them all.
class Workers {
  public:
    Workers(std::size_t files, std::size_t count,
            const std::function<FileReport(std::size_t, std::size_t)>& convert, FinishedReports& finished)
        : m_files(files), m_convert(convert), m_finished(finished) {
        m_threads.reserve(count);
        try {
            for (std::size_t w = 0; w < count; ++w) m_threads.emplace_back([this, w] { Work(w); });
        } catch (...) {
            JoinAll();  // the destructor does not run when the constructor throws
            throw;
        }
    }
    ~Workers() { JoinAll(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    void StopStarting() { m_stop = true; }

  private:
    // Stopping only keeps workers from drawing another file: a conversion already under way runs
    // to its end before its join returns.
    void JoinAll() {
        StopStarting();
        for (auto& t : m_threads) t.join();
    }

    void Work(std::size_t worker) {
        while (!m_stop) {
            // The increment is atomic, so no two workers get the same number. With 3 files and 2
            // workers, 3 and 4 are drawn last and end one worker each.
            const std::size_t file = m_next++;
            if (file >= m_files) return;
            m_finished.Put(file, m_convert(file, worker));
        }
    }

    const std::size_t m_files;
    const std::function<FileReport(std::size_t, std::size_t)>& m_convert;
    FinishedReports& m_finished;
    std::atomic<std::size_t> m_next{0};
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

}  // namespace

void ConvertInFileOrder(std::size_t files, std::size_t workers,
                        const std::function<FileReport(std::size_t file, std::size_t worker)>& convert,
                        const std::function<bool(FileReport&)>& deliver, const std::function<void()>& idle) {
    workers = std::min(workers, files);
    if (workers <= 1) {
        for (std::size_t file = 0; file < files; ++file) {
            FileReport report = convert(file, 0);
            if (!deliver(report)) return;
        }
        return;
    }
    // Declared before the workers and so destroyed after them: on return, or when deliver throws,
    // threads still being joined can put their reports here.
    FinishedReports finished(files);
    Workers threads(files, workers, convert, finished);
    for (std::size_t file = 0; file < files; ++file) {
        FileReport report = finished.Take(file, idle);
        if (!deliver(report)) {
            threads.StopStarting();
            return;
        }
    }
}

}  // namespace cloudconv
