#pragma once

// Helpers shared by the shell's plugin command bodies. Internal to src/shell.

#include <expected>
#include <string>

#include "shell/args.h"
#include "shell/command.h"
#include "shell/gtk_shell_impl.h"

namespace vantorix::shell::plugin {

// The GTK shell behind the context; throws when the application handle is something else, which
// the router answers as a failed command.
GtkShell::Impl& impl_of(CommandContext& context);

// A body's value or its message.
using Result = std::expected<json, std::string>;
inline CommandResult answer_of(Result result)
{
    if (result)
        return Answer(*result);
    return std::unexpected(json(result.error()));
}

} // namespace vantorix::shell::plugin
