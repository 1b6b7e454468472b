/*
 * Picks the shell that runs streamed commands and builds the Command handed to the spawner.
 * select_shell tries SHELL first, then the fallbacks, and takes the first that is an executable
 * regular file; the result is cached for the process by user_shell. build_command always fills a
 * complete Command: the shell, "-lc" and the text unchanged. When the text, folder or environment
 * cannot pass through exec intact, it records a defect instead of altering the input.
 */
#include "stream/platform.h"

#include <cstdlib>
#include <sys/stat.h>

#include "stream/stream_utf8.h"

namespace vantorix::platform {

namespace {

// stat follows symbolic links. Any of the three execute bits is enough: whether this user may
// actually run the file is not checked.
bool is_executable_file(const std::string& path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return false;
    return S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

} // namespace

std::string select_shell(std::optional<std::string_view> shell_env, std::span<const std::string_view> fallbacks)
{
    std::vector<std::string> candidates;
    // A rejected SHELL value is skipped, not treated as an error, so the fallbacks are still tried
    // in their given order.
    if (shell_env && !shell_env->empty() && stream_utf8::is_valid_utf8(*shell_env) && !has_nul(*shell_env))
        candidates.emplace_back(*shell_env);
    for (auto fallback : fallbacks)
        candidates.emplace_back(fallback);
    for (const auto& candidate : candidates)
        if (is_executable_file(candidate))
            return candidate;
    // Reached only when no candidate passed; exec then looks "sh" up on the search path.
    return "sh";
}

const std::string& user_shell()
{
    static const std::string USER_SHELL = [] {
        const char* shell = std::getenv("SHELL");
        return select_shell(shell ? std::optional<std::string_view>(shell) : std::nullopt);
    }();
    return USER_SHELL;
}

ShellConfig get_shell_config() { return ShellConfig { user_shell(), "-lc" }; }

Command build_command(std::string command_text, std::optional<std::string> cwd,
    const std::optional<child_environment::EnvMap>& env, StdinMode stdin_mode)
{
    auto shell = get_shell_config();
    Command command;
    command.program = shell.shell;
    command.stdin_mode = stdin_mode;

    // A NUL byte would silently cut the text short at exec: a different command from the one
    // that was approved. Refuse instead.
    if (has_nul(command_text))
        command.defect = "the command text contains a NUL byte";
    else if (cwd && has_nul(*cwd))
        command.defect = "the working directory contains a NUL byte";
    // Only the first defect is kept: the environment is examined only if the text and folder
    // passed, and the loop stops at the first bad entry. A name containing '=' would split
    // differently once written as "NAME=value".
    if (env && !command.defect) {
        for (const auto& [name, value] : *env) {
            if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
                command.defect = "invalid environment variable name";
                break;
            }
            if (has_nul(value)) {
                command.defect = "an environment variable value contains a NUL byte";
                break;
            }
        }
    }

    // argv and environment are filled even when a defect is set; the defect alone stops the spawn.
    command.argv = { shell.shell, shell.flag, std::move(command_text) };
    command.cwd = std::move(cwd);
    command.environment = child_environment::build(child_environment::appimage_library_path_override(),
        env ? &*env : nullptr);
    return command;
}

} // namespace vantorix::platform
