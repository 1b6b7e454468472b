#pragma once

// The application's handlers: menu, page loads, second launches, deep links, the set-up hook and
// the exit sequence. They use only the shell interfaces, so they run under test fakes too.

#include <functional>
#include <string>
#include <vector>

#include "shell/menu.h"
#include "shell/shell.h"

namespace vantorix::app {

inline constexpr std::string_view CHECK_FOR_UPDATES_ID = "check-for-updates";
inline constexpr std::string_view CHECK_FOR_UPDATES_TEXT = "Check for Updates\u2026";

// Registers the builder-time shared states.
void register_builder_states(shell::AppHandle& app);

// Puts "Stop All Agent Work" first in the File submenu and appends "Check for Updates…" and
// "Agent Activity…" to the Help submenu, where there are such submenus.
shell::MenuItem build_menu(shell::MenuItem menu);
void on_menu_event(shell::AppHandle& app, const std::string& id);

// Advances the page generation for every started load of the main web view.
void on_page_load(shell::AppHandle& app, shell::Webview& webview, bool started);

// A second launch handed over its arguments (executable path first).
void on_single_instance(shell::AppHandle& app, const std::vector<std::string>& argv);
// The deep-link service's new-URL event.
void on_deep_link_urls(shell::AppHandle& app, const std::vector<std::string>& urls);
// The web process of the main web view ended with this native reason.
void on_web_process_terminated(shell::AppHandle& app, int native_reason);

struct SetupFacilities {
    // Installs the web-process watch on the GTK thread; false when it cannot be queued.
    std::function<bool()> queue_web_process_watch;
    // Subscribes the deep-link listener.
    std::function<void()> listen_for_deep_links;
    // Starts the update task in the background (off the GTK thread).
    std::function<void()> spawn_update_task;
};

// The set-up hook: runs once after the main window exists, before the event loop.
void setup(shell::AppHandle& app, const SetupFacilities& facilities);

// The final exit event: stops what the bridge started, with bounded waits, then records a clean exit.
void exit_sequence(shell::AppHandle& app);

} // namespace vantorix::app
