#pragma once

#include <cstdint>

#include "velkasim/ServerOptions.h"

namespace velkasim {

/// Runs `count` simulated scanners until SIGINT or SIGTERM; returns the exit status. The i-th (from 0)
/// binds the bind port + i (any free port when it is 0), sends to the host port + i and uses seed + i.
int RunServe(const ServerOptions& options, uint32_t count = 1);

/// The options of the i-th of several scanners, as RunServe derives them.
ServerOptions NthScanner(const ServerOptions& options, uint32_t i);

}  // namespace velkasim
