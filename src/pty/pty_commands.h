#pragma once

// The page commands of terminal sessions. The four authorized ones redeem their message, check
// its operation type and read it before anything else happens; execute_pty_kill takes a session
// id directly.

#include <expected>
#include <memory>

#include <nlohmann/json.hpp>

#include "shell/command.h"

namespace vantorix::pty::command {

// Answers {"pid":…,"session_id":…}; the output arrives on the onData channel.
std::expected<shell::CommandTask, nlohmann::json> execute_authorized_pty_create(shell::CommandContext&,
    const std::shared_ptr<shell::Invocation>&);
std::expected<shell::CommandTask, nlohmann::json> execute_authorized_pty_input(shell::CommandContext&,
    const std::shared_ptr<shell::Invocation>&);
std::expected<shell::CommandTask, nlohmann::json> execute_authorized_pty_resize(shell::CommandContext&,
    const std::shared_ptr<shell::Invocation>&);
std::expected<shell::CommandTask, nlohmann::json> execute_authorized_pty_kill(shell::CommandContext&,
    const std::shared_ptr<shell::Invocation>&);
shell::CommandResult execute_pty_kill(shell::CommandContext&, const shell::Invocation&);

} // namespace vantorix::pty::command
