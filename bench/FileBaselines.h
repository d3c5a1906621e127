#pragma once

// The yardsticks of the file benchmarks: moving the same bytes with the plainest system calls.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include <rangix/PointCloud.h>

namespace rangix::bench {

inline std::string BenchFile(const std::string& name) {
    return (std::filesystem::temp_directory_path() / name).string();
}

/// One write() of `size` bytes into a truncated file, as a writer at full speed would do it.
inline void WriteOnce(benchmark::State& state, const std::string& path, const char* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) state.SkipWithError("write failed");
    if (fd >= 0) ::close(fd);
}

/// The whole file read into freshly allocated memory with one read().
inline void ReadOnce(benchmark::State& state, const std::string& path, std::size_t size) {
    std::unique_ptr<char[]> buffer(new char[size]);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::read(fd, buffer.get(), size) != static_cast<ssize_t>(size))
        state.SkipWithError("read failed");
    if (fd >= 0) ::close(fd);
    benchmark::DoNotOptimize(buffer.get());
}

/// A cloud of `count` points with values like a scan's.
inline tovan::lidar::PointCloud<tovan::lidar::PointXYZI> BenchCloud(std::size_t count) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coordinate(-50.0f, 50.0f), intensity(0.0f, 1.0f);
    tovan::lidar::PointCloud<tovan::lidar::PointXYZI> cloud;
    cloud.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        cloud.emplace_back(coordinate(rng), coordinate(rng), coordinate(rng), intensity(rng));
    }
    return cloud;
}

constexpr std::size_t kBenchPoints = 1000000;

}  // namespace rangix::bench
