#pragma once

// prepare_desktop_auth_state and get_dev_auth_port: the page starts a deep-link sign-in.

#include "shell/command.h"

namespace vantorix::signin::command {

shell::CommandResult prepare_desktop_auth_state(shell::CommandContext&, const shell::Invocation&);
shell::CommandResult get_dev_auth_port(shell::CommandContext&, const shell::Invocation&);

} // namespace vantorix::signin::command
