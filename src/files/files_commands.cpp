/*
 * Turns a page command into an authorized file operation and logs its outcome.
 * authorized_desktop_file_request checks the arguments synchronously, builds a FileRecord from the
 * original message and starts run_authorized. That coroutine redeems the message and checks its
 * type against ALLOWED_TYPES. It then flattens the approved message with flat_request and runs
 * dispatch_desktop_file_request on the blocking pool through on_blocking_pool. Every exit after
 * redemption goes through FileRecord::logged, whose redemption note is filled by address during
 * redemption and whose digest ends up in the activity entry. probe_desktop_file_bridge calls the
 * dispatcher directly, with no authorization and no logging.
 */
#include "files/files_commands.h"

#include <exception>
#include <functional>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "activity/activity.h"
#include "authorization/authorization_client.h"
#include "authorization/authorized_message.h"
#include "files/project_files.h"
#include "keep_awake/keep_awake.h"
#include "runtime/runtime.h"
#include "shell/args.h"

namespace vantorix::project_files {

using json = nlohmann::json;

namespace {

// A member of the approved message, or null when it is absent.
ordered_json member(const json& approved, std::string_view key)
{
    // An absent key gives JSON null rather than an error; a present value is converted from json
    // into a new ordered_json.
    auto it = approved.find(key);
    return it == approved.end() ? ordered_json(nullptr) : ordered_json(*it);
}

} // namespace

// Renames the approved message's camelCase members to the dispatcher's snake_case names. Types
// other than file_read, file_write and file_append carry only type and path.
ordered_json flat_request(const std::string& type, const json& approved)
{
    ordered_json request;
    request["type"] = type;
    request["path"] = member(approved, "path");
    if (type == "file_read") {
        ordered_json range = member(approved, "range");
        bool is_array = range.is_array();
        // A range of [5, 9] gives range_start 5 and range_end 9; [5] gives 5 and null; a missing
        // or non-array range gives null for both, which the reader treats as the whole file.
        request["range_start"] = is_array && range.size() >= 1 ? range[0] : ordered_json(nullptr);
        request["range_end"] = is_array && range.size() >= 2 ? range[1] : ordered_json(nullptr);
        request["max_full_bytes"] = member(approved, "maxFullBytes");
        request["max_result_bytes"] = member(approved, "maxResultBytes");
    } else if (type == "file_write" || type == "file_append") {
        request["content"] = member(approved, "content");
        auto is_base64 = approved.find("isBase64");
        // Only the JSON literal true counts.
        request["is_base64"] = is_base64 != approved.end() && is_base64->is_boolean() && is_base64->get<bool>();
        request["allowed_root"] = member(approved, "allowedRoot");
    }
    return request;
}

} // namespace vantorix::project_files

namespace vantorix::project_files::command {

using json = nlohmann::json;
using Dispatched = std::expected<ordered_json, std::string>;

namespace {

// Runs job on the runtime's blocking pool and resumes the coroutine on its own executor with
// the result; an exception from the job is rethrown in the coroutine.
asio::awaitable<Dispatched> on_blocking_pool(runtime::Runtime& runtime, std::function<Dispatched()> job)
{
    // The handler goes into a shared_ptr so that the pool job and the completion later posted from
    // it share one handler, which is invoked once, after the work has returned or thrown.
    auto initiate = [&runtime](auto handler, std::function<Dispatched()> work) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        runtime.spawn_blocking([shared, work = std::move(work)] {
            std::exception_ptr error;
            Dispatched result;
            try {
                // An exception is caught on the pool thread and handed over as the first
                // completion argument; use_awaitable rethrows a non-null exception_ptr in the
                // awaiting coroutine.
                result = work();
            } catch (...) {
                error = std::current_exception();
            }
            // Posting to the handler's associated executor resumes the coroutine on its own
            // executor rather than on the pool thread.
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, error, result = std::move(result)]() mutable { std::move (*shared)(error, std::move(result)); });
        });
    };
    auto waiting = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Dispatched)>(initiate, asio::use_awaitable,
        std::move(job));
    auto result = co_await std::move(waiting);
    co_return result;
}

// The activity line of one file operation: its type (as the message names it), its path and, for
// writes, how many bytes; never the content.
struct FileRecord {
    // A null log turns recording off: of returns early and logged passes the result through
    // untouched.
    std::shared_ptr<activity::ActivityLog> log;
    std::string origin;
    // Kept when the message's type is missing, not a string or not one of ALLOWED_TYPES.
    std::string operation = "file_request";
    nlohmann::ordered_json details;
    std::string authorization_id;
    // Filled by the redemption through the pointer passed in run_authorized; its digest is copied
    // into the logged entry.
    authorization_client::RedemptionNote note;

    static FileRecord of(std::shared_ptr<activity::ActivityLog> log, const shell::Webview* webview, const json& message,
        const std::string& authorization_id)
    {
        FileRecord record;
        record.log = std::move(log);
        if (!record.log)
            return record;
        record.origin = activity::page_origin(webview);
        if (message.is_object())
            if (auto type = message.find("type"); type != message.end() && type->is_string())
                for (auto allowed : ALLOWED_TYPES)
                    if (type->get_ref<const std::string&>() == allowed)
                        record.operation = std::string(allowed);
        // Only the path and the content's byte count are kept. For base64 content the count is the
        // length of the encoded text.
        record.details = activity::pick(message, { "path" });
        if (message.is_object())
            if (auto content = message.find("content"); content != message.end() && content->is_string())
                record.details["bytes"] = content->get_ref<const std::string&>().size();
        record.authorization_id = authorization_id;
        return record;
    }

    // Moves origin and details into the entry, so a second call on the same record would log them
    // empty.
    shell::CommandResult logged(shell::CommandResult result, bool approved)
    {
        if (!log)
            return result;
        activity::Entry entry { .origin = std::move(origin), .operation = operation, .details = std::move(details),
            .authorization_id = authorization_id, .digest = note.digest };
        activity::set_outcome(entry, result ? nullptr : &result.error(), approved);
        log->record(std::move(entry));
        return result;
    }
};

shell::CommandTask run_authorized(runtime::Runtime& runtime, std::shared_ptr<shell::Webview> webview, json authorization_id, json message,
    std::function<void()> on_approved, FileRecord record)
{
    authorization_client::SettingsAdjuster no_adjustment;
    auto redemption = authorization_client::redeem_authorized_message(std::move(webview), std::move(authorization_id), std::move(message),
        std::move(on_approved), std::move(no_adjustment), &record.note);
    auto approved = co_await std::move(redemption);
    // A failed redemption or a disallowed type is logged as not approved; failures after that
    // point are logged as approved.
    if (!approved)
        co_return record.logged(std::unexpected(json(approved.error())), false);
    // The type is checked on the approved message; the record's operation was taken from the
    // message as first received.
    auto type = authorization_client::authorized_operation_type(*approved, std::span<const std::string_view>(ALLOWED_TYPES));
    if (!type)
        co_return record.logged(std::unexpected(json(type.error())), false);
    // Only the presence of a path is checked here; its type is checked when the dispatcher parses
    // the request.
    if (!approved->contains("path"))
        co_return record.logged(std::unexpected(json("File path is missing")), true);

    auto request = flat_request(*type, *approved);
    // File I/O blocks, so the dispatcher runs on the pool; the request is moved into the job.
    auto work = on_blocking_pool(runtime, [request = std::move(request)] { return dispatch_desktop_file_request(request); });
    auto result = co_await std::move(work);
    if (!result)
        co_return record.logged(std::unexpected(json(result.error())), true);
    co_return record.logged(shell::Answer(*result), true);
}

} // namespace

std::expected<shell::CommandTask, json> authorized_desktop_file_request(shell::CommandContext& context,
    const std::shared_ptr<shell::Invocation>& invocation)
{
    // These errors come back synchronously, before any task exists, so they are not logged.
    shell::Args args(invocation->command(), invocation->args());
    auto authorization_id = args.string("authorizationId");
    if (!authorization_id)
        return std::unexpected(json(authorization_id.error()));
    auto message = args.value("message");
    if (!message)
        return std::unexpected(json(message.error()));
    if (!invocation->webview())
        return std::unexpected(json("Desktop window is unavailable"));
    std::function<void()> on_approved;
    // Without a KeepAwake state on_approved stays empty.
    if (auto keep_awake = context.app.state_shared<keep_awake::KeepAwake>())
        on_approved = [keep_awake] { keep_awake->touch(); };
    auto record = FileRecord::of(context.app.state_shared<activity::ActivityLog>(), invocation->webview().get(), *message, *authorization_id);
    return run_authorized(context.runtime, invocation->webview(), json(std::move(*authorization_id)), std::move(*message),
        std::move(on_approved), std::move(record));
}

shell::CommandResult probe_desktop_file_bridge(shell::CommandContext&, const shell::Invocation&)
{
    // A stat of "." resolves against the process's working directory and goes through the same
    // dispatcher and JSON round trip as authorized requests.
    auto result = dispatch_desktop_file_request(ordered_json { { "type", "file_stat" }, { "path", "." } });
    if (!result)
        return std::unexpected(json(result.error()));
    return shell::Answer(*result);
}

} // namespace vantorix::project_files::command
