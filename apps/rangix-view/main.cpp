#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>

#include <pthread.h>

#include <quarn/logging/StandardError.h>
#include <rangix/Version.h>

#include "DeviceFeeds.h"
#include "Options.h"
#include "ViewServer.h"

namespace {
namespace fs = std::filesystem;

/// The page's folder: "web" beside the program in the build tree, "share/rangix/view" of the installed
/// tree; empty when neither holds an index.html.
std::string FindWebRoot() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    const fs::path dir = program.parent_path();
    for (const fs::path& candidate : {dir / "web", dir / ".." / "share" / "rangix" / "view"}) {
        if (fs::is_regular_file(candidate / "index.html", ec))
            return fs::weakly_canonical(candidate, ec).string();
    }
    return {};
}

}  // namespace

int main(int argc, char* argv[]) {
    // Standard output carries the banner and the help; the library's log lines are diagnostics.
    quarn::logging::LogToStandardErrorUnlessConfigured();
    using namespace rangix_view;
    const std::string program = argc > 0 ? fs::path(argv[0]).filename().string() : "rangix-view";
    const ParsedCommandLine parsed = ParseCommandLine(argc, argv);
    if (parsed.options.help) {
        PrintHelp(std::cout, program);
        return 0;
    }
    if (parsed.options.version) {
        std::cout << program << ' ' << RANGIX_VERSION_STRING << '\n';
        return 0;
    }
    if (!parsed.ok) {
        std::cerr << program << ": " << parsed.error << "\n(" << program << " --help shows the options)\n";
        return 2;
    }
    const Options& options = parsed.options;

    // SIGINT and SIGTERM are taken by this thread alone (sigtimedwait below); every thread started later
    // inherits the mask. A client that vanishes mid-write must not end the process.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    ServerOptions server_options;
    server_options.bind = options.bind;
    server_options.port = options.port;
    server_options.max_connections = static_cast<std::size_t>(options.max_clients);
    server_options.web_root = options.web_root.empty() ? FindWebRoot() : options.web_root;
    if (server_options.web_root.empty()) {
        std::cerr << program
                  << ": the page's files were not found beside the program; serving the WebSocket "
                     "only (--web-root DIR names them)\n";
    }

    DeviceFeeds feeds(options);
    ViewServer server(server_options, feeds.Channels());
    std::string error;
    if (!server.Start(error)) {
        std::cerr << program << ": " << error << '\n';
        return 1;
    }
    if (!feeds.Open(server, error)) {
        std::cerr << program << ": " << error << '\n';
        server.Stop();
        return 1;
    }
    const std::string host = options.bind == "0.0.0.0" ? "localhost" : options.bind;
    std::cout << "rangix-view: serving http://" << host << ':' << server.Port() << "/ and ws://" << host
              << ':' << server.Port() << " (foxglove.websocket.v1)" << std::endl;

    const timespec poll_interval{0, 250 * 1000 * 1000};
    int signal_number = -1;
    while (signal_number < 0) {
        signal_number = sigtimedwait(&stop_signals, nullptr, &poll_interval);
        if (signal_number < 0) feeds.Poll();
    }
    std::cout << "rangix-view: stopping" << std::endl;
    feeds.Close();
    server.Stop();
    return 0;
}
