#pragma once

// A spawned child process owned by one owner. Releasing the handle never signals the process:
// termination is always explicit.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>

#include "runtime/unique_fd.h"
#include "stream/platform.h"

namespace vantorix::stream_lifecycle {

// How a reaped child ended.
struct ExitStatus {
    std::optional<int> code;   // the exit code when it exited normally
    std::optional<int> signal; // the signal that ended it otherwise
};

struct OwnedChild {
    // Process id; also the id of the child's own session and process group.
    pid_t pid = -1;
    // pidfd_open(pid): readable once the child has exited; reaped with waitid(P_PIDFD).
    runtime::UniqueFd pidfd;
    // Non-blocking pipe ends owned by the parent. stdin_pipe is open only when there is a payload.
    runtime::UniqueFd stdin_pipe;
    runtime::UniqueFd stdout_pipe;
    runtime::UniqueFd stderr_pipe;
    // Set once the leader has been reaped.
    std::optional<ExitStatus> exit_status;

    OwnedChild() = default;
    OwnedChild(OwnedChild&&) noexcept = default;
    OwnedChild& operator=(OwnedChild&&) noexcept = default;
    // Never kills; only closes the descriptors.
    ~OwnedChild() = default;

    // Reaps the leader without blocking if it has exited. True once exit_status is known.
    // An error other than "not yet" (for example ECHILD) is returned as such.
    std::expected<bool, std::error_code> try_reap();
};

// The exit code reported for a status: the code when the child exited normally, else -1.
int exit_code(const ExitStatus& status);

// Starts command in a new session and process group (pid = pgid = sid) with new pipes for its
// standard output and error (and input when the command asks for it), the parent's ends
// non-blocking and close-on-exec. Signal dispositions and mask are reset in the child. Errors are
// "Failed to spawn: " followed by the system's text; nothing is left running after an error.
std::expected<OwnedChild, std::string> spawn_owned(const platform::Command& command);

// Waits (on the runtime, without blocking a thread) until the leader exits and reaps it, or the
// deadline passes. Answers true when reaped, false on timeout, or the wait's error. A cancelled
// wait throws asio::system_error (operation_aborted); the child is left as it is.
asio::awaitable<std::expected<bool, std::error_code>> wait_exit_until(OwnedChild& child,
    std::chrono::steady_clock::time_point deadline);

} // namespace vantorix::stream_lifecycle
