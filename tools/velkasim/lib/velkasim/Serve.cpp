#include "velkasim/Serve.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <pthread.h>

#include "velkasim/Calibration.h"
#include "velkasim/ParameterFiles.h"
#include "velkasim/Server.h"

namespace velkasim {

namespace {

std::shared_ptr<tovan::lidar::VelkaDeviceParameter> LoadParameters(const ServerOptions& options) {
    if (options.config_dir.empty() || !std::filesystem::is_directory(options.config_dir)) {
        std::fprintf(stderr, "velkasim: no directory %s; using the built-in calibration\n",
                     options.config_dir.string().c_str());
        return BuiltInDeviceParameter();
    }
    return ReadParameterFiles(options.config_dir);
}

}  // namespace

int RunServe(const ServerOptions& options) {
    // The threads of the server inherit this mask, so the signals reach only the sigwait below. A shell
    // starts background jobs with SIGINT ignored, and an ignored signal never becomes pending.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const auto params = LoadParameters(options);
    Server server(options, *params);
    server.Start();
    std::fprintf(stderr, "velkasim: serving on %s:%u for host %s:%u (Ctrl-C stops)\n",
                 options.bind.address.c_str(), static_cast<unsigned>(server.LocalPort()),
                 options.host.address.c_str(), static_cast<unsigned>(options.host.port));
    int received = 0;
    sigwait(&signals, &received);
    server.Stop();
    return 0;
}

}  // namespace velkasim
