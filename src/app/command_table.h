#pragma once

// The one command table of the desktop bridge: every page command is one row, its body in the
// module it belongs to. Adding a command is one row here plus its body.

#include <memory>
#include <span>
#include <string_view>

#include "shell/command.h"

namespace vantorix::app {

std::span<const shell::Command> command_table();

// Routes one invocation that passed the capability check to its row. Main-thread rows answer
// before this returns; the others answer later. False when no row has the command's name.
bool dispatch_invocation(shell::CommandContext& context, const std::shared_ptr<shell::Invocation>& invocation);

// Advances the page generation and tells the streamed commands of the previous page to stop.
void invalidate_page_generation(shell::AppHandle& app, std::string_view reason);

} // namespace vantorix::app
