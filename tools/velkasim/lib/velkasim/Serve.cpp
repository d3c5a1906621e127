#include "velkasim/Serve.h"

#include <cstdio>

namespace velkasim {

int RunServe(const ServerOptions&) {
    std::fputs("velkasim: serve is not available yet\n", stderr);
    return 1;
}

}  // namespace velkasim
