#pragma once

// Helpers shared by the fuzz targets: a scratch directory for the readers that take a file name, and a
// check that stops the run with a message when a reader breaks its contract.

#include <cstddef>
#include <cstdint>
#include <string>

namespace rangix::fuzz {

/// Writes the input to `name` in this process's scratch directory (created on first use, removed at
/// exit) and returns the path.
std::string WriteScratchFile(const std::string& name, const uint8_t* data, std::size_t size);

/// The scratch directory itself.
const std::string& ScratchDir();

/// Turns the library's log off: a line per input (a rejection, a dropped datagram) would slow fuzzing to a
/// crawl. For a target's LLVMFuzzerInitialize.
void SilenceLibraryLog();

/// Reports the broken contract and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void Violation(const char* file, int line, const std::string& what);

}  // namespace rangix::fuzz

#define FUZZ_CHECK(condition, what)                                              \
    do {                                                                         \
        if (!(condition)) ::rangix::fuzz::Violation(__FILE__, __LINE__, (what)); \
    } while (false)
