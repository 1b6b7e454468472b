#pragma once

// The page commands of the lifecycle module: the environment id, the OS facts with the
// lifecycle facts, and the shell's OS plugin ("plugin:os|…"), which needs no window.

#include "shell/command.h"

namespace vantorix::lifecycle_commands {

using shell::CommandContext;
using shell::CommandResult;
using shell::Invocation;

CommandResult get_environment_id(CommandContext&, const Invocation&);
CommandResult get_desktop_os_info(CommandContext&, const Invocation&);

// plugin:os
CommandResult os_arch(CommandContext&, const Invocation&);
CommandResult os_exe_extension(CommandContext&, const Invocation&);
CommandResult os_family(CommandContext&, const Invocation&);
CommandResult os_locale(CommandContext&, const Invocation&);
CommandResult os_type(CommandContext&, const Invocation&);
CommandResult os_platform(CommandContext&, const Invocation&);
CommandResult os_version(CommandContext&, const Invocation&);
CommandResult os_hostname(CommandContext&, const Invocation&);

} // namespace vantorix::lifecycle_commands
