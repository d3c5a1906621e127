// Hostile "log.conf" files: each case runs in a child process limited to 2 GiB of address space and must
// be refused with a reason (the configuration then stays unused), never crash, exhaust memory or hang.

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <quarn/logging/LogConfig.h>

#include "support/Isolated.h"
#include "support/TempDir.h"

namespace quarn::logging {
namespace {

struct HostileConf {
    const char* why;
    // A function rather than a string, so large texts are built only when their case runs.
    std::function<std::string()> content;  ///< the file's bytes
    std::uintmax_t size;                   ///< extended with a hole to this size when larger
    std::string reason;                    ///< a piece of the reason it is refused with
};

void PrintTo(const HostileConf& c, std::ostream* os) { *os << c.why; }

std::string Repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

class HostileLogConf : public ::testing::TestWithParam<HostileConf> {};

// The parent prepares the file and the child only tries to apply it, so whatever that does to
// logging stays in the child. Its answer comes back as text, and both the refusal and its reason
// are checked.
TEST_P(HostileLogConf, IsRefusedWithAReason) {
    const HostileConf& c = GetParam();
    rangix::test::TempDir dir;
    const std::string path = dir / "log.conf";
    rangix::test::WriteFile(path, c.content());
    // A size of 0 never exceeds the file's own, so such cases keep their content as written.
    if (c.size > std::filesystem::file_size(path)) std::filesystem::resize_file(path, c.size);

    const auto outcome = rangix::test::RunIsolated([&]() -> std::string {
        const auto reason = detail::TryApplyLogConfigFile(path);
        // The prefix separates a refusal from "applied", which fails the first check below.
        return reason ? "refused: " + *reason : "applied";
    });
    ASSERT_TRUE(outcome.returned) << outcome.text;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(outcome.text.rfind("refused: ", 0), 0u) << outcome.text;
    EXPECT_NE(outcome.text.find(c.reason), std::string::npos) << outcome.text;
}

// Each pool asks for exactly 1048576 messages, the limit for all pools together, so with two or
// more only the sum is too large: five ask for 5242880.
std::string BigPools(int pools) {
    std::string text;
    for (int i = 0; i < pools; ++i) {
        text += "[[thread_pool]]\nname = \"p" + std::to_string(i) + "\"\nqueue_size = 1048576\n";
    }
    return text;
}

// Each level opens an inline table whose key has 999 dots, just within the limit of 1000, and puts
// an array holding the next level on a new line. No key or line is over the limit by itself, so
// the refusal shows that dots add up across nesting and line breaks.
std::string DottedKeysInsideArrays(int levels) {
    std::string text = "a = ";
    for (int i = 0; i < levels; ++i) text += "{" + Repeated("k.", 999) + "k = [\n";
    text += "1";
    // Closes from the inside out, each level's array before the table around it.
    for (int i = 0; i < levels; ++i) text += "]}";
    return text + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileLogConf,
    ::testing::Values(
        HostileConf{"five thread pools whose queues would take two gibibytes", [] { return BigPools(5); }, 0,
                    "the queues of all thread pools together exceed 1048576 messages"},
        HostileConf{"two thread pools of a thousand threads each",
                    [] {
                        // Each pool stays at the limit of 1000 threads; only their total of 2000
                        // is above it.
                        return std::string(
                            "[[thread_pool]]\nname = \"a\"\nnum_threads = 1000\n"
                            "[[thread_pool]]\nname = \"b\"\nnum_threads = 1000\n");
                    },
                    0, "the thread pools together have more than 1000 threads"},
        HostileConf{"three gibibytes of file", [] { return std::string("# log\n"); }, std::uintmax_t{3} << 30,
                    "larger than 1048576 bytes"},
        HostileConf{"a dotted key of a hundred thousand parts",
                    [] { return "a" + Repeated(".a", 100000) + " = 1\n"; }, 0, "more than 1000 dots"},
        HostileConf{"dotted keys nested inside arrays spread over lines",
                    [] { return DottedKeysInsideArrays(120); }, 0, "more than 1000 dots"},
        HostileConf{"arrays nested a hundred thousand deep",
                    [] { return "a = " + Repeated("[", 100000) + "\n"; }, 0,
                    "exceeded maximum nested value depth"},
        HostileConf{"a non-ASCII character right after a value",
                    [] { return std::string("a = 1\xc4\xbd\n"); }, 0, "line 1, column 6"},
        HostileConf{"a hundred thousand sinks without names", [] { return Repeated("[[sink]]\n", 100000); },
                    0, "required field 'name' is missing"}),
    [](const auto& info) {
        std::string name = info.param.why;
        // Case names may hold only letters, digits and underscores, so the two reasons must still
        // differ after the replacement.
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

}  // namespace
}  // namespace quarn::logging
