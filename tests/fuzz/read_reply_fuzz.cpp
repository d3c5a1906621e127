// The register-read reply as it arrives from the network.

#include <cstring>
#include <memory>

#include <rangix/protocol/packetgen.h>

#include "support/FuzzSupport.h"

using namespace tovan::lidar;

namespace {

uint32_t Word(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so that a read past its end is an overflow ASan sees.
    std::unique_ptr<uint8_t[]> reply(new uint8_t[size]);
    if (size > 0) std::memcpy(reply.get(), data, size);

    uint32_t value = 0xDEADBEEF;
    const bool accepted = ParseReadRegisterReply(reply.get(), size, value);
    const bool well_formed = size == 14 && Word(data) == VELKA_RECV_READ_REG_FLAG &&
                             Word(data + 10) == VELKA_RECV_READ_REG_END_FLAG;
    FUZZ_CHECK(accepted == well_formed, "accepts exactly the 14-byte reply with both markers");
    FUZZ_CHECK(accepted ? value == Word(data + 6) : value == 0xDEADBEEF,
               "the value is the word at offset 6, untouched on refusal");
    return 0;
}
