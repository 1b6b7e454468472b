#pragma once

// The user's shell and the command line of a streamed command.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream/child_environment.h"

namespace vantorix::platform {

struct ShellConfig {
    std::string shell; // the program that runs every streamed command
    std::string flag;  // always "-lc": a login shell running the text that follows
};

// A copy of USER_SHELL with the flag. Never fails.
ShellConfig get_shell_config();

// USER_SHELL: chosen once per process on first use (thread-safe); later changes to SHELL have no
// effect within the run.
const std::string& user_shell();

inline constexpr std::string_view FALLBACK_SHELLS[] = { "/bin/sh", "/bin/bash", "/usr/bin/sh", "/usr/bin/bash" };

// The choice behind USER_SHELL: the first of shell_env (when set, non-empty and valid UTF-8) and
// the fallbacks that is an existing regular file (links followed) with an execute bit; else the
// bare name "sh", left to the search path.
std::string select_shell(std::optional<std::string_view> shell_env,
    std::span<const std::string_view> fallbacks = FALLBACK_SHELLS);

enum class StdinMode : bool {
    Inherit, // the child shares the desktop's standard input
    Pipe,    // a new pipe, written by the desktop (there is a payload)
};

// A command ready to spawn: the child runs program with argv in its own session, in cwd (when
// given), with exactly this environment; its standard output and error are new pipes.
struct Command {
    std::string program;
    std::vector<std::string> argv; // argv[0] is the program
    std::optional<std::string> cwd;
    std::vector<std::string> environment; // "NAME=value"
    StdinMode stdin_mode = StdinMode::Inherit;
    // Set when the request cannot be executed faithfully (a NUL byte, an unusable variable name);
    // spawning then fails with this text instead of running something else.
    std::optional<std::string> defect;
};

// The user's shell with "-lc" and the command text exactly as received; the child environment is
// this process's environment with the library-path override applied, then every env entry.
Command build_command(std::string command_text, std::optional<std::string> cwd,
    const std::optional<child_environment::EnvMap>& env, StdinMode stdin_mode);

} // namespace vantorix::platform
