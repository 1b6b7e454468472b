/*
 * Shell commands that answer the page with JSON: prepared desktop auth state, or the dev auth
 * port.
 */
#include "signin/signin_commands.h"

#include "signin/signin.h"

namespace vantorix::signin::command {

using shell::json;

shell::CommandResult prepare_desktop_auth_state(shell::CommandContext& context, const shell::Invocation&)
{
    auto* store = context.app.state<PendingDesktopAuthStates>();
    // Without the store registered in app state, the command returns an error value instead.
    if (!store)
        return std::unexpected(json("Desktop auth state store is unavailable"));
    return json(signin::prepare_desktop_auth_state(*store));
}

shell::CommandResult get_dev_auth_port(shell::CommandContext&, const shell::Invocation&) { return json(signin::get_dev_auth_port()); }

} // namespace vantorix::signin::command
