/*
 * Runs the four authorized PTY commands (create, input, resize, kill) along one path.
 * parse_request checks the arguments and collects the PTY manager, the window and the optional
 * activity log and keep-awake hook into a Request, returning any failure at once as a JSON error.
 * Each command coroutine then redeems the authorization through approve, parses the approved
 * message for its operation, and calls PtyManager. Request::logged records the outcome before the
 * answer goes back. execute_pty_kill is a separate kill without authorization that records its own
 * entry.
 */
#include "pty/pty_commands.h"

#include <functional>
#include <string>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "activity/activity.h"
#include "authorization/authorization_client.h"
#include "authorization/authorized_message.h"
#include "keep_awake/keep_awake.h"
#include "pty/pty_manager.h"
#include "runtime/runtime.h"
#include "shell/args.h"
#include "stream/stream_command.h"

namespace vantorix::pty::command {

using json = nlohmann::json;

namespace {

// What every authorized PTY command takes from its invocation at dispatch.
struct Request {
    std::shared_ptr<PtyManager> manager;
    std::shared_ptr<shell::Webview> window;
    std::string authorization_id;
    // Moved into the redemption by approve, so it must not be read afterwards; details is computed
    // from it beforehand in parse_request.
    json message;
    // Touches keep-awake once the message is approved; left empty when no KeepAwake state is
    // registered.
    std::function<void()> on_approved;
    // The activity line: where from, and what identifies the operation (the terminal input only
    // by its length).
    std::shared_ptr<activity::ActivityLog> activity;
    std::string origin;
    nlohmann::ordered_json details;
    // Filled during redemption; its digest goes into the activity entry.
    authorization_client::RedemptionNote note;

    // Records the operation's outcome and hands the result on. Failures before the approval are
    // refusals; after it, errors.
    shell::CommandResult logged(std::string_view operation, shell::CommandResult result, bool approved)
    {
        // Without an activity log nothing is recorded, which is also why origin and details are
        // only filled when one exists.
        if (!activity)
            return result;
        // details is moved out, so logged is meant to be called once per request; a second call
        // would record empty details.
        activity::Entry entry { .origin = origin, .operation = std::string(operation), .details = std::move(details),
            .authorization_id = authorization_id, .digest = note.digest };
        activity::set_outcome(entry, result ? nullptr : &result.error(), approved);
        activity->record(std::move(entry));
        return result;
    }
};

nlohmann::ordered_json details_of(const json& message)
{
    // Keys are taken through activity::pick; the terminal data itself never enters the details,
    // only its size in bytes, so data "ls\n" gives inputBytes 3.
    auto details = activity::pick(message, { "sessionId", "command", "cwd", "cols", "rows" });
    if (auto data = message.is_object() ? message.find("data") : message.end(); message.is_object() && data != message.end() && data->is_string())
        details["inputBytes"] = data->get_ref<const std::string&>().size();
    // An empty command string is left out of the activity line.
    if (auto command = details.find("command"); command != details.end() && command->is_string() && command->get<std::string>().empty())
        details.erase(command);
    return details;
}

std::expected<Request, std::string> parse_request(shell::CommandContext& context, const shell::Invocation& invocation)
{
    shell::Args args(invocation.command(), invocation.args());
    auto authorization_id = args.string("authorizationId");
    if (!authorization_id)
        return std::unexpected(authorization_id.error());
    auto message = args.value("message");
    if (!message)
        return std::unexpected(message.error());
    auto manager = context.app.state_shared<PtyManager>();
    if (!manager)
        return std::unexpected(std::string("Desktop terminal sessions are unavailable"));
    if (!invocation.webview())
        return std::unexpected(std::string("Desktop window is unavailable"));
    // Aggregate order: manager, window, authorization id, message, and an empty on_approved that
    // is set below only when keep-awake exists.
    Request request { std::move(manager), invocation.webview(), std::move(*authorization_id), std::move(*message), {} };
    request.activity = context.app.state_shared<activity::ActivityLog>();
    if (request.activity) {
        request.origin = activity::page_origin(request.window.get());
        request.details = details_of(request.message);
    }
    if (auto keep_awake = context.app.state_shared<keep_awake::KeepAwake>())
        request.on_approved = [keep_awake] { keep_awake->touch(); };
    return request;
}

// The redemption and the operation-type check; the approved message or the error to answer.
asio::awaitable<std::expected<json, std::string>> approve(Request& request, std::string_view type)
{
    // Arguments are named values: g++ 12 mishandles temporaries inside a co_await expression.
    json authorization_id(request.authorization_id);
    authorization_client::SettingsAdjuster no_adjustment;
    auto redemption = authorization_client::redeem_authorized_message(request.window, std::move(authorization_id),
        std::move(request.message), request.on_approved, std::move(no_adjustment), &request.note);
    auto approved = co_await std::move(redemption);
    if (!approved)
        co_return std::unexpected(approved.error());
    // The approved message must carry exactly the operation type this command expects, so a
    // message approved for pty_input cannot drive pty_resize.
    if (auto checked = authorization_client::authorized_operation_type(*approved, { type }); !checked)
        co_return std::unexpected(checked.error());
    co_return std::move(*approved);
}

shell::CommandResult failure(std::string text) { return std::unexpected(json(std::move(text))); }

// Runs job on the blocking pool and resumes with its result on the calling executor.
template <class T>
asio::awaitable<T> on_blocking_pool(runtime::Runtime& runtime, std::function<T()> job)
{
    auto executor = co_await asio::this_coro::executor;
    // Named, not a temporary of the co_await's expression: g++ 12 destroys such temporaries twice,
    // and the executor this lambda holds (a strand) is reference-counted.
    auto initiate = [&runtime, &executor, &job](auto handler) {
        // The completion handler is kept behind a shared pointer so the job lambda can carry it to
        // the pool thread.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        runtime.spawn_blocking([shared, executor, job = std::move(job)] {
            T result = job();
            // The result is posted back to the coroutine's own executor, so the caller resumes
            // there and not on the pool thread.
            asio::post(executor, [shared, result = std::move(result)]() mutable { std::move (*shared)(std::move(result)); });
        });
    };
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(initiate, asio::use_awaitable);
    co_return result;
}

shell::CommandTask create(Request request, std::shared_ptr<shell::Channel> channel, asio::any_io_executor executor,
    std::uint64_t page_generation)
{
    auto approved = co_await approve(request, "pty_create");
    // Failures of the redemption or the type check are logged as not approved; every later failure
    // is logged as approved.
    if (!approved)
        co_return request.logged("pty_create", failure(std::move(approved.error())), false);
    auto message = parse_create_message(*approved);
    if (!message)
        co_return request.logged("pty_create", failure(std::move(message.error())), true);
    // The session's output goes to the requesting page's channel through this sink.
    auto sink = std::make_unique<stream_command::ChannelSink>(std::move(channel));
    auto created = request.manager->create(std::move(*message), std::move(sink), executor, page_generation);
    if (!created)
        co_return request.logged("pty_create", failure(std::move(created.error())), true);
    // On success the answer is the created session serialised with to_json.
    co_return request.logged("pty_create", shell::Answer(to_json(*created)), true);
}

shell::CommandTask input(Request request, runtime::Runtime& runtime)
{
    auto approved = co_await approve(request, "pty_input");
    if (!approved)
        co_return request.logged("pty_input", failure(std::move(approved.error())), false);
    auto message = parse_input_message(*approved);
    if (!message)
        co_return request.logged("pty_input", failure(std::move(message.error())), true);
    // The session's writer is fetched here and the call fails when the manager returns an error
    // for this id.
    auto writer = request.manager->writer(message->session_id);
    if (!writer)
        co_return request.logged("pty_input", failure(std::move(writer.error())), true);
    // The write may wait for the terminal's room (a program that does not read its input), so it
    // runs on the blocking pool; a stop of the session ends that wait.
    std::function<std::expected<void, std::string>()> job = [writer = std::move(*writer), data = std::move(message->data)] {
        // An exception is turned into an error value so that the job always returns and the
        // awaiting coroutine always resumes.
        try {
            return writer->write_all(data);
        } catch (const std::exception& error) {
            return std::expected<void, std::string>(std::unexpect, fmt::format("PTY input task failed: {}", error.what()));
        }
    };
    auto written = co_await on_blocking_pool(runtime, std::move(job));
    if (!written)
        co_return request.logged("pty_input", failure(std::move(written.error())), true);
    // Success answers JSON null, both here and for resize and kill.
    co_return request.logged("pty_input", shell::Answer(json(nullptr)), true);
}

shell::CommandTask resize(Request request)
{
    auto approved = co_await approve(request, "pty_resize");
    if (!approved)
        co_return request.logged("pty_resize", failure(std::move(approved.error())), false);
    auto message = parse_resize_message(*approved);
    if (!message)
        co_return request.logged("pty_resize", failure(std::move(message.error())), true);
    auto resized = request.manager->resize(*message);
    if (!resized)
        co_return request.logged("pty_resize", failure(std::move(resized.error())), true);
    co_return request.logged("pty_resize", shell::Answer(json(nullptr)), true);
}

shell::CommandTask kill(Request request)
{
    auto approved = co_await approve(request, "pty_kill");
    if (!approved)
        co_return request.logged("pty_kill", failure(std::move(approved.error())), false);
    auto message = parse_kill_message(*approved);
    if (!message)
        co_return request.logged("pty_kill", failure(std::move(message.error())), true);
    // kill returns no result that is checked, so the answer is null whatever the manager did.
    request.manager->kill(message->session_id);
    co_return request.logged("pty_kill", shell::Answer(json(nullptr)), true);
}

} // namespace

std::expected<shell::CommandTask, json> execute_authorized_pty_create(shell::CommandContext& context,
    const std::shared_ptr<shell::Invocation>& invocation)
{
    // Argument errors return synchronously, before any coroutine runs and without an activity
    // entry.
    auto request = parse_request(context, *invocation);
    if (!request)
        return std::unexpected(json(request.error()));
    shell::Args args(invocation->command(), invocation->args());
    auto on_data = args.string("onData");
    if (!on_data)
        return std::unexpected(json(on_data.error()));
    // onData must hold a channel handle; anything else is reported with the command's name.
    auto channel_id = shell::parse_channel_handle(*on_data);
    if (!channel_id)
        return std::unexpected(json(fmt::format("invalid args `onData` for command `{}`: expected a channel handle", invocation->command())));
    // The channel and the page generation are those of the document that asked, taken now.
    auto channel = request->window->channel(*channel_id);
    auto generation = request->manager->page_generation();
    return create(std::move(*request), std::move(channel), context.runtime.executor(), generation);
}

std::expected<shell::CommandTask, json> execute_authorized_pty_input(shell::CommandContext& context,
    const std::shared_ptr<shell::Invocation>& invocation)
{
    auto request = parse_request(context, *invocation);
    if (!request)
        return std::unexpected(json(request.error()));
    return input(std::move(*request), context.runtime);
}

std::expected<shell::CommandTask, json> execute_authorized_pty_resize(shell::CommandContext& context,
    const std::shared_ptr<shell::Invocation>& invocation)
{
    auto request = parse_request(context, *invocation);
    if (!request)
        return std::unexpected(json(request.error()));
    return resize(std::move(*request));
}

std::expected<shell::CommandTask, json> execute_authorized_pty_kill(shell::CommandContext& context,
    const std::shared_ptr<shell::Invocation>& invocation)
{
    auto request = parse_request(context, *invocation);
    if (!request)
        return std::unexpected(json(request.error()));
    return kill(std::move(*request));
}

shell::CommandResult execute_pty_kill(shell::CommandContext& context, const shell::Invocation& invocation)
{
    shell::Args args(invocation.command(), invocation.args());
    auto session_id = args.string("sessionId");
    if (!session_id)
        return std::unexpected(json(session_id.error()));
    auto manager = context.app.state_shared<PtyManager>();
    if (!manager)
        return std::unexpected(json("Desktop terminal sessions are unavailable"));
    // The session is killed before anything is logged, so a missing activity log never prevents
    // the kill.
    manager->kill(*session_id);
    if (auto log = context.app.state_shared<activity::ActivityLog>()) {
        activity::Entry entry;
        entry.origin = activity::page_origin(invocation.webview().get());
        entry.operation = "pty_kill";
        entry.details = { { "sessionId", *session_id } };
        entry.outcome = std::string(activity::APPROVED);
        log->record(std::move(entry));
    }
    return shell::Answer(json(nullptr));
}

} // namespace vantorix::pty::command
