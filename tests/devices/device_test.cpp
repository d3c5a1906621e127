/*
 * Checks what a device gets from its base class: an identifier that is a random version 4 UUID,
 * does not change between reads and did not repeat among 100 devices, and a started flag which the
 * derived Start and Stop set and IsStarted reads.
 */
#include <gtest/gtest.h>

#include <set>

#include <rangix/Rangix.h>

namespace tovan::lidar {
namespace {

// The smallest concrete device: the base's identity and started flag, nothing else.
class BareDevice : public Device {
  public:
    bool Init() override { return true; }
    bool Start() override {
        m_started = true;
        return true;
    }
    bool Stop() override {
        m_started = false;
        return true;
    }
};

TEST(DeviceTest, IdentifiersAreRandomVersion4AndStable) {
    std::set<uuids::uuid> seen;
    for (int i = 0; i < 100; ++i) {
        const BareDevice device;
        const uuids::uuid id = device.GetDeviceId();
        // Byte 6 of a UUID carries the version in its high nibble.
        EXPECT_EQ(id.data[6] >> 4, 4) << "version nibble";
        EXPECT_EQ(id.data[8] >> 6, 0b10) << "RFC 4122 variant";
        EXPECT_EQ(device.GetDeviceId(), id);
        EXPECT_TRUE(seen.insert(id).second) << "identifier repeated";
    }
}

TEST(DeviceTest, StartedStateBelongsToTheBase) {
    BareDevice device;
    EXPECT_FALSE(device.IsStarted());
    ASSERT_TRUE(device.Start());
    const Device& base = device;
    EXPECT_TRUE(base.IsStarted());
    device.Stop();
    EXPECT_FALSE(base.IsStarted());
}

}  // namespace
}  // namespace tovan::lidar
