/*
 * Implements the page-facing commands for streamed shell commands.
 * execute_authorized_stream_command reads the invocation at once into an AuthorizedStreamRequest,
 * then returns a task that runs respond_authorized_stream_command. That task redeems the
 * authorization, checks the operation type and command record, takes the keep-awake and
 * update-gate guards, decodes stdin, builds the Command and hands it to StreamLifecycle::start. A
 * ChannelSink paces output to the page's delivery queue. RunRecord writes exactly one activity
 * line for each refusal or finished run; cancel_stream_command forwards an id to the same
 * lifecycle.
 */
#include "stream/stream_command.h"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "activity/activity.h"
#include "authorization/authorization_client.h"
#include "authorization/authorized_message.h"
#include "keep_awake/keep_awake.h"
#include "shell/args.h"
#include "stream/command_stdin.h"
#include "stream/platform.h"
#include "stream/stream_lifecycle.h"
#include "updates/update_safety.h"

namespace vantorix::stream_command {

using json = nlohmann::json;

asio::awaitable<void> ChannelSink::wait_for_room()
{
    // Fast path: with room already available, no channel or callback is created.
    if (m_channel->has_room())
        co_return;
    // The page's queue calls back (from the GTK thread, or at once) when it has room again; a
    // thread-safe channel carries that to this coroutine whichever comes first.
    auto woken = std::make_shared<asio::experimental::concurrent_channel<void(std::error_code, bool)>>(co_await asio::this_coro::executor, 1);
    m_channel->when_ready([woken] { woken->try_send(std::error_code {}, true); });
    // The received value is ignored; completion is the wake-up. Cancelling this receive is how
    // abandoning the pump ends the wait.
    co_await woken->async_receive(asio::use_awaitable);
}

std::expected<AuthorizedStreamRequest, std::string> parse_request(std::shared_ptr<stream_lifecycle::StreamLifecycle> lifecycle,
    const shell::Invocation& invocation)
{
    // Checks run in a fixed order and the first failure is returned, so argument errors are
    // reported before a missing registry or window.
    shell::Args args(invocation.command(), invocation.args());
    auto authorization_id = args.string("authorizationId");
    if (!authorization_id)
        return std::unexpected(authorization_id.error());
    auto message = args.value("message");
    if (!message)
        return std::unexpected(message.error());
    auto on_event = args.string("onEvent");
    if (!on_event)
        return std::unexpected(on_event.error());
    auto channel_id = shell::parse_channel_handle(*on_event);
    if (!channel_id)
        return std::unexpected(fmt::format("invalid args `onEvent` for command `{}`: expected a channel handle", invocation.command()));
    if (!lifecycle)
        return std::unexpected(std::string("Desktop streamed commands are unavailable"));
    if (!invocation.webview())
        return std::unexpected(std::string("Desktop window is unavailable"));

    AuthorizedStreamRequest request;
    request.lifecycle = std::move(lifecycle);
    request.window = invocation.webview();
    request.authorization_id = std::move(*authorization_id);
    request.message = std::move(*message);
    // The channel is resolved against the invoking window now, at dispatch, not when the task
    // later runs.
    request.event_channel = request.window->channel(*channel_id);
    request.arguments = invocation.args();
    request.observers = authorization_client::observers_from_arguments(request.arguments, *request.window);
    request.page_generation = request.lifecycle->generation();
    request.origin = activity::page_origin(request.window.get());
    return request;
}

namespace {

// A boolean argument counts only when it is the JSON literal true.
bool flag(const json& arguments, std::string_view key)
{
    // Only a real boolean counts: the string "true" or the number 1 gives false.
    auto it = arguments.find(key);
    return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

// What identifies a command to the person reading the log: its text, folder and id. Never its
// stdin or environment.
nlohmann::ordered_json command_details(const json& message)
{
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    if (!message.is_object())
        return details;
    // Only string values are copied: {"command":"ls","cwd":5} gives {"command":"ls"}. No other key
    // is read, so stdin and env never reach the log.
    for (auto key : { "command", "cwd", "commandId" })
        if (auto it = message.find(key); it != message.end() && it->is_string())
            details[key] = *it;
    return details;
}

// The one activity line of a run, written as it is refused or ends.
struct RunRecord {
    // Null means no log is present, and write then does nothing.
    activity::ActivityLog* log = nullptr;
    // Both are references, so the record must not outlive the coroutine's request and note; in
    // respond_authorized_stream_command all three are locals of the same frame.
    const AuthorizedStreamRequest& request;
    const authorization_client::RedemptionNote& note;

    void write(std::string_view outcome, std::optional<std::string> message, std::optional<std::int64_t> exit_code,
        const json& message_seen) const
    {
        if (!log)
            return;
        activity::Entry entry;
        entry.origin = request.origin;
        entry.operation = "stream_command";
        entry.details = command_details(message_seen);
        entry.authorization_id = request.authorization_id;
        entry.digest = note.digest;
        entry.outcome = std::string(outcome);
        entry.message = std::move(message);
        entry.exit_code = exit_code;
        log->record(std::move(entry));
    }
    void refused(const json& error, const json& message_seen) const
    {
        // A string error is logged as it is; otherwise its "message" member is used, or an empty
        // string if it has none.
        write(activity::REFUSED, error.is_string() ? error.get<std::string>() : error.value("message", std::string()), std::nullopt, message_seen);
    }
    void ended(const stream_lifecycle::RunReport& report, const json& message_seen) const
    {
        // Stopping is checked first, so a stopped run is logged as STOPPED even when it has an
        // exit code. Without a stop, an exit code means EXITED; with neither, FAILED with the
        // error.
        if (report.stopped_by)
            write(activity::STOPPED, report.error, report.exit_code, message_seen);
        else if (report.exit_code)
            write(activity::EXITED, std::nullopt, report.exit_code, message_seen);
        else
            write(activity::FAILED, report.error, std::nullopt, message_seen);
    }
};

} // namespace

asio::awaitable<std::expected<json, json>> respond_authorized_stream_command(AuthorizedStreamRequest request, Facilities facilities)
{
    using Result = std::expected<json, json>;

    // The redemption fills note through the pointer passed below. The record holds a reference to
    // it, so later lines carry the redeemed digest.
    authorization_client::RedemptionNote note;
    RunRecord record { facilities.activity.get(), request, note };

    // 1-2: the diagnostic channels that were given (opened at dispatch), and the redemption.
    auto observers = std::move(request.observers);
    // Arguments are named values: g++ 12 mishandles temporaries inside a co_await expression.
    json authorization_id(request.authorization_id);
    authorization_client::SettingsAdjuster no_adjustment;
    auto redemption = authorization_client::redeem_authorized_message_observed(request.window, std::move(authorization_id),
        request.message, std::move(observers), facilities.on_approved, std::move(no_adjustment), &note);
    auto approved = co_await std::move(redemption);
    if (!approved) {
        // A refusal before approval logs the request's own message; every later refusal logs the
        // approved message.
        record.refused(json(approved.error()), request.message);
        co_return Result(std::unexpect, json(approved.error()));
    }

    // 3-4: the operation type and the command record.
    if (auto type = authorization_client::authorized_operation_type(*approved, { "command" }); !type) {
        record.refused(json(type.error()), *approved);
        co_return Result(std::unexpect, json(type.error()));
    }
    auto command = authorization_client::parse_authorized_command_message(*approved);
    if (!command) {
        record.refused(json("Invalid authorized command"), *approved);
        co_return Result(std::unexpect, json("Invalid authorized command"));
    }

    // 5: the boolean arguments.
    bool include_origin = flag(request.arguments, "includeStreamFenceOrigin");
    bool include_cleanup = flag(request.arguments, "includeStreamFenceCleanup");
    bool include_owner_phase = flag(request.arguments, "includeStreamFenceCancelWaitOwnerPhase");

    // 6-7: the guards, held until the run has ended; released in reverse order (gate, then keep-awake).
    std::shared_ptr<void> activity = facilities.keep_awake_activity ? facilities.keep_awake_activity() : nullptr;
    auto operation = update_safety::UPDATE_GATE.operation();
    if (!operation) {
        record.refused(json(operation.error()), *approved);
        co_return Result(std::unexpect, json(operation.error()));
    }

    // 8-9: stdin, then the command.
    auto payload = command_stdin::decode_stdin(command->stdin_text, command->stdin_encoding);
    // A decode failure refuses the run before anything is built or spawned.
    if (!payload) {
        record.refused(json(payload.error()), *approved);
        co_return Result(std::unexpect, json(payload.error()));
    }
    std::optional<child_environment::EnvMap> env;
    if (command->env)
        env = child_environment::EnvMap(command->env->begin(), command->env->end());
    // A payload selects Pipe, even an empty string; only the absence of a payload selects Inherit.
    // A defect in built is not checked here; it travels into start.
    auto built = platform::build_command(command->command, command->cwd, env,
        payload->has_value() ? platform::StdinMode::Pipe : platform::StdinMode::Inherit);

    // 10-16: admission, spawn, registration and the owner task.
    ChannelSink sink(request.event_channel);
    stream_lifecycle::RunReport report;
    stream_lifecycle::StreamStart start { command->command_id, request.page_generation, std::move(built), std::move(*payload),
        command->timeout, &report };
    // Awaits the whole run. report is filled through the pointer in start. sink lives in this
    // frame and is borrowed by reference, which stays valid because the frame outlives the await.
    auto ran = co_await request.lifecycle->start(std::move(start), sink);
    if (!ran) {
        record.refused(json(ran.error()), *approved);
        // The page receives the lifecycle's formatted error, shaped by the three flags; the
        // activity line keeps the raw error.
        co_return Result(std::unexpect, request.lifecycle->error_value(ran.error(), include_origin, include_cleanup, include_owner_phase));
    }
    record.ended(report, *approved);
    co_return Result(json(nullptr));
}

} // namespace vantorix::stream_command

namespace vantorix::stream_command::command {

namespace {

shell::CommandTask answered(asio::awaitable<std::expected<json, json>> run)
{
    // Unwraps the run's expected: the error value becomes the command's error, and success becomes
    // the answer.
    auto result = co_await std::move(run);
    if (!result)
        co_return std::unexpected(std::move(result.error()));
    co_return shell::Answer(*result);
}

shell::CommandTask cancel(std::shared_ptr<stream_lifecycle::StreamLifecycle> streams, std::string id)
{
    // Answers the lifecycle's boolean unchanged.
    bool stopped = co_await streams->cancel(std::move(id));
    co_return shell::Answer(json(stopped));
}

} // namespace

std::expected<shell::CommandTask, json> execute_authorized_stream_command(shell::CommandContext& context,
    const std::shared_ptr<shell::Invocation>& invocation)
{
    // The lifecycle may be null here; parse_request reports that only after every argument has
    // been checked.
    auto request = parse_request(context.app.state_shared<stream_lifecycle::StreamLifecycle>(), *invocation);
    if (!request)
        return std::unexpected(json(request.error()));
    Facilities facilities;
    facilities.activity = context.app.state_shared<activity::ActivityLog>();
    // Without a KeepAwake both functions stay empty; respond_authorized_stream_command then takes
    // no activity.
    if (auto keep_awake = context.app.state_shared<keep_awake::KeepAwake>()) {
        facilities.on_approved = [keep_awake] { keep_awake->touch(); };
        facilities.keep_awake_activity = [keep_awake] { return std::make_shared<keep_awake::Activity>(keep_awake->activity()); };
    }
    // The awaitable is lazy: nothing in respond_authorized_stream_command runs until answered
    // awaits it.
    return answered(respond_authorized_stream_command(std::move(*request), std::move(facilities)));
}

std::expected<shell::CommandTask, json> cancel_stream_command(shell::CommandContext& context, const std::shared_ptr<shell::Invocation>& invocation)
{
    // A missing or mistyped commandId is reported before the registry's availability is checked.
    shell::Args args(invocation->command(), invocation->args());
    auto command_id = args.string("commandId");
    if (!command_id)
        return std::unexpected(json(command_id.error()));
    auto streams = context.app.state_shared<stream_lifecycle::StreamLifecycle>();
    if (!streams)
        return std::unexpected(json("Desktop streamed commands are unavailable"));
    return cancel(std::move(streams), std::move(*command_id));
}

shell::CommandResult get_command_stdin_support(shell::CommandContext&, const shell::Invocation&) { return json(true); }

} // namespace vantorix::stream_command::command
