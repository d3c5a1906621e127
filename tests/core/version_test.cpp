#include <string>

#include <gtest/gtest.h>

#include <rangix/Rangix.h>

namespace {

// The library and its headers come from one build here, so they must tell the same version, and the
// string must be the three numbers the headers give separately.
TEST(Version, TheLibraryAndItsHeadersAgree) {
    EXPECT_STREQ(tovan::lidar::GetVersion(), RANGIX_VERSION_STRING);
    EXPECT_EQ(std::string(RANGIX_VERSION_STRING), std::to_string(RANGIX_VERSION_MAJOR) + "." +
                                                      std::to_string(RANGIX_VERSION_MINOR) + "." +
                                                      std::to_string(RANGIX_VERSION_PATCH));
}

}  // namespace
