#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace cloudconv {

/// Keeps files converted side by side from writing anything that a conversion one file at a time would
/// not have written. A file may end the whole run at the step before its first output (its sub-directory
/// cannot be created); no later file may then have written output. So each file decides that step in
/// turn: it passes or fails it, or ends without reaching it, and a later file writes its first output
/// only once every earlier file has decided.
class OutputOrder {
  public:
    explicit OutputOrder(std::size_t files);

    /// File `index` took its step (or ended without reaching it): later files need not wait for it.
    void Pass(std::size_t index);
    /// File `index` failed its step: the run ends after it.
    void Fail(std::size_t index);
    /// Blocks until every file before `index` has decided; true when none of them ended the run.
    bool WaitForEarlierFiles(std::size_t index);
    /// True when a file before `index` ended the run.
    bool EndedBefore(std::size_t index) const;

  private:
    enum class State { Pending, Passed, Failed };
    void Decide(std::size_t index, State state);

    mutable std::mutex m_mutex;
    std::condition_variable m_decided;
    std::vector<State> m_states;
    std::size_t m_first_pending = 0;  ///< every file before it has decided
    std::size_t m_first_failed;       ///< the file that ended the run, or the number of files
};

/// Decides a file's step when it ends without having reached it, on every path.
class OutputTurn {
  public:
    OutputTurn(OutputOrder& order, std::size_t index) : m_order(order), m_index(index) {}
    ~OutputTurn() {
        if (!m_decided) m_order.Pass(m_index);
    }
    OutputTurn(const OutputTurn&) = delete;
    OutputTurn& operator=(const OutputTurn&) = delete;

    bool decided() const { return m_decided; }
    bool WaitForEarlierFiles() { return m_order.WaitForEarlierFiles(m_index); }
    void Pass() { Decide(true); }
    void Fail() { Decide(false); }

  private:
    void Decide(bool passed) {
        m_decided = true;
        if (passed) {
            m_order.Pass(m_index);
        } else {
            m_order.Fail(m_index);
        }
    }

    OutputOrder& m_order;
    std::size_t m_index;
    bool m_decided = false;
};

}  // namespace cloudconv
