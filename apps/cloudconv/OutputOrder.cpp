/*
 * Settles, under one mutex, whether a file before a given one ended the run. Deciding a file
 * stores its state, updates the two indices that waiters test and wakes them all, since each waits
 * on its own position. An index must be below the file count.
 */
#include "OutputOrder.h"

#include <algorithm>

namespace cloudconv {

OutputOrder::OutputOrder(std::size_t files) : m_states(files, State::Pending), m_first_failed(files) {}

void OutputOrder::Pass(std::size_t index) { Decide(index, State::Passed); }

void OutputOrder::Fail(std::size_t index) { Decide(index, State::Failed); }

void OutputOrder::Decide(std::size_t index, State state) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states[index] = state;
        if (state == State::Failed) m_first_failed = std::min(m_first_failed, index);
        // Files may decide out of order: with 0 and 2 decided this stops at 1, and deciding 1 then
        // moves it to 3.
        while (m_first_pending < m_states.size() && m_states[m_first_pending] != State::Pending) {
            ++m_first_pending;
        }
    }
    m_decided.notify_all();
}

bool OutputOrder::WaitForEarlierFiles(std::size_t index) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A failure before `index` settles the answer even while files before the failure are pending.
    m_decided.wait(lock, [&] { return m_first_pending >= index || m_first_failed < index; });
    return m_first_failed >= index;
}

bool OutputOrder::EndedBefore(std::size_t index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_first_failed < index;
}

}  // namespace cloudconv
