// The live scanner's receive path: what its receive thread does with each datagram (queue a measurement
// packet, store an awaited reply, or log and drop it), driven without a scanner. An input is a sequence of
// datagrams, each preceded by a control byte (the device's state when it arrives) and a 16-bit length.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <rangix/devices/LiveScanner.h>
#include <rangix/devices/detail/LiveScannerImpl.h>

#include "support/FuzzSupport.h"

using namespace tovan::lidar;

namespace {

/// The device's state when a datagram arrives, from the control byte.
struct Arrival {
    explicit Arrival(uint8_t control)
        : started(control & 1),
          reading(control & 2),
          expect_echo_of_this(control & 4),
          expect_read_reply(control & 8),
          new_kernel_drops(control >> 4) {}
    bool started;
    bool reading;              ///< a register read is under way (the reply goes to the read buffer)
    bool expect_echo_of_this;  ///< a setting awaits an echo of exactly this datagram's length
    bool expect_read_reply;    ///< a read awaits its 14-byte reply
    uint32_t new_kernel_drops;
};

uint64_t Accounted(const HealthCounters& h, uint64_t replies) {
    return h.not_started + h.bad_markers + h.packets_queued + h.unexpected_length + h.stray_replies + replies;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    rangix::fuzz::SilenceLibraryLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // A device whose socket is bound to a free port; nothing but this target feeds it.
    static auto impl = std::make_unique<Rangix::Impl>("127.0.0.1", 9, 0);
    static uint32_t kernel_drops = 0;

    const HealthCounters before = impl->m_health.Snapshot();
    const uint64_t replies_before = impl->m_replies;
    uint64_t fed = 0;
    uint64_t measurement_sized = 0;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const Arrival arrival(data[at]);
        const std::size_t wanted =
            static_cast<std::size_t>(data[at + 1]) | static_cast<std::size_t>(data[at + 2]) << 8;
        at += 3;
        // The receive thread cuts datagrams to its buffer.
        const uint32_t len = static_cast<uint32_t>(
            std::min({wanted, size - at, std::size_t{Rangix::Impl::kReceiveBufferSize}}));
        // Exactly the datagram, so that a read beyond it is an overflow ASan sees.
        std::unique_ptr<uint8_t[]> datagram(new uint8_t[len]);
        std::memcpy(datagram.get(), data + at, len);
        at += len;

        impl->m_started = arrival.started;
        impl->m_read = arrival.reading;
        {
            std::lock_guard<std::mutex> lock(impl->m_mutex);
            impl->m_setting_len = arrival.expect_echo_of_this ? len : Rangix::Impl::kNoLength;
            // The packet in flight is this datagram, so that its echo is taken as the answer.
            if (arrival.expect_echo_of_this)
                impl->m_awaited_packet.assign(datagram.get(), datagram.get() + len);
            else
                impl->m_awaited_packet.clear();
            impl->m_read_len =
                arrival.expect_read_reply ? Rangix::Impl::kReadReplyLength : Rangix::Impl::kNoLength;
        }
        const uint64_t replies = impl->m_replies;
        kernel_drops += arrival.new_kernel_drops;
        impl->HandleDatagram(datagram.get(), len, kernel_drops);
        ++fed;
        if (len == VELKA_FPGA_RAW_DATA_SIZE) {
            ++measurement_sized;
            FUZZ_CHECK(impl->m_replies == replies, "a measurement-sized datagram is never taken for a reply");
        }
        if (impl->m_replies != replies) {
            FUZZ_CHECK(impl->m_reply_len == len, "the stored reply has the datagram's length");
            const auto& target = arrival.reading ? impl->m_read_buf : impl->m_checking_buf;
            FUZZ_CHECK(std::memcmp(target.data(), datagram.get(), len) == 0,
                       "the reply is stored as it came");
        }
    }

    impl->m_started = true;
    const auto packets = impl->GetRawData();
    const HealthCounters after = impl->m_health.Snapshot();
    const uint64_t queued = after.packets_queued - before.packets_queued;
    const uint64_t discarded = after.packets_discarded - before.packets_discarded;
    FUZZ_CHECK(after.datagrams_received - before.datagrams_received == fed, "every datagram is counted");
    FUZZ_CHECK(Accounted(after, impl->m_replies) - Accounted(before, replies_before) == fed,
               "every datagram is queued, stored as a reply, or counted as dropped");
    FUZZ_CHECK(queued <= measurement_sized, "only measurement-sized datagrams are queued");
    FUZZ_CHECK(packets.size() == queued - discarded, "the queue holds what was queued and not discarded");
    FUZZ_CHECK(packets.size() <= Rangix::Impl::kQueueThreshold + 1, "the queue is bounded");
    for (const auto& packet : packets) {
        FUZZ_CHECK(packet->packet_header == VELKA_FPGA_RAW_DATA_HEADER,
                   "queued packets have their start marker");
    }
    return 0;
}
