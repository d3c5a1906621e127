/*
 * Runs the publisher from the command line: it reads the options and the DDS domain, creates the
 * participant and its publishers, waits for subscribers if asked to, then opens the feeds and
 * polls them until playback ends or a stop signal comes. The stop signals are blocked before the
 * participant exists and collected by timed waits, which also pace both loops. The exit status is
 * 2 for bad options or environment, 1 for a failed start and 0 otherwise.
 */
#include <chrono>
#include <csignal>
#include <ctime>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <pthread.h>

#include <quarn/logging/StandardError.h>
#include <rangix/Version.h>

#include "DdsWriter.h"
#include "Feeds.h"
#include "Options.h"
#include "StatusPublishers.h"

namespace {

uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

/// Reliable subscribers get this long, at the end of a playback, to acknowledge the last frames.
constexpr int kFlushMs = 5000;

/// Waits for SIGINT or SIGTERM at most `ms`; true when one came.
bool StopSignalWithin(const sigset_t& signals, long ms) {
    // The nanosecond part has to stay below one second, hence the split: 50 ms becomes 0 s and
    // 50,000,000 ns, 5000 ms becomes 5 s and 0 ns.
    const timespec wait{ms / 1000, (ms % 1000) * 1000 * 1000};
    // The signals must already be blocked, or their default action would end the process. A
    // timeout returns -1 and counts as no stop.
    return sigtimedwait(&signals, nullptr, &wait) >= 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Standard output carries the banner and the help; the library's log lines are diagnostics.
    quarn::logging::LogToStandardErrorUnlessConfigured();
    using namespace rangix_ros2;
    const std::string program =
        argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string("rangix-ros2");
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
    uint32_t domain = 0;
    std::string error;
    if (!DomainFromEnvironment(domain, error)) {
        std::cerr << program << ": " << error << '\n';
        return 2;
    }

    // SIGINT and SIGTERM are taken by this thread alone; every thread started later (the devices', the
    // DDS's) inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // Destroyed in reverse order, so the feeds and the diagnostics publisher go before the
    // participant they were built on.
    std::unique_ptr<DdsParticipant> participant;
    std::unique_ptr<Feeds> feeds;
    std::unique_ptr<DiagnosticsPublisher> diagnostics_publisher;
    try {
        participant = std::make_unique<DdsParticipant>(domain);
        feeds = std::make_unique<Feeds>(options, *participant);
        diagnostics_publisher = std::make_unique<DiagnosticsPublisher>(*participant);
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return 1;
    }
    for (const auto& topic : feeds->Topics())
        std::cout << program << ": publishing " << topic << " (domain " << domain << ", "
                  << (options.reliable ? "reliable" : "best effort") << ")" << std::endl;

    constexpr long kPollMs = 50;
    // The feeds are opened only after this wait, so a playback does not start before its
    // subscribers are there. A count of 0 skips the wait.
    while (options.wait_subscribers > 0 && !feeds->Subscribed(options.wait_subscribers)) {
        if (StopSignalWithin(stop_signals, kPollMs)) return 0;
    }
    if (!feeds->Open(error)) {
        std::cerr << program << ": " << error << '\n';
        return 1;
    }
    DiagnosticsPublisher& diagnostics = *diagnostics_publisher;
    bool stopped = false;
    auto next_report = std::chrono::steady_clock::now();
    while (!stopped && !feeds->Finished()) {
        stopped = StopSignalWithin(stop_signals, kPollMs);
        if (stopped) break;
        feeds->Poll();
        if (std::chrono::steady_clock::now() >= next_report) {
            // Counted from the last due time, not from now, so the loop's delays do not add up:
            // reports due at 0, 1 and 2 s may go out at 0.05, 1.04 and 2.01 s.
            next_report += std::chrono::seconds(1);
            if (!diagnostics.Publish(feeds->Reports(), NowNs(), error))
                std::cerr << program << ": " << error << '\n';
        }
    }
    feeds->Close();
    // A last report, with the final counts, for whoever records the run.
    if (!diagnostics.Publish(feeds->Reports(), NowNs(), error)) std::cerr << program << ": " << error << '\n';
    // Only a finished playback waits for acknowledgements, with kFlushMs given to each of the two
    // calls; after a signal the program ends without them.
    if (!stopped) {
        feeds->Flush(kFlushMs);
        diagnostics.WaitForAcknowledgements(kFlushMs);
    }
    std::cout << program << ": " << (stopped ? "stopped" : "playback finished") << std::endl;
    for (const auto& line : feeds->Summary()) std::cout << program << ": " << line << std::endl;
    return 0;
}
