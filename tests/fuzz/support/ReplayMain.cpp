// The entry point of a fuzz target built without libFuzzer: every input of the files and folders named on
// the command line goes through LLVMFuzzerTestOneInput once, in name order. A build under AddressSanitizer
// and UndefinedBehaviorSanitizer replays the corpora this way, so a fixed crash stays fixed without a
// second, clang-only build of the library; campaigns still need libFuzzer (scripts/fuzz.sh).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);
// Defined by the targets that need one-time set-up.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

/// The regular files named, and those directly inside the folders named (as libFuzzer reads a corpus).
bool CollectInputs(int argc, char** argv, std::vector<fs::path>& inputs) {
    for (int i = 1; i < argc; ++i) {
        const fs::path path = argv[i];
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code type_ec;
                if (it->is_regular_file(type_ec)) inputs.push_back(it->path());
            }
        } else if (fs::is_regular_file(path, ec)) {
            inputs.push_back(path);
        }
        if (ec) {
            std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), ec.message().c_str());
            return false;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    return true;
}

/// The input in a heap block of exactly its size, so that the sanitizer sees a read past its end.
bool ReplayOne(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    std::unique_ptr<uint8_t[]> data(new uint8_t[ec ? 0 : size]);
    if (ec || !in.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size))) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::fprintf(stderr, "Running: %s\n", path.c_str());
    LLVMFuzzerTestOneInput(data.get(), size);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<fs::path> inputs;
    if (!CollectInputs(argc, argv, inputs)) return 1;
    // A corpus that went missing must not pass as replayed.
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    for (const auto& input : inputs)
        if (!ReplayOne(input)) return 1;
    std::fprintf(stderr, "Replayed %zu inputs\n", inputs.size());
    return 0;
}
