#pragma once

#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "../logging/Logging.h"

// The network runtime of the module that includes this header: every object has internal linkage, so each
// including module owns one I/O context. Socket operations of UdpClient are synchronous and complete without
// the run loop; Init and Terminate only matter to asynchronous users.
/// The network runtime of the UDP client.
namespace quarn::network {

static asio::io_context io_context;  ///< the context every UDP client's socket belongs to
/// Keeps the context's loop running while no work is queued.
static asio::executor_work_guard<asio::io_context::executor_type> work_guard =
    asio::make_work_guard(io_context);
static std::thread io_thread;  ///< runs the context's loop between Init and Terminate
/// The module logger, for the UDP client's messages.
static const std::shared_ptr<spdlog::logger> logger = quarn::logging::GetLoggerForCurrentModule();

/// Runs the context's loop on `io_thread` until Terminate. Called at most once before Terminate.
static inline void Init() {
    io_thread = std::thread([] { io_context.run(); });
}

/// Stops the context and joins `io_thread`. Called only after Init.
static inline void Terminate() {
    io_context.stop();
    if (io_thread.joinable()) io_thread.join();
}

}  // namespace quarn::network
