#pragma once

// The operating-system side of a terminal session: the terminal pair, the child on its terminal
// side (leader of its own session, the terminal as its controlling terminal), and the end of every
// process left in that session.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/unique_fd.h"
#include "stream/child.h"
#include "stream/child_environment.h"
#include "stream/platform.h"
#include "stream/termination.h"

namespace vantorix::pty {

// A new terminal pair: the controlling side (close-on-exec, blocking) and the path of the terminal
// side, which only the child opens, so that the desktop never holds it and the controlling side
// reports end of output (EIO) once the session's processes have closed it.
struct Terminal {
    runtime::UniqueFd master;
    std::string slave_path;
};
std::expected<Terminal, std::error_code> open_terminal(std::uint16_t rows, std::uint16_t cols);

// Sets the terminal's size in character cells (pixel sizes 0); the foreground job gets SIGWINCH.
std::expected<void, std::error_code> resize_terminal(int master, std::uint16_t rows, std::uint16_t cols);

// The command of a session: the user's shell, then "-c" (or "/C" for a shell whose path contains
// "cmd") and the command text, or no arguments for an interactive shell when the text is empty.
// The environment is the streamed commands' (the library-path rule, then env), with
// TERM=xterm-256color unless env sets TERM. Without cwd the child starts in the user's home.
platform::Command build_terminal_command(std::string command_text, std::optional<std::string> cwd,
    std::optional<child_environment::EnvMap> env);

// Spawns command with the terminal side as its standard input, output and error and as its
// controlling terminal, in a new session whose id is the child's pid. Only the child's pid and
// pidfd are set in the result. Fails with the system's text (or the command's defect); nothing is
// left running after an error.
std::expected<stream_lifecycle::OwnedChild, std::string> spawn_on_terminal(const platform::Command& command,
    const std::string& slave_path);

// The processes whose session id is session, zombies included (shared with the streamed
// commands' orphan watch).
using stream_lifecycle::termination::session_members;
using stream_lifecycle::termination::session_of;

// Ends every process of the leader's session: SIGHUP (and SIGCONT, so stopped jobs see it) to each,
// up to grace for them to go, then SIGKILL to the survivors, repeated while the session still has
// members; every member that is a child of this process (the leader, and orphans adopted as the
// subreaper) is reaped. Bounded: at most grace plus about three seconds.
asio::awaitable<void> end_session(stream_lifecycle::OwnedChild& leader, std::chrono::milliseconds grace);

} // namespace vantorix::pty
