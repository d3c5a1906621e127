// Hostile parameter files: each case runs in a child process limited to 2 GiB of address space and must
// end as the reader specifies (false after a logged error, or its ParseError), never in a crash,
// an allocation failure or a hang.

#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <rangix/config/ParameterFiles.h>

#include "support/Isolated.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace tovan::lidar::config {
namespace {

using rangix::test::TempDir;

struct HostileXml {
    const char* why;
    // A callable, so that the large texts are built when a case runs and not when the suite is
    // registered.
    std::function<std::string()> content;  ///< the file's bytes
    std::uintmax_t size;                   ///< extended with a hole to this size when larger
    std::string expected;                  ///< "false: " + a piece of the logged error, or "parse_error"
};

// GoogleTest finds this by argument-dependent lookup and prints the reason in place of the raw
// bytes of the struct.
void PrintTo(const HostileXml& c, std::ostream* os) { *os << c.why; }

std::string Repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

class HostileParameterFile : public ::testing::TestWithParam<HostileXml> {};

TEST_P(HostileParameterFile, EndsInTheSpecifiedOutcome) {
    const HostileXml& c = GetParam();
    TempDir dir;
    const std::string path = dir / LIDAR_PARAMETER_FILE;
    rangix::test::WriteFile(path, c.content());
    // Growing the file this way lets the three-gibibyte case write only the 3 bytes of its
    // content; a size of 0 leaves the file as written.
    if (c.size > std::filesystem::file_size(path)) std::filesystem::resize_file(path, c.size);

    const auto outcome = rangix::test::RunIsolated([&]() -> std::string {
        rangix::test::LogCapture log;
        std::shared_ptr<VelkaDeviceParameter> param;
        try {
            return Deserialize(param, path) ? "true" : "false: " + log.Text();
        } catch (const config::ParseError&) {
            return "parse_error";
        }
    });
    ASSERT_TRUE(outcome.returned) << outcome.text;
    if (c.expected == "parse_error") {
        EXPECT_EQ(outcome.text, c.expected);
    } else {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(outcome.text.rfind("false: ", 0), 0u) << outcome.text;
        EXPECT_NE(outcome.text.find(c.expected), std::string::npos) << outcome.text;
    }
}

// Expanded, a is 10 characters, b 100, c 1000 and d 10000, so the ten references in the section
// would stand for 100000 characters.
const std::string kDoctypeBomb =
    "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
    "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
    "<r><Temprature>&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;</Temprature></r>";

// The million empty sections take 3 + 4000000 + 4 = 4000007 bytes, below the 8388608 of the row on
// size, so that case gets as far as the section lookup. The length 8 given for the document with a
// NUL is 3 + 1 + 4 bytes; without it the string would end at the NUL and hold the opening tag
// alone.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileParameterFile,
    ::testing::Values(
        HostileXml{"two hundred thousand nested elements", [] { return Repeated("<a>", 200000); }, 0,
                   "nested deeper than 256"},
        HostileXml{"three gibibytes of file", [] { return std::string("<r>"); }, std::uintmax_t{3} << 30,
                   "is larger than 8388608 bytes"},
        HostileXml{"entity declarations are not expanded", [] { return kDoctypeBomb; }, 0,
                   "ViewFieldParameter node not found"},
        HostileXml{"a million empty sections", [] { return "<r>" + Repeated("<s/>", 1000000) + "</r>"; }, 0,
                   "ViewFieldParameter node not found"},
        HostileXml{"an element that never closes",
                   [] { return "<r><ViewFieldParameter>" + Repeated("1", 1000); }, 0, "parse_error"},
        HostileXml{"a NUL byte in the document", [] { return std::string("<r>\0</r>", 8); }, 0,
                   "parse_error"},
        HostileXml{"no element at all", [] { return std::string("<?xml version=\"1.0\"?>"); }, 0,
                   "no element in file("},
        HostileXml{"a section with fewer values than its fields",
                   [] { return std::string("<r><ViewFieldParameter><a>1</a></ViewFieldParameter></r>"); }, 0,
                   "ViewFieldParameter node has no value at position 2 of 10"}),
    [](const auto& info) {
        std::string name = info.param.why;
        // Test names may hold only letters, digits and underscores. The cast is needed because
        // isalnum is undefined for negative char values.
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

}  // namespace
}  // namespace tovan::lidar::config
