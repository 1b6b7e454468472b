/*
 * Implements the bridge's command dispatch: each page invocation is routed to the streamed-command
 * path, the cancel path or a row of a static name-keyed table, and is answered through the
 * invocation itself. Table rows run their body through run_body, which turns exceptions into error
 * values, and then answer; main-thread rows do this inline, runtime rows in a task spawned on the
 * runtime. The two streamed paths build a coroutine and hand it to spawn_answering, which answers
 * from the co_spawn completion handler. Shared states such as the stream lifecycle, keep-awake and
 * the sign-in store are looked up in the app handle on every call and may be absent.
 */
#include "app/commands.h"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>

#include "keep_awake/keep_awake.h"
#include "shell/args.h"
#include "stream/stream_command.h"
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

// Answers the environment id kept under the app data directory; an error from data_dir or from
// get_or_create_id is passed back as the error value as it is.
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
    // With no stream lifecycle state registered, the reported generation is 0.
    std::uint64_t generation = streams ? streams->generation() : 0;
    return os_info::desktop_os_info(generation, context.app.state<LifecycleDiagnostics>());
}

CommandResult prepare_desktop_auth_state(Context& context, const shell::Invocation&)
{
    // Without the pending-auth store registered, the command fails with a message instead of
    // preparing a state.
    auto* store = context.app.state<signin::PendingDesktopAuthStates>();
    if (!store)
        return std::unexpected(json("Desktop auth state store is unavailable"));
    return json(signin::prepare_desktop_auth_state(*store));
}

// Runs a command body that is a coroutine on the runtime and answers the invocation from there.
// An escaping exception is logged and answered, never lost.
template <class Body>
void spawn_answering(Context& context, const std::shared_ptr<shell::Invocation>& invocation, Body body)
{
    // The invocation is captured by shared_ptr so it outlives this call; the completion handler
    // receives either an escaping exception or the body's result.
    asio::co_spawn(context.runtime.executor(), std::move(body),
        [invocation](std::exception_ptr error, std::expected<json, json> result) {
            // An exception takes precedence over any result; its text is recovered by rethrowing,
            // and a non-std exception keeps the text "unknown error".
            if (error) {
                std::string what = "unknown error";
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& failure) {
                    what = failure.what();
                } catch (...) {
                }
                log::get()->error("Command {} failed: {}", invocation->command(), what);
                invocation->reject(json(fmt::format("Desktop command {} failed: {}", invocation->command(), what)));
                return;
            }
            // Unlike answer(), this path resolves with a json value rather than pre-serialized
            // text.
            if (result)
                invocation->resolve(*result);
            else
                invocation->reject(result.error());
        });
}

// The streamed command is parsed here, synchronously, so that it carries the page generation
// current when it was invoked; the run itself is a task on the runtime.
bool dispatch_stream_command(Context& context, const std::shared_ptr<shell::Invocation>& invocation)
{
    auto request = stream_command::parse_request(context.app.state_shared<StreamLifecycle>(), *invocation);
    // A request that fails to parse is answered here and still counts as handled, so true is
    // returned.
    if (!request) {
        invocation->reject(json(request.error()));
        return true;
    }
    stream_command::Facilities facilities;
    // Without a keep-awake state both facility callbacks stay empty; the shared_ptr is captured by
    // value, so the callbacks keep the state alive while the stream runs.
    if (auto keep_awake = context.app.state_shared<keep_awake::KeepAwake>()) {
        facilities.on_approved = [keep_awake] { keep_awake->touch(); };
        facilities.keep_awake_activity = [keep_awake] { return std::make_shared<keep_awake::Activity>(keep_awake->activity()); };
    }
    spawn_answering(context, invocation, stream_command::respond_authorized_stream_command(std::move(*request), std::move(facilities)));
    return true;
}

bool dispatch_cancel_stream_command(Context& context, const std::shared_ptr<shell::Invocation>& invocation)
{
    shell::Args args(invocation->command(), invocation->args());
    auto command_id = args.string("commandId");
    // A missing commandId is answered as an error and still counts as handled.
    if (!command_id) {
        invocation->reject(json(command_id.error()));
        return true;
    }
    auto streams = context.app.state_shared<StreamLifecycle>();
    if (!streams) {
        invocation->reject(json("Desktop streamed commands are unavailable"));
        return true;
    }
    // streams and the id are passed as coroutine parameters, not lambda captures, so their copies
    // live in the coroutine frame after this temporary lambda is destroyed.
    spawn_answering(context, invocation, [](std::shared_ptr<StreamLifecycle> streams, std::string id) -> asio::awaitable<std::expected<json, json>> {
        co_return json(co_await streams->cancel(std::move(id)));
    }(streams, std::move(*command_id)));
    return true;
}

CommandResult get_keep_awake_enabled(Context& context, const shell::Invocation& invocation)
{
    // The web view is dereferenced without a check, so invocations reaching this row must carry
    // one.
    auto enabled = keep_awake::get_keep_awake_enabled(context.app.state<keep_awake::KeepAwake>(), *invocation.webview());
    if (!enabled)
        return std::unexpected(json(enabled.error()));
    return json(*enabled);
}

CommandResult set_keep_awake_enabled(Context& context, const shell::Invocation& invocation)
{
    shell::Args args(invocation.command(), invocation.args());
    // The error from reading the enabled argument is returned as the command's error.
    auto wanted = args.boolean("enabled");
    if (!wanted)
        return std::unexpected(json(wanted.error()));
    auto enabled = keep_awake::set_keep_awake_enabled(context.app.state<keep_awake::KeepAwake>(), *invocation.webview(), *wanted);
    if (!enabled)
        return std::unexpected(json(enabled.error()));
    return json(*enabled);
}

// Resolves with the already serialized text, so an ordered_json answer keeps its key order on the
// wire.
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
    // Every table body runs through here, so a throwing body still answers: std exceptions carry
    // their message, others only the command name.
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
    // Built once on first use; the std::less<> comparator lets find take the invocation's command
    // name without building a std::string key.
    static const CommandTable TABLE = {
        { "get_environment_id", { RunsOn::MainThread, get_environment_id } },
        { "get_dev_auth_port", { RunsOn::MainThread, [](Context&, const shell::Invocation&) -> CommandResult { return json(signin::get_dev_auth_port()); } } },
        { "prepare_desktop_auth_state", { RunsOn::MainThread, prepare_desktop_auth_state } },
        { "get_desktop_os_info", { RunsOn::MainThread, get_desktop_os_info } },
        { "get_command_stdin_support", { RunsOn::MainThread, [](Context&, const shell::Invocation&) -> CommandResult { return json(true); } } },
        { "get_keep_awake_enabled", { RunsOn::MainThread, get_keep_awake_enabled } },
        { "set_keep_awake_enabled", { RunsOn::MainThread, set_keep_awake_enabled } },
    };
    return TABLE;
}

bool with_authorized_stream_dispatch(Context& context, const std::shared_ptr<shell::Invocation>& invocation)
{
    // The streamed command and its cancel have no table rows and are matched first; both paths
    // always return true.
    if (invocation->command() == stream_command::COMMAND)
        return dispatch_stream_command(context, invocation);
    if (invocation->command() == "cancel_stream_command")
        return dispatch_cancel_stream_command(context, invocation);

    const auto& table = command_table();
    auto it = table.find(invocation->command());
    if (it == table.end())
        return false;
    const Command& command = it->second;
    // Main-thread rows run inline and have answered by the time true is returned.
    if (command.runs_on == RunsOn::MainThread) {
        answer(*invocation, run_body(command, context, *invocation));
        return true;
    }
    // The task holds context and command by reference: command lives in the static table, and
    // context must outlive every spawned task.
    context.runtime.spawn([&context, &command, invocation] { answer(*invocation, run_body(command, context, *invocation)); });
    return true;
}

void invalidate_page_generation(shell::AppHandle& app, std::string_view reason)
{
    // Nothing happens when no stream lifecycle state is registered.
    auto* streams = app.state<StreamLifecycle>();
    if (!streams)
        return;
    // The call returns the new generation and the readers of the streams told to stop; only their
    // count is used here.
    auto [generation, readers] = streams->invalidate_requested_by(stream_lifecycle::StopRequestSource::DocumentInvalidation);
    log::get()->info("Desktop page generation {} after {}; stopping {} streamed command(s) from the previous page", generation,
        reason, readers.size());
    // The stops proceed in their own tasks; nothing waits here.
}

} // namespace vantorix::app
