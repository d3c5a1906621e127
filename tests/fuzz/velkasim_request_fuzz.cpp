// The simulator's parsing of the host's datagrams: write packets, read requests, galvanometer tables.

#include <cstring>
#include <memory>

#include <velkasim/Protocol.h>

#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A copy of exactly the datagram's size, so that a read past its end is an overflow ASan sees.
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[size]);
    if (size > 0) std::memcpy(datagram.get(), data, size);

    const auto writes = velkasim::ParseWritePacket(datagram.get(), size);
    const auto read = velkasim::ParseReadRequest(datagram.get(), size);
    const bool table = velkasim::IsGalvanometerTablePacket(datagram.get(), size);
    FUZZ_CHECK(!writes || (size - 12) / 10 == writes->size(), "one write per 10 bytes after the frame");
    FUZZ_CHECK(!writes || (writes->size() >= 1 && writes->size() <= 146), "1 to 146 writes");
    FUZZ_CHECK(!read || size == velkasim::kReadRequestSize, "a read request is 10 bytes");
    FUZZ_CHECK(static_cast<int>(writes.has_value()) + read.has_value() + table <= 1,
               "a datagram is at most one kind of request");
    if (writes) {
        for (const auto& write : *writes) {
            if (const auto index = velkasim::RegisterIndex(write.address)) {
                FUZZ_CHECK(*index < velkasim::kRegisterCount, "register index inside the file");
            }
        }
    }
    if (read) {
        const auto reply = velkasim::MakeReadReply(*read, 0x12345678);
        FUZZ_CHECK(reply.size() == velkasim::kReadReplySize, "the reply is 14 bytes");
    }
    return 0;
}
