#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace rangix::test {

/// The address space a hostile input may cost a reader: it must fail cleanly within it.
constexpr uint64_t kHostileAddressSpace = uint64_t{2} << 30;

/// True when this build runs under AddressSanitizer or ThreadSanitizer. Their shadow memory reserves far
/// more address space than kHostileAddressSpace, so an isolated run cannot be limited there.
constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

/// How a body run in a child process ended.
struct IsolatedOutcome {
    bool returned = false;  ///< the body returned (it did not crash, abort, or exhaust its CPU time)
    std::string text;       ///< what the body returned, or how the child ended
};

/// Runs `body` in a forked child process limited to kHostileAddressSpace of address space (except in
/// sanitized builds) and to a generous amount of CPU time, so that a crash, an allocation failure or a
/// hang of the code under test is reported instead of taking the test program down. An exception that
/// leaves `body` ends the child: its outcome names the exception and does not count as returned.
IsolatedOutcome RunIsolated(const std::function<std::string()>& body);

/// What a file reader came to: the text `read` returns, or the error it threw as "BadFile: message" (also
/// NonexistentFile, UnsupportedFile, and "runtime_error: message"). Anything else, an allocation failure
/// above all, passes through and so ends an isolated run.
std::string ReaderOutcome(const std::function<std::string()>& read);

}  // namespace rangix::test
