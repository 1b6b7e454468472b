/*
 * Maps each command name the page can invoke to its handler and to where that handler runs, and
 * routes incoming invocations through this table. Three groups share the table: the privileged
 * desktop bridge (streamed commands, terminals, project files, notifications), local file dialogs
 * and I/O, and the shell's own "plugin:" commands. invalidate_page_generation is called when the
 * page's document changes. It ends the terminal sessions and streamed commands that belonged to
 * the previous document.
 */
#include "app/command_table.h"

#include "app/agent_work_switch.h"
#include "app/app_log.h"
#include "files/files_commands.h"
#include "keep_awake/keep_awake_commands.h"
#include "lifecycle/lifecycle_commands.h"
#include "local_files/local_files_commands.h"
#include "notifications/notifications.h"
#include "pty/pty_commands.h"
#include "pty/pty_manager.h"
#include "shell/plugin_commands.h"
#include "signin/signin_commands.h"
#include "stream/stream_command.h"
#include "stream/stream_lifecycle.h"

namespace vantorix::app {

using shell::Command;
using shell::RunsOn;
namespace plugin = shell::plugin;

// The table is a function-local static, built once on the first call (C++ guarantees this is
// thread-safe). The returned span therefore points into storage that lasts for the program's
// lifetime.
std::span<const Command> command_table()
{
    // Each entry pairs a name with a RunsOn choice and a handler. Every authorized bridge
    // operation (stream, PTY create, input, resize and kill, file request) uses Coroutine. Dialog
    // commands use MainThreadLater, and local file reads and writes use BlockingPool, so that file
    // I/O stays off the GTK thread. Plain state queries use MainThread. To change where a command
    // runs, only its entry here needs editing.
    static const Command TABLE[] = {
        // Desktop bridge.
        { "execute_authorized_stream_command", RunsOn::Coroutine, stream_command::command::execute_authorized_stream_command },
        { "cancel_stream_command", RunsOn::Coroutine, stream_command::command::cancel_stream_command },
        { "get_command_stdin_support", RunsOn::MainThread, stream_command::command::get_command_stdin_support },
        { "execute_authorized_pty_create", RunsOn::Coroutine, pty::command::execute_authorized_pty_create },
        { "execute_authorized_pty_input", RunsOn::Coroutine, pty::command::execute_authorized_pty_input },
        { "execute_authorized_pty_resize", RunsOn::Coroutine, pty::command::execute_authorized_pty_resize },
        { "execute_authorized_pty_kill", RunsOn::Coroutine, pty::command::execute_authorized_pty_kill },
        { "execute_pty_kill", RunsOn::MainThread, pty::command::execute_pty_kill },
        { "get_environment_id", RunsOn::MainThread, lifecycle_commands::get_environment_id },
        { "get_desktop_os_info", RunsOn::MainThread, lifecycle_commands::get_desktop_os_info },
        { "get_dev_auth_port", RunsOn::MainThread, signin::command::get_dev_auth_port },
        { "prepare_desktop_auth_state", RunsOn::MainThread, signin::command::prepare_desktop_auth_state },
        { "get_keep_awake_enabled", RunsOn::MainThread, keep_awake::command::get_keep_awake_enabled },
        { "set_keep_awake_enabled", RunsOn::MainThread, keep_awake::command::set_keep_awake_enabled },
        { "get_agent_work_paused", RunsOn::MainThread, app::command::get_agent_work_paused },
        { "authorized_desktop_file_request", RunsOn::Coroutine, project_files::command::authorized_desktop_file_request },
        { "probe_desktop_file_bridge", RunsOn::BlockingPool, project_files::command::probe_desktop_file_bridge },
        { "show_agent_input_notification", RunsOn::Coroutine, notifications::command::show_agent_input_notification },
        { "agent_notification_permission", RunsOn::Coroutine, notifications::command::agent_notification_permission },
        // Local files: dialogs answer from their GTK callbacks; file I/O stays off the GTK thread.
        { "pick_local_files", RunsOn::MainThreadLater, local_files::command::pick_local_files },
        { "get_local_file_metadata", RunsOn::BlockingPool, local_files::command::get_local_file_metadata },
        { "read_local_file", RunsOn::BlockingPool, local_files::command::read_local_file },
        { "read_local_preview_file", RunsOn::BlockingPool, local_files::command::read_local_preview_file },
        { "save_file_with_dialog", RunsOn::MainThreadLater, local_files::command::save_file_with_dialog },
        { "save_binary_file_with_dialog", RunsOn::MainThreadLater, local_files::command::save_binary_file_with_dialog },
        { "open_downloads_folder", RunsOn::MainThread, local_files::command::open_downloads_folder },
        { "write_generated_text_attachment", RunsOn::BlockingPool, local_files::command::write_generated_text_attachment },
        { "read_generated_text_attachment", RunsOn::BlockingPool, local_files::command::read_generated_text_attachment },
        { "remove_generated_text_attachment", RunsOn::BlockingPool, local_files::command::remove_generated_text_attachment },

        // The shell's own commands.
        { "plugin:os|arch", RunsOn::MainThread, lifecycle_commands::os_arch },
        { "plugin:os|exe_extension", RunsOn::MainThread, lifecycle_commands::os_exe_extension },
        { "plugin:os|family", RunsOn::MainThread, lifecycle_commands::os_family },
        { "plugin:os|locale", RunsOn::MainThread, lifecycle_commands::os_locale },
        { "plugin:os|os_type", RunsOn::MainThread, lifecycle_commands::os_type },
        { "plugin:os|platform", RunsOn::MainThread, lifecycle_commands::os_platform },
        { "plugin:os|version", RunsOn::MainThread, lifecycle_commands::os_version },
        { "plugin:os|hostname", RunsOn::MainThread, lifecycle_commands::os_hostname },
        { "plugin:process|exit", RunsOn::MainThread, plugin::process_exit },
        { "plugin:process|restart", RunsOn::MainThread, plugin::process_restart },
        { "plugin:shell|open", RunsOn::MainThread, plugin::shell_open },
        { "plugin:opener|open_url", RunsOn::MainThread, plugin::opener_open_url },
        { "plugin:opener|reveal_item_in_dir", RunsOn::MainThread, plugin::opener_reveal_item_in_dir },
        { "plugin:dialog|message", RunsOn::MainThreadLater, plugin::dialog_message },
        { "plugin:dialog|open", RunsOn::MainThreadLater, plugin::dialog_open },
        { "plugin:dialog|save", RunsOn::MainThreadLater, plugin::dialog_save },
        { "plugin:deep-link|get_current", RunsOn::MainThread, plugin::deep_link_get_current },
        { "plugin:event|listen", RunsOn::MainThread, plugin::event_listen },
        { "plugin:event|unlisten", RunsOn::MainThread, plugin::event_unlisten },
        { "plugin:event|emit", RunsOn::MainThread, plugin::event_emit },
        { "plugin:event|emit_to", RunsOn::MainThread, plugin::event_emit_to },
        { "plugin:app|name", RunsOn::MainThread, plugin::app_name },
        { "plugin:app|version", RunsOn::MainThread, plugin::app_version },
        { "plugin:app|identifier", RunsOn::MainThread, plugin::app_identifier },
        { "plugin:app|app_show", RunsOn::MainThread, plugin::app_show },
        { "plugin:app|app_hide", RunsOn::MainThread, plugin::app_hide },
        { "plugin:window|get_all_windows", RunsOn::MainThread, plugin::window_get_all_windows },
        { "plugin:window|title", RunsOn::MainThread, plugin::window_title },
        { "plugin:window|is_maximized", RunsOn::MainThread, plugin::window_is_maximized },
        { "plugin:window|is_focused", RunsOn::MainThread, plugin::window_is_focused },
        { "plugin:window|is_visible", RunsOn::MainThread, plugin::window_is_visible },
        { "plugin:window|inner_size", RunsOn::MainThread, plugin::window_inner_size },
        { "plugin:window|outer_size", RunsOn::MainThread, plugin::window_outer_size },
        { "plugin:window|scale_factor", RunsOn::MainThread, plugin::window_scale_factor },
        { "plugin:window|internal_toggle_maximize", RunsOn::MainThread, plugin::window_internal_toggle_maximize },
        { "plugin:webview|get_all_webviews", RunsOn::MainThread, plugin::webview_get_all_webviews },
        { "plugin:webview|internal_toggle_devtools", RunsOn::MainThread, plugin::webview_internal_toggle_devtools },
        { "plugin:path|resolve_directory", RunsOn::MainThread, plugin::path_resolve_directory },
        { "plugin:path|resolve", RunsOn::MainThread, plugin::path_resolve },
        { "plugin:path|normalize", RunsOn::MainThread, plugin::path_normalize },
        { "plugin:path|join", RunsOn::MainThread, plugin::path_join },
        { "plugin:path|dirname", RunsOn::MainThread, plugin::path_dirname },
        { "plugin:path|extname", RunsOn::MainThread, plugin::path_extname },
        { "plugin:path|basename", RunsOn::MainThread, plugin::path_basename },
        { "plugin:path|is_absolute", RunsOn::MainThread, plugin::path_is_absolute },
    };
    // The array converts to a span whose size is the number of entries above, so adding an entry
    // needs no other change here.
    return TABLE;
}

bool dispatch_invocation(shell::CommandContext& context, const std::shared_ptr<shell::Invocation>& invocation)
{
    // Returns whatever route_invocation reports for this table.
    return shell::route_invocation(command_table(), context, invocation);
}

// Terminal sessions are ended first and synchronously, and their count is logged only when it is
// nonzero. Without a PtyManager, this step is skipped and the streams are still handled.
void invalidate_page_generation(shell::AppHandle& app, std::string_view reason)
{
    // Terminal sessions belong to the document that created them: a new document ends them at once.
    if (auto* terminals = app.state<pty::PtyManager>())
        if (auto stopped = terminals->end_previous_page_sessions())
            app_log::logger()->info("Desktop page changed after {}; ending {} PTY session(s) from the previous page", reason, stopped);
    // Without a StreamLifecycle, only the terminal sessions are ended.
    auto* streams = app.state<stream_lifecycle::StreamLifecycle>();
    if (!streams)
        return;
    // Marks the stop as caused by the document changing. It yields the new generation and the
    // readers being stopped, of which only the count is logged.
    auto [generation, readers] = streams->invalidate_requested_by(stream_lifecycle::StopRequestSource::DocumentInvalidation);
    app_log::logger()->info("Desktop page generation {} after {}; stopping {} streamed command(s) from the previous page", generation,
        reason, readers.size());
    // The stops proceed in their own tasks; nothing waits here.
}

} // namespace vantorix::app
