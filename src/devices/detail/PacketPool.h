#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace tovan::lidar::detail {

/// Recycles the memory of equally sized objects made with std::allocate_shared, so that a stream of
/// packets costs no heap allocation once the pool has seen its largest backlog. Blocks come back from
/// whichever thread releases the last reference. Every allocator (and so every live object) holds the
/// pool, which therefore outlives all of them.
class PacketPool {
  public:
    /// Keeps at most `max_idle` released blocks for reuse; beyond that they are freed.
    explicit PacketPool(std::size_t max_idle) : m_max_idle(max_idle) {}
    ~PacketPool() {
        for (void* block : m_idle) ::operator delete(block);
    }
    PacketPool(const PacketPool&) = delete;
    PacketPool& operator=(const PacketPool&) = delete;

    void* Allocate(std::size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_block_size == 0) m_block_size = bytes;
            if (bytes == m_block_size && !m_idle.empty()) {
                void* block = m_idle.back();
                m_idle.pop_back();
                return block;
            }
        }
        return ::operator new(bytes);
    }

    void Deallocate(void* block, std::size_t bytes) noexcept {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (bytes == m_block_size && m_idle.size() < m_max_idle) {
                // The vector's capacity is reserved on first use, so keeping a block never allocates.
                if (m_idle.capacity() < m_max_idle) {
                    try {
                        m_idle.reserve(m_max_idle);
                    } catch (const std::bad_alloc&) {
                        ::operator delete(block);
                        return;
                    }
                }
                m_idle.push_back(block);
                return;
            }
        }
        ::operator delete(block);
    }

  private:
    std::mutex m_mutex;
    std::vector<void*> m_idle;
    std::size_t m_block_size = 0;  ///< the size served from the pool; other sizes pass through
    const std::size_t m_max_idle;
};

/// Standard allocator over a shared PacketPool, for std::allocate_shared.
template <class T>
class PoolAllocator {
  public:
    using value_type = T;

    explicit PoolAllocator(std::shared_ptr<PacketPool> pool) : m_pool(std::move(pool)) {}
    template <class U>
    PoolAllocator(const PoolAllocator<U>& other) : m_pool(other.Pool()) {}

    T* allocate(std::size_t n) { return static_cast<T*>(m_pool->Allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { m_pool->Deallocate(p, n * sizeof(T)); }

    const std::shared_ptr<PacketPool>& Pool() const { return m_pool; }

    template <class U>
    bool operator==(const PoolAllocator<U>& other) const {
        return m_pool == other.Pool();
    }
    template <class U>
    bool operator!=(const PoolAllocator<U>& other) const {
        return m_pool != other.Pool();
    }

  private:
    std::shared_ptr<PacketPool> m_pool;
};

}  // namespace tovan::lidar::detail
