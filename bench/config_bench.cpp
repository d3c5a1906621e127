// The nesting guard that runs before every parameter file is parsed: one pass over the document, so the
// rate stays the same whatever the document's size or shape.
#include <benchmark/benchmark.h>

#include <string>

#include <rangix/config/detail/XmlDepth.h>

namespace {

using tovan::lidar::config::detail::MayNestDeeperThan;

std::string Repeated(const std::string& unit, int64_t times, const std::string& tail) {
    std::string text;
    text.reserve(unit.size() * static_cast<std::size_t>(times) + tail.size());
    for (int64_t i = 0; i < times; ++i) text += unit;
    return text + tail;
}

void Scan(benchmark::State& state, const std::string& text) {
    for (auto _ : state) benchmark::DoNotOptimize(MayNestDeeperThan(text.c_str(), 256));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// One start tag that never ends until the last two bytes: a scan that looks for each tag's end from every
// '<' is quadratic here.
void BM_GuardUnterminatedTags(benchmark::State& state) { Scan(state, Repeated("<x", state.range(0), "/>")); }
BENCHMARK(BM_GuardUnterminatedTags)->Arg(800000)->Arg(1600000);

// A plain parameter-file shape: shallow sections of many small values.
void BM_GuardParameterFile(benchmark::State& state) {
    Scan(state, "<Root>" + Repeated("<S><v>1.5</v><v>2</v></S>\n", state.range(0), "</Root>"));
}
BENCHMARK(BM_GuardParameterFile)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
