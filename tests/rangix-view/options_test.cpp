/*
 * Feeds command lines to the viewer's option parser and checks what is kept, what is refused and
 * how the default share per address follows from the connection limit. The parsing tests go
 * through one helper that supplies the program name and a playback argument, so a case lists just
 * the options it is about.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"

namespace rangix::test {
namespace {

rangix_view::ParsedCommandLine Parse(std::vector<std::string> args) {
    // The prefix keeps a missing input from being the reason for a refusal.
    args.insert(args.begin(), {"rangix-view", "--play", "x.vk"});
    // The pointers refer into `args`, which must not change from here until parsing is done.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return rangix_view::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(OptionsTest, AccessOptionsAreCheckedAndKept) {
    const auto parsed = Parse({"--allow-origin", "https://App.Foxglove.dev/", "--allow-origin", "app://x",
                               "--allow-host", "scanner-pc", "--token", "0123456789abcdef-_.~"});
    ASSERT_TRUE(parsed.ok) << parsed.error;
    // Case and the trailing slash are normalised away.
    EXPECT_EQ(parsed.options.allow_origins,
              (std::vector<std::string>{"https://app.foxglove.dev", "app://x"}));
    EXPECT_EQ(parsed.options.allow_hosts, std::vector<std::string>{"scanner-pc"});
    EXPECT_EQ(parsed.options.token, "0123456789abcdef-_.~");
    EXPECT_FALSE(parsed.options.no_token);
    EXPECT_TRUE(Parse({"--no-token"}).options.no_token);
}

TEST(OptionsTest, UnsafeOrContradictoryAccessOptionsAreRefused) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"a token short enough to guess", {"--token", "secret"}},
        {"a token that would need escaping in a URL", {"--token", "0123456789abcdef&x=1"}},
        {"a token and none", {"--token", "0123456789abcdef", "--no-token"}},
        {"the null origin", {"--allow-origin", "null"}},
        {"an origin without a scheme", {"--allow-origin", "app.foxglove.dev"}},
        {"a per-address share above the whole", {"--max-clients", "10", "--max-per-address", "11"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(Parse(c.args).ok);
    }
}

TEST(OptionsTest, PerAddressShareIsBelowTheWholeAndRoomyEnoughForABrowser) {
    // The values fit a quarter of the whole, raised to 8, then kept one below the whole but at
    // least 1: 16 / 4 = 4 becomes 8, and for 4 the 8 becomes 3.
    EXPECT_EQ(rangix_view::DefaultMaxPerAddress(64), 16);
    EXPECT_EQ(rangix_view::DefaultMaxPerAddress(16), 8);
    EXPECT_EQ(rangix_view::DefaultMaxPerAddress(4), 3);
    EXPECT_EQ(rangix_view::DefaultMaxPerAddress(1), 1);
}

}  // namespace
}  // namespace rangix::test
