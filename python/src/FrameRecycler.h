#pragma once
// Frame storage that Python hands back once it released a frame's array, for the reading thread to fill
// again. A reading that passes every frame on would otherwise take fresh memory for each one, and on many
// machines touching fresh pages costs more than decoding the points into them.
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include <rangix/PointCloud.h>

namespace rangix::python {

template <class T>
class FrameRecycler {
  public:
    /// Keeps the storage of at most `keep` frames; what comes back beyond that is freed.
    explicit FrameRecycler(std::size_t keep) : m_keep(keep) {}

    /// Takes `cloud`'s storage for a later Take, unless enough is kept already. Any thread.
    void Give(tovan::lidar::PointCloud<T>&& cloud) {
        if (cloud.capacity() == 0) return;
        cloud.clear();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_kept.size() < m_keep) m_kept.push_back(std::move(cloud));
    }

    /// An empty frame, with the storage of one given back if there is one. Any thread.
    tovan::lidar::PointCloud<T> Take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_kept.empty()) return {};
        tovan::lidar::PointCloud<T> cloud = std::move(m_kept.back());
        m_kept.pop_back();
        return cloud;
    }

  private:
    const std::size_t m_keep;
    std::mutex m_mutex;
    std::vector<tovan::lidar::PointCloud<T>> m_kept;
};

}  // namespace rangix::python
