/*
 * Adapts the two keep-awake page commands: each looks up the registered KeepAwake state, which is
 * null when absent, passes it with the invoking webview to the keep_awake function, and turns the
 * expected result into a JSON value or a JSON error.
 */
#include "keep_awake/keep_awake_commands.h"

#include "keep_awake/keep_awake.h"
#include "shell/args.h"

namespace vantorix::keep_awake::command {

using shell::json;

shell::CommandResult get_keep_awake_enabled(shell::CommandContext& context, const shell::Invocation& invocation)
{
    auto enabled = keep_awake::get_keep_awake_enabled(context.app.state<KeepAwake>(), *invocation.webview());
    if (!enabled)
        return std::unexpected(json(enabled.error()));
    return json(*enabled);
}

shell::CommandResult set_keep_awake_enabled(shell::CommandContext& context, const shell::Invocation& invocation)
{
    shell::Args args(invocation.command(), invocation.args());
    // An invalid enabled argument is returned as the error before the preference is touched.
    auto wanted = args.boolean("enabled");
    if (!wanted)
        return std::unexpected(json(wanted.error()));
    auto enabled = keep_awake::set_keep_awake_enabled(context.app.state<KeepAwake>(), *invocation.webview(), *wanted);
    if (!enabled)
        return std::unexpected(json(enabled.error()));
    return json(*enabled);
}

} // namespace vantorix::keep_awake::command
