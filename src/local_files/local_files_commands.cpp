/*
 * Page command handlers for local files. Each reads its string arguments in place through
 * string_view_arg and answers either at once with a CommandResult or later through the shared
 * Invocation. Picking runs the open dialog and then grants the chosen entries on the blocking
 * pool. Reads and metadata first pass the SelectedLocalFiles grant check and record nothing. Both
 * saves go through save_report_with_dialog and record an activity entry with the outcome, and
 * attachment writes and removes record one as well.
 */
#include "local_files/local_files_commands.h"

#include "activity/activity.h"
#include "local_files/local_files.h"
#include "local_files/local_files_log.h"
#include "local_files/save_report.h"
#include "local_files/text_attachments.h"
#include "runtime/runtime.h"
#include "shell/args.h"

namespace vantorix::local_files::command {

using shell::json;

namespace {

// A command failure is the message as a JSON string, which the page receives as the rejection
// value.
shell::CommandResult fail(std::string message) { return std::unexpected(json(std::move(message))); }

// The JSON string argument key of the invocation, viewed in place (the arguments live as long as
// the invocation and never change).
std::expected<std::string_view, std::string> string_view_arg(const shell::Invocation& invocation, std::string_view key)
{
    // Args is built only for its error texts; the lookup itself goes straight to the invocation's
    // JSON object.
    shell::Args args(invocation.command(), invocation.args());
    auto it = invocation.args().find(key);
    if (it == invocation.args().end())
        return std::unexpected(args.missing(key));
    if (!it->is_string())
        return std::unexpected(args.wrong_type(key, "a string"));
    // The view points into the invocation's argument JSON, so it is valid only while the
    // invocation lives; asynchronous users must hold the invocation's shared_ptr alongside the
    // view.
    return std::string_view(it->get_ref<const std::string&>());
}

// One activity line for a local file operation of the page: the file's name and path, never its content.
void record(shell::AppHandle& app, const shell::Invocation& invocation, std::string_view operation, nlohmann::ordered_json details,
    std::string_view outcome, std::optional<std::string> message = std::nullopt)
{
    // Without an ActivityLog in the app state the operation simply goes unrecorded; the command
    // itself does not fail.
    auto log = app.state_shared<activity::ActivityLog>();
    if (!log)
        return;
    activity::Entry entry;
    entry.origin = activity::page_origin(invocation.webview().get());
    entry.operation = std::string(operation);
    entry.details = std::move(details);
    entry.outcome = std::string(outcome);
    entry.message = std::move(message);
    log->record(std::move(entry));
}

// Three outcomes: an error rejects with its message, a chosen destination resolves with its path
// text, and a cancel resolves with null.
void answer(shell::Invocation& invocation, const SaveResult& result)
{
    if (!result)
        invocation.reject(json(result.error()));
    else if (*result)
        invocation.resolve(json(**result));
    else
        invocation.resolve(json(nullptr));
}

// Shared by both save commands: content is the bytes to write once decode (if any) has run on
// the blocking pool.
void save_with_dialog(shell::CommandContext& context, const std::shared_ptr<shell::Invocation>& invocation, bool binary)
{
    auto filename = string_view_arg(*invocation, "filename");
    auto content = string_view_arg(*invocation, binary ? "contentBase64" : "content");
    if (!filename || !content) {
        // Only one failure is reported, the filename's before the content's.
        invocation->reject(json(!filename ? filename.error() : content.error()));
        return;
    }
    auto& app = context.app;
    auto& runtime = context.runtime;
    // The string views are captured by value but still point into the invocation's arguments,
    // which the captured invocation keeps alive; app and runtime are captured by reference and
    // must outlive the task.
    runtime.spawn_blocking([&app, &runtime, invocation, filename = *filename, content = *content, binary] {
        // For a text save the bytes are the argument itself, kept alive by the invocation as
        // bytes_owner, so the content is never copied.
        SaveRequest request { .parent = invocation->webview(), .filename = std::string(filename), .bytes = content, .bytes_owner = invocation };
        if (binary) {
            // Base64 decoding runs here on the blocking pool, not on the thread that received the
            // command.
            auto decoded = decode_report_base64(content);
            if (!decoded) {
                invocation->reject(json(decoded.error()));
                return;
            }
            // The decoded bytes move into a shared string that replaces the invocation as owner,
            // so the view stays valid until SaveJob::finish drops it.
            auto owner = std::make_shared<const std::string>(std::move(*decoded));
            request.bytes = *owner;
            request.bytes_owner = owner;
        }
        // The size is taken before request is moved away; for a binary save it is the decoded byte
        // count, not the base64 length.
        std::size_t bytes = request.bytes.size();
        save_report_with_dialog(app, runtime, std::move(request), [&app, invocation, bytes, binary](SaveResult result) {
            // Only the filename argument goes into the activity details, never the content; the
            // path is added only when a destination was chosen.
            nlohmann::ordered_json details = activity::pick(invocation->args(), { "filename" });
            if (result && *result)
                details["path"] = **result;
            details["bytes"] = bytes;
            auto operation = binary ? "save_binary" : "save";
            if (!result)
                record(app, *invocation, operation, std::move(details), activity::FAILED, result.error());
            else
                record(app, *invocation, operation, std::move(details), *result ? activity::APPROVED : activity::CANCELLED);
            // The page is answered only after the activity entry has been recorded.
            answer(*invocation, result);
        });
    });
}

} // namespace

void pick_local_files(shell::CommandContext& context, const std::shared_ptr<shell::Invocation>& invocation)
{
    // The shared handle keeps the grant set alive inside the callbacks, which run after this
    // function returns.
    auto grants = context.app.state_shared<SelectedLocalFiles>();
    if (!grants) {
        invocation->reject(json(std::string(PICKER_UNAVAILABLE)));
        return;
    }
    shell::FileDialogOptions options;
    options.multiple = true;
    options.parent = invocation->webview();
    auto& runtime = context.runtime;
    // The dialog answers nullopt when the user cancelled.
    context.app.dialogs().open(std::move(options), [&runtime, grants, invocation](std::optional<std::vector<std::string>> entries) {
        if (!entries)
            local_files_log::logger()->debug("Local file picker cancelled");
        else
            for (const auto& entry : *entries)
                local_files_log::logger()->debug("Local file picker chose {}", entry);
        if (!entries) {
            // A cancel resolves with an empty list rather than rejecting.
            invocation->resolve(json::array());
            return;
        }
        // Resolving the picked paths touches the file system: off the GTK thread.
        runtime.spawn_blocking([grants, invocation, entries = std::move(*entries)] {
            auto picked = grant_picked_files(*grants, entries);
            // The page gets only the error, even though entries before the failing one are already
            // in the grant set.
            if (!picked) {
                invocation->reject(json(picked.error()));
                return;
            }
            local_files_log::logger()->info("Granted {} picked local file(s)", picked->size());
            // The answer lists the entries as the dialog gave them, not their canonical paths.
            invocation->resolve(json(*picked));
        });
    });
}

// Synchronous: the grant check resolves the page's path to its canonical one, and the metadata is
// taken from the canonical path while reporting the page's text as its path.
shell::CommandResult get_local_file_metadata(shell::CommandContext& context, const shell::Invocation& invocation)
{
    auto path = string_view_arg(invocation, "path");
    if (!path)
        return fail(path.error());
    // A raw pointer is enough here because the set is used only within this call.
    auto* grants = context.app.state<SelectedLocalFiles>();
    if (!grants)
        return fail(std::string(PICKER_UNAVAILABLE));
    auto canonical = selected_file_path(*grants, *path);
    if (!canonical)
        return fail(canonical.error());
    auto metadata = local_file_metadata(*path, *canonical);
    if (!metadata)
        return fail(metadata.error());
    return shell::Answer(to_json(*metadata));
}

namespace {

shell::CommandResult read_file_data(shell::CommandContext& context, const shell::Invocation& invocation, bool preview)
{
    auto path = string_view_arg(invocation, "path");
    if (!path)
        return fail(path.error());
    auto* grants = context.app.state<SelectedLocalFiles>();
    if (!grants)
        return fail(std::string(PICKER_UNAVAILABLE));
    auto text = read_local_file_data(*path, preview, *grants);
    if (!text)
        return fail(text.error());
    shell::Answer answer;
    answer.text = std::move(*text);
    return answer;
}

} // namespace

shell::CommandResult read_local_file(shell::CommandContext& context, const shell::Invocation& invocation)
{
    return read_file_data(context, invocation, false);
}

shell::CommandResult read_local_preview_file(shell::CommandContext& context, const shell::Invocation& invocation)
{
    return read_file_data(context, invocation, true);
}

void save_file_with_dialog(shell::CommandContext& context, const std::shared_ptr<shell::Invocation>& invocation)
{
    save_with_dialog(context, invocation, false);
}

void save_binary_file_with_dialog(shell::CommandContext& context, const std::shared_ptr<shell::Invocation>& invocation)
{
    save_with_dialog(context, invocation, true);
}

// Opens the Downloads folder with the system opener and resolves null; either step's error becomes
// the rejection.
shell::CommandResult open_downloads_folder(shell::CommandContext& context, const shell::Invocation&)
{
    auto downloads = context.app.downloads_dir();
    if (!downloads)
        return fail(downloads.error());
    auto opened = context.app.opener().open_path(downloads->string());
    if (!opened)
        return fail(opened.error());
    return json(nullptr);
}

shell::CommandResult write_generated_text_attachment(shell::CommandContext& context, const shell::Invocation& invocation)
{
    auto attachment_id = string_view_arg(invocation, "attachmentId");
    auto file_name = string_view_arg(invocation, "fileName");
    auto content = string_view_arg(invocation, "content");
    // Arguments are checked in order, and the first missing or non-string one is reported before
    // anything is written.
    for (const auto* arg : { &attachment_id, &file_name, &content })
        if (!*arg)
            return fail(arg->error());
    auto written = local_files::write_generated_text_attachment(context.app, *attachment_id, *file_name, *content);
    // The details record the byte count of the content, never the content itself.
    auto details = activity::pick(invocation.args(), { "attachmentId", "fileName" });
    details["bytes"] = content->size();
    if (!written) {
        record(context.app, invocation, "attachment_write", std::move(details), activity::FAILED, written.error());
        return fail(written.error());
    }
    // The path is added only when the written record has a string "path".
    if (auto path = written->find("path"); path != written->end() && path->is_string())
        details["path"] = *path;
    record(context.app, invocation, "attachment_write", std::move(details), activity::APPROVED);
    return shell::Answer(*written);
}

shell::CommandResult read_generated_text_attachment(shell::CommandContext& context, const shell::Invocation& invocation)
{
    auto attachment_id = string_view_arg(invocation, "attachmentId");
    auto file_name = string_view_arg(invocation, "fileName");
    for (const auto* arg : { &attachment_id, &file_name })
        if (!*arg)
            return fail(arg->error());
    // This local name hides the record function for the rest of the body, so no activity entry can
    // be recorded here without renaming it.
    auto record = local_files::read_generated_text_attachment(context.app, *attachment_id, *file_name);
    if (!record)
        return fail(record.error());
    return shell::Answer(*record);
}

shell::CommandResult remove_generated_text_attachment(shell::CommandContext& context, const shell::Invocation& invocation)
{
    auto attachment_id = string_view_arg(invocation, "attachmentId");
    auto file_name = string_view_arg(invocation, "fileName");
    for (const auto* arg : { &attachment_id, &file_name })
        if (!*arg)
            return fail(arg->error());
    // Removing a file that does not exist succeeds and is recorded as APPROVED.
    auto removed = local_files::remove_generated_text_attachment(context.app, *attachment_id, *file_name);
    auto details = activity::pick(invocation.args(), { "attachmentId", "fileName" });
    if (!removed) {
        record(context.app, invocation, "attachment_remove", std::move(details), activity::FAILED, removed.error());
        return fail(removed.error());
    }
    record(context.app, invocation, "attachment_remove", std::move(details), activity::APPROVED);
    return json(nullptr);
}

} // namespace vantorix::local_files::command
