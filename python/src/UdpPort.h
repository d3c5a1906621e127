#pragma once

#include <cstdint>
#include <optional>

#include <pybind11/pybind11.h>

namespace rangix::python {

/// A capture's UDP port as Python gives it: None finds the port in the capture (0 to the library).
inline uint16_t CheckedUdpPort(const std::optional<int>& port) {
    if (!port) return 0;
    if (*port < 1 || *port > 65535) throw pybind11::value_error("udp_port must be from 1 to 65535");
    return static_cast<uint16_t>(*port);
}

}  // namespace rangix::python
