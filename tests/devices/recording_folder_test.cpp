/*
 * Holds the folder-path check to its written rule and the date strings to a fixed shape. A table
 * pins single cases with their reasons, random paths compare IsPathValid with the regular
 * expression that defines it, and one very long path checks that input length does not exhaust the
 * stack. The tests share no state.
 */
#include <random>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <rangix/Rangix.h>

namespace tovan::lidar {
namespace {

TEST(IsPathValidTest, AcceptsAndRejectsTheDocumentedPaths) {
    struct Case {
        const char* path;
        bool valid;
        const char* why;
    };
    const Case cases[] = {
        {"/data/scans", true, "plain absolute path"},
        {"/data/scans/", true, "one trailing slash"},
        {"/data/b", true, "a one-character last name"},
        {"/data/scans of today", true, "blanks inside a name"},
        {"/data/a/scans", false, "a one-character name before the last"},
        {"/data/b/", false, "a one-character last name followed by a slash"},
        {"/data/.cache", false, "a name beginning with a dot"},
        {"/data/scans.", false, "a name ending with a dot"},
        {"/data/sc:ans", false, "a colon"},
        {"/", false, "a lone slash"},
        {"", false, "nothing"},
        {"data/scans", false, "a relative path"},
        {"/data//scans", false, "an empty name"},
        {"/data/scans//", false, "two trailing slashes"},
        {"/data/sc|a*n?s", false, "forbidden characters"},
        {"/da.ta/v1.2", true, "dots inside names"},
    };
    for (const Case& c : cases) EXPECT_EQ(IsPathValid(c.path), c.valid) << c.path << ": " << c.why;
}

// The rule is a regular expression; the check must accept exactly what it matches.
TEST(IsPathValidTest, AgreesWithTheRegularExpressionOnRandomPaths) {
    // The `$` branch lets a one-character name stand only at the very end: "/data/b" matches,
    // while "/data/b/" and "/data/a/scans" do not.
    const std::regex rule(R"((/[^.\\/:*?"<>|]([^\\/:*?"<>|]*[^./\\:*?"<>|]+|$))+/?)");
    // The slash appears twice among nine characters, so separators are drawn more often and short
    // paths hold several names. The fixed seed makes a mismatch repeatable.
    const std::string alphabet = "//ab.:\\ x";
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::string path;
        const int length = static_cast<int>(rng() % 9);
        for (int k = 0; k < length; ++k) path += alphabet[rng() % alphabet.size()];
        ASSERT_EQ(IsPathValid(path), std::regex_match(path, rule)) << '"' << path << '"';
    }
}

TEST(IsPathValidTest, LongPathsAreCheckedWithoutExhaustingTheStack) {
    // 600,000 characters, far too deep for a matcher that recurses once per character or name.
    std::string path;
    for (int i = 0; i < 200000; ++i) path += "/ab";
    EXPECT_TRUE(IsPathValid(path));
}

TEST(GetDateTimeStringTest, GivesOneFolderNameWithTheDateAndOptionallyTheTime) {
    const std::regex date(R"(\d{4}-\d{2}-\d{2})");
    const std::regex date_time(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})");
    EXPECT_TRUE(std::regex_match(GetDateTimeString(DATE), date)) << GetDateTimeString(DATE);
    EXPECT_TRUE(std::regex_match(GetDateTimeString(DATE_WITH_TIME), date_time))
        << GetDateTimeString(DATE_WITH_TIME);
}

}  // namespace
}  // namespace tovan::lidar
