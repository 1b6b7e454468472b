#pragma once

// get_keep_awake_enabled and set_keep_awake_enabled: trusted pages read and change the stored
// keep-awake preference.

#include "shell/command.h"

namespace vantorix::keep_awake::command {

shell::CommandResult get_keep_awake_enabled(shell::CommandContext&, const shell::Invocation&);
shell::CommandResult set_keep_awake_enabled(shell::CommandContext&, const shell::Invocation&);

} // namespace vantorix::keep_awake::command
