#pragma once

#include "velkasim/ServerOptions.h"

namespace velkasim {

/// Runs the simulated scanner until SIGINT or SIGTERM; returns the exit status.
int RunServe(const ServerOptions& options);

}  // namespace velkasim
