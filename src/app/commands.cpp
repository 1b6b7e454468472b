#include "app/commands.h"

#include <fmt/format.h>

#include "shell/args.h"
#include "lifecycle/environment_identity.h"
#include "lifecycle/lifecycle_diagnostics.h"
#include "lifecycle/os_info.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "signin/signin.h"
#include "stream/stream_lifecycle.h"

namespace vantorix::app {

namespace {

using lifecycle_diagnostics::LifecycleDiagnostics;
using stream_lifecycle::StreamLifecycle;

CommandResult get_environment_id(Context& context, const shell::Invocation&)
{
    auto dir = context.app.data_dir();
    if (!dir)
        return std::unexpected(json(dir.error()));
    auto id = environment_identity::get_or_create_id(*dir);
    if (!id)
        return std::unexpected(json(id.error()));
    return json(*id);
}

CommandResult get_desktop_os_info(Context& context, const shell::Invocation&)
{
    // The registry lock and the lifecycle mutex are taken one after the other, never together.
    auto* streams = context.app.state<StreamLifecycle>();
    std::uint64_t generation = streams ? streams->generation() : 0;
    return os_info::desktop_os_info(generation, context.app.state<LifecycleDiagnostics>());
}

CommandResult prepare_desktop_auth_state(Context& context, const shell::Invocation&)
{
    auto* store = context.app.state<signin::PendingDesktopAuthStates>();
    if (!store)
        return std::unexpected(json("Desktop auth state store is unavailable"));
    return json(signin::prepare_desktop_auth_state(*store));
}

// Streamed commands are parsed synchronously at dispatch so that the request carries the page
// generation current at invoke time. Until the streamed-command runner is part of the build the
// command is refused with a clear message.
bool dispatch_stream_command(Context&, const std::shared_ptr<shell::Invocation>& invocation)
{
    invocation->reject("Desktop streamed commands are not available in this build");
    return true;
}

void answer(shell::Invocation& invocation, CommandResult result)
{
    if (result)
        invocation.resolve_serialized(std::move(result->text));
    else
        invocation.reject(result.error());
}

// The one place where exceptions from command bodies are caught.
CommandResult run_body(const Command& command, Context& context, const shell::Invocation& invocation)
{
    try {
        return command.body(context, invocation);
    } catch (const std::exception& error) {
        log::get()->error("Command {} failed: {}", invocation.command(), error.what());
        return std::unexpected(json(fmt::format("Desktop command {} failed: {}", invocation.command(), error.what())));
    } catch (...) {
        log::get()->error("Command {} failed with an unknown error", invocation.command());
        return std::unexpected(json(fmt::format("Desktop command {} failed", invocation.command())));
    }
}

} // namespace

const CommandTable& command_table()
{
    static const CommandTable TABLE = {
        { "get_environment_id", { RunsOn::MainThread, get_environment_id } },
        { "get_dev_auth_port", { RunsOn::MainThread, [](Context&, const shell::Invocation&) -> CommandResult { return json(signin::get_dev_auth_port()); } } },
        { "prepare_desktop_auth_state", { RunsOn::MainThread, prepare_desktop_auth_state } },
        { "get_desktop_os_info", { RunsOn::MainThread, get_desktop_os_info } },
        { "get_command_stdin_support", { RunsOn::MainThread, [](Context&, const shell::Invocation&) -> CommandResult { return json(true); } } },
    };
    return TABLE;
}

bool with_authorized_stream_dispatch(Context& context, const std::shared_ptr<shell::Invocation>& invocation)
{
    if (invocation->command() == "execute_authorized_stream_command")
        return dispatch_stream_command(context, invocation);

    const auto& table = command_table();
    auto it = table.find(invocation->command());
    if (it == table.end())
        return false;
    const Command& command = it->second;
    if (command.runs_on == RunsOn::MainThread) {
        answer(*invocation, run_body(command, context, *invocation));
        return true;
    }
    context.runtime.spawn([&context, &command, invocation] { answer(*invocation, run_body(command, context, *invocation)); });
    return true;
}

void invalidate_page_generation(shell::AppHandle& app, std::string_view reason)
{
    auto* streams = app.state<StreamLifecycle>();
    if (!streams)
        return;
    auto [generation, readers] = streams->invalidate_requested_by(stream_lifecycle::StopRequestSource::DocumentInvalidation);
    log::get()->info("Desktop page generation {} after {}; stopping {} streamed command(s) from the previous page", generation,
        reason, readers.size());
    // The stops proceed in their own tasks; nothing waits here.
}

} // namespace vantorix::app
