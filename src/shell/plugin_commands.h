#pragma once

// The shell's own commands (the "plugin:<name>|<command>" rows of the command table): process
// control, link opening, native dialogs, deep links, events, application facts, window, web-view
// and path queries. They act on the GTK shell and fail with an error when the application
// handle is not one (test fakes).

#include <memory>

#include "shell/command.h"

namespace vantorix::shell::plugin {

// plugin:process — exit and restart go through the exit sequence.
CommandResult process_exit(CommandContext&, const Invocation&);
CommandResult process_restart(CommandContext&, const Invocation&);

// plugin:shell and plugin:opener — only http, https, mailto and tel links are opened.
CommandResult shell_open(CommandContext&, const Invocation&);
CommandResult opener_open_url(CommandContext&, const Invocation&);
CommandResult opener_reveal_item_in_dir(CommandContext&, const Invocation&);

// plugin:dialog — answered when the user closes the dialog.
void dialog_message(CommandContext&, const std::shared_ptr<Invocation>&);
void dialog_open(CommandContext&, const std::shared_ptr<Invocation>&);
void dialog_save(CommandContext&, const std::shared_ptr<Invocation>&);

// plugin:deep-link — the links this process received (first launch or later hand-overs).
CommandResult deep_link_get_current(CommandContext&, const Invocation&);

// plugin:event
CommandResult event_listen(CommandContext&, const Invocation&);
CommandResult event_unlisten(CommandContext&, const Invocation&);
CommandResult event_emit(CommandContext&, const Invocation&);
CommandResult event_emit_to(CommandContext&, const Invocation&);

// plugin:app
CommandResult app_name(CommandContext&, const Invocation&);
CommandResult app_version(CommandContext&, const Invocation&);
CommandResult app_identifier(CommandContext&, const Invocation&);
CommandResult app_show(CommandContext&, const Invocation&);
CommandResult app_hide(CommandContext&, const Invocation&);

// plugin:window and plugin:webview
CommandResult window_get_all_windows(CommandContext&, const Invocation&);
CommandResult window_title(CommandContext&, const Invocation&);
CommandResult window_is_maximized(CommandContext&, const Invocation&);
CommandResult window_is_focused(CommandContext&, const Invocation&);
CommandResult window_is_visible(CommandContext&, const Invocation&);
CommandResult window_inner_size(CommandContext&, const Invocation&);
CommandResult window_outer_size(CommandContext&, const Invocation&);
CommandResult window_scale_factor(CommandContext&, const Invocation&);
CommandResult window_internal_toggle_maximize(CommandContext&, const Invocation&);
CommandResult webview_get_all_webviews(CommandContext&, const Invocation&);
CommandResult webview_internal_toggle_devtools(CommandContext&, const Invocation&);

// plugin:path
CommandResult path_resolve_directory(CommandContext&, const Invocation&);
CommandResult path_resolve(CommandContext&, const Invocation&);
CommandResult path_normalize(CommandContext&, const Invocation&);
CommandResult path_join(CommandContext&, const Invocation&);
CommandResult path_dirname(CommandContext&, const Invocation&);
CommandResult path_extname(CommandContext&, const Invocation&);
CommandResult path_basename(CommandContext&, const Invocation&);
CommandResult path_is_absolute(CommandContext&, const Invocation&);

} // namespace vantorix::shell::plugin
