#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <rangix/io/detail/PagePrefetcher.h>

namespace tovan::lidar::detail {
namespace {

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

/// Fresh anonymous memory: no page is mapped until written or prefetched.
class FreshBlock {
  public:
    explicit FreshBlock(std::size_t bytes) : m_bytes(bytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_data = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~FreshBlock() {
        if (m_data) munmap(m_data, m_bytes);
    }
    uint8_t* data() const { return m_data; }
    std::size_t bytes() const { return m_bytes; }

    /// Pages of [from, from + bytes) that are mapped.
    std::size_t MappedPages(const uint8_t* from, std::size_t bytes) const {
        std::vector<unsigned char> resident((bytes + kPage - 1) / kPage);
        if (bytes == 0 || mincore(const_cast<uint8_t*>(from), bytes, resident.data()) != 0) return 0;
        std::size_t n = 0;
        for (unsigned char r : resident) n += r & 1;
        return n;
    }
    std::size_t MappedPages() const { return MappedPages(m_data, m_bytes); }

  private:
    uint8_t* m_data = nullptr;
    std::size_t m_bytes;
};

/// Waits, for ten seconds at the most, until every page of `block` is mapped.
bool AwaitAllMapped(const FreshBlock& block) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (block.MappedPages() < block.bytes() / kPage) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(PagePrefetcher, MapsABlockAheadWithoutChangingIt) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "nothing is mapped ahead on one processor";
    FreshBlock block(8 << 20);
    ASSERT_NE(block.data(), nullptr);
    // A few bytes written before, at page starts and in the middle of pages.
    for (std::size_t at = 0; at < block.bytes(); at += 37 * kPage + 123) block.data()[at] = 0x5A;

    PagePrefetcher prefetcher;
    prefetcher.Prefetch(block.data(), block.bytes());
    ASSERT_TRUE(AwaitAllMapped(block));
    const auto rest = prefetcher.Take();
    EXPECT_EQ(rest.bytes, 0u);

    for (std::size_t at = 0; at < block.bytes(); ++at) {
        const uint8_t expected = at % (37 * kPage + 123) == 0 ? 0x5A : 0;
        ASSERT_EQ(block.data()[at], expected) << "byte " << at;
    }
}

// What Take hands back is the end of the block, from a page boundary on, and the prefetcher maps none of
// it afterwards, also while it maps the next block.
TEST(PagePrefetcher, TakeEndsTheWorkOnABlock) {
    FreshBlock first(64 << 20);
    FreshBlock second(4 << 20);
    ASSERT_NE(first.data(), nullptr);
    ASSERT_NE(second.data(), nullptr);
    PagePrefetcher prefetcher;
    prefetcher.Prefetch(first.data() + 100, first.bytes() - 100);
    const auto rest = prefetcher.Take();
    const auto* rest_begin = static_cast<const uint8_t*>(rest.data);
    if (rest.bytes > 0) {
        EXPECT_GE(rest_begin, first.data() + 100);
        EXPECT_EQ(rest_begin + rest.bytes, first.data() + first.bytes());
        EXPECT_TRUE(rest_begin == first.data() + 100 || reinterpret_cast<uintptr_t>(rest_begin) % kPage == 0);
    }
    const std::size_t mapped_in_rest = first.MappedPages(rest_begin, rest.bytes);

    if (std::thread::hardware_concurrency() >= 2) {
        prefetcher.Prefetch(second.data(), second.bytes());
        ASSERT_TRUE(AwaitAllMapped(second));
    }
    EXPECT_EQ(first.MappedPages(rest_begin, rest.bytes), mapped_in_rest);
}

}  // namespace
}  // namespace tovan::lidar::detail
