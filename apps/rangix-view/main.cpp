#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>

#include <vector>

#include <ifaddrs.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <quarn/common/FileSystem.h>
#include <quarn/logging/StandardError.h>
#include <rangix/Version.h>

#include "Access.h"
#include "DeviceFeeds.h"
#include "FileLimit.h"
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

/// This machine's addresses other machines may reach it by: IPv4 ones, and for an IPv6 wildcard the global
/// IPv6 ones too (a link-local address would need its interface named in the URL).
std::vector<std::string> NetworkAddresses(bool with_v6) {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (!a->ifa_addr ||
            (a->ifa_addr->sa_family != AF_INET && (!with_v6 || a->ifa_addr->sa_family != AF_INET6)))
            continue;
        char text[NI_MAXHOST];
        const socklen_t size = a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::getnameinfo(a->ifa_addr, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
        const std::string address = text;
        if (rangix_view::IsLoopbackHost(address) || address.rfind("fe80", 0) == 0) continue;
        found.push_back(address);
    }
    ::freeifaddrs(list);
    return found;
}

/// The addresses at which the viewer can be opened, first the one that works on this machine.
void PrintServing(const rangix_view::ViewServer& server) {
    using rangix_view::ServingUrl;
    const std::string bound = server.Address();
    const bool wildcard = bound == "0.0.0.0" || bound == "::";
    const std::string here = wildcard ? "localhost" : bound;
    const std::string token = server.Token();
    std::cout << "rangix-view: serving " << ServingUrl("http", here, server.Port(), token) << " and "
              << ServingUrl("ws", here, server.Port(), token) << " (foxglove.sdk.v1, foxglove.websocket.v1)"
              << std::endl;
    if (!wildcard) return;
    for (const auto& address : NetworkAddresses(bound == "::"))
        std::cout << "rangix-view: from other machines: " << ServingUrl("http", address, server.Port(), token)
                  << std::endl;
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
    // The library finds its parameter files through the environment: one folder for the program and
    // every device it opens. Set before any thread starts.
    if (!options.config_dir.empty()) {
        std::error_code ec;
        const fs::path config = fs::absolute(options.config_dir, ec);
        ::setenv(quarn::filesystem::ConfigDirVariable, (ec ? fs::path(options.config_dir) : config).c_str(),
                 1);
    }

    // SIGINT and SIGTERM are taken by this thread alone (sigtimedwait below); every thread started later
    // inherits the mask. A client that vanishes mid-write must not end the process.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Every connection holds a descriptor: more clients than the limit allows would leave the playback
    // unable to open its next file.
    const int within_limit = ConnectionsWithin(RaiseOpenFileLimit());
    int max_clients = options.max_clients;
    if (max_clients > within_limit) {
        std::cerr << program << ": serving at most " << within_limit << " connections instead of "
                  << max_clients << ": the open-file limit (ulimit -n) leaves room for no more\n";
        max_clients = within_limit;
    }

    ServerOptions server_options;
    server_options.bind = options.bind;
    server_options.port = options.port;
    server_options.max_connections = static_cast<std::size_t>(max_clients);
    server_options.max_connections_per_address =
        static_cast<std::size_t>(options.max_per_address > 0 ? std::min(options.max_per_address, max_clients)
                                                             : DefaultMaxPerAddress(max_clients));
    server_options.loopback_reserve = static_cast<std::size_t>(max_clients / 8);
    server_options.access.allowed_origins = options.allow_origins;
    server_options.access.allowed_hosts = options.allow_hosts;
    server_options.access.token = options.token;
    server_options.token_off_loopback = !options.no_token;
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
    if (!IsLoopbackHost(server.Address())) {
        const std::string address = server.Address();
        std::cerr << program << ": WARNING: serving on "
                  << (address.find(':') != std::string::npos ? "[" + address + "]" : address)
                  << ": every machine that can reach this one may connect, and the scan travels "
                     "unencrypted. "
                  << (server.Token().empty()
                          ? "With --no-token, anyone who connects sees the scan.\n"
                          : "Every request must carry the access token of the address below: give it only "
                            "to those who may watch.\n");
    }
    PrintServing(server);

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
