// Hostile Velka 1 recordings given to cloudconv's header rewrite: each case runs in a child process
// limited to 2 GiB of address space and must end in a clean failure (no file left behind) or a faithful
// rewrite, never in a crash or an allocation failure.

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Velka1Header.h"
#include "support/Isolated.h"
#include "support/TempDir.h"

namespace cloudconv {
namespace {

using tovan::lidar::VelkaFileHeader;

// One input and the text its rewrite must produce. The input is made by a function because the
// temporary directory exists only once the test runs.
struct HostileVelka1 {
    const char* why;
    std::function<std::string(const rangix::test::TempDir&)> make;  ///< writes the input, returns its path
    std::string expected;                                           ///< "done, N bytes" or "failed: reason"
};

void PrintTo(const HostileVelka1& c, std::ostream* os) { *os << c.why; }

/// A Velka 1 header whose settings are the ones the rewrite is given.
FileHeader Matching() {
    // The meta data must not be zero: GetNewHeader then gives an all-zero header and drops the
    // steps set here.
    FileHeader old;
    old.meta_data = 0x00321A40;
    old.steps[0] = old.steps[1] = old.steps[2] = old.steps[3] = 20;
    return old;
}

// Copies the header's bytes as they lie in memory, which is the form a recording starts with.
std::string Bytes(const FileHeader& h) { return std::string(reinterpret_cast<const char*>(&h), sizeof h); }

// Returns a function that writes these bytes when called. It captures them by value, since the
// table outlives the argument.
auto File(const std::string& bytes) {
    return [bytes](const rangix::test::TempDir& d) {
        rangix::test::WriteFile(d / "old.vk", bytes);
        return d / "old.vk";
    };
}

class HostileVelka1Recording : public ::testing::TestWithParam<HostileVelka1> {};

// The child reports its result as one line of text, so a single comparison covers the outcome, the
// reason and the size of the new file.
TEST_P(HostileVelka1Recording, RewritesFaithfullyOrFailsWithoutATrace) {
    rangix::test::TempDir dir;
    const std::string source = GetParam().make(dir);
    const std::string target = dir / "new.vk";
    const auto outcome = rangix::test::RunIsolated([&] {
        // The header given comes from the same Matching() settings as the inputs, so an unaltered
        // input header passes the comparison.
        const auto result = RewriteVelka1Recording(source, target, Matching().GetNewHeader());
        if (result.kind != RewriteOutcome::Done) {
            // A target that still exists adds words to the text, which then no longer equals the
            // expected reason, so a leftover file fails the test.
            return "failed: " + result.reason +
                   (std::filesystem::exists(target) ? " (target left behind)" : "");
        }
        return "done, " + std::to_string(std::filesystem::file_size(target)) + " bytes";
    });
    // When the child does not return normally there is no result to compare, so the test stops and
    // shows what is known of its end.
    ASSERT_TRUE(outcome.returned) << outcome.text;
    EXPECT_EQ(outcome.text, GetParam().expected);
}

// The new header takes 60 bytes, which is the whole output for a header alone; 5000 bytes of
// records after it give 5060.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileVelka1Recording,
    ::testing::Values(HostileVelka1{"an empty file", File(""),
                                    "failed: the file is shorter than a Velka 1 header"},
                      HostileVelka1{"a header cut at 27 bytes", File(Bytes(Matching()).substr(0, 27)),
                                    "failed: the file is shorter than a Velka 1 header"},
                      HostileVelka1{"a header alone", File(Bytes(Matching())), "done, 60 bytes"},
                      HostileVelka1{"a NaN angle never matches",
                                    [](const rangix::test::TempDir& d) {
                                        FileHeader h = Matching();
                                        const uint32_t nan_bits = 0x7FC00000;
                                        // Setting the bits directly gives a quiet NaN. It compares
                                        // unequal to every number, so the header check fails
                                        // whatever angle was given.
                                        std::memcpy(&h.angles[2], &nan_bits, sizeof nan_bits);
                                        return File(Bytes(h))(d);
                                    },
                                    "failed: its header differs from the operating parameters given with -p"},
                      HostileVelka1{"a directory in place of the recording",
                                    [](const rangix::test::TempDir& d) {
                                        // Linux lets a directory be opened for reading and fails
                                        // at the first read, which is where this reason comes
                                        // from.
                                        std::filesystem::create_directory(d / "dir.vk");
                                        return d / "dir.vk";
                                    },
                                    "failed: the source file cannot be read: Is a directory"},
                      HostileVelka1{"records that are not records are copied unread",
                                    File(Bytes(Matching()) + std::string(5000, '\xFF')), "done, 5060 bytes"}),
    [](const auto& info) {
        std::string name = info.param.why;
        // Test names take only letters, digits and underscores, so "a header alone" becomes
        // a_header_alone. The cast is needed because isalnum is undefined for negative char
        // values.
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

}  // namespace
}  // namespace cloudconv
