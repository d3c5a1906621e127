#include "velkasim/Serve.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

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

ServerOptions NthScanner(const ServerOptions& options, uint32_t i) {
    ServerOptions nth = options;
    if (nth.bind.port != 0) nth.bind.port = static_cast<uint16_t>(nth.bind.port + i);
    nth.host.port = static_cast<uint16_t>(nth.host.port + i);
    nth.seed = options.seed + i;
    return nth;
}

int RunServe(const ServerOptions& options, uint32_t count) {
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
    std::vector<std::unique_ptr<Server>> servers;
    for (uint32_t i = 0; i < count; ++i) {
        const ServerOptions nth = NthScanner(options, i);
        servers.push_back(std::make_unique<Server>(nth, *params));
        servers.back()->Start();  // a failure destroys, and so stops, those already started
        std::fprintf(stderr, "velkasim: serving on %s:%u for host %s:%u (Ctrl-C stops)\n",
                     nth.bind.address.c_str(), static_cast<unsigned>(servers.back()->LocalPort()),
                     nth.host.address.c_str(), static_cast<unsigned>(nth.host.port));
    }
    int received = 0;
    sigwait(&signals, &received);
    for (auto& server : servers) server->Stop();
    return 0;
}

}  // namespace velkasim
