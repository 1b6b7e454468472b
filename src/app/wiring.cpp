/*
 * Holds the application's event handlers, each working through the shell's AppHandle and the
 * shared states registered with manage(). register_builder_states runs at construction, setup runs
 * once before the event loop and adds diagnostics and keep-awake, the menu, page-load, deep-link
 * and web-process handlers run on events, and exit_sequence tears down. A started load of the main
 * view and a web process termination both advance the page generation, which tells the streamed
 * commands of the previous page to stop. Each state lookup checks for absence before use.
 */
#include "app/wiring.h"

#include <chrono>

#include "activity/activity.h"
#include "app/activity_window.h"
#include "app/agent_work_switch.h"
#include "app/app_log.h"
#include "app/command_table.h"
#include "config/config.h"
#include "keep_awake/keep_awake.h"
#include "lifecycle/lifecycle_diagnostics.h"
#include "local_files/local_files.h"
#include "notifications/plugin.h"
#include "pty/pty_manager.h"
#include "signin/signin.h"
#include "stream/stream_lifecycle.h"
#include "trust/url.h"
#include "updates/update_service.h"

namespace vantorix::app {

using lifecycle_diagnostics::LifecycleDiagnostics;
using stream_lifecycle::StreamLifecycle;

// The stream lifecycle registered here is the one the page-generation handling and the streamed
// commands look up.
void register_builder_states(shell::AppHandle& app)
{
    app.manage(std::make_shared<pty::PtyManager>());
    app.manage(std::make_shared<StreamLifecycle>());
    app.manage(std::make_shared<signin::PendingDesktopAuthStates>());
    app.manage(std::make_shared<local_files::SelectedLocalFiles>());
}

shell::MenuItem build_menu(shell::MenuItem menu)
{
    // Inserted at the front so it is the first File entry; a menu without such a submenu is
    // returned unchanged.
    if (auto* file = shell::find_submenu(menu, shell::FILE_SUBMENU_ID))
        file->children.insert(file->children.begin(),
            shell::MenuItem { std::string(STOP_AGENT_WORK_ID), std::string(STOP_AGENT_WORK_TEXT), std::string(STOP_AGENT_WORK_ACCELERATOR), true, false, {} });
    if (auto* help = shell::find_submenu(menu, shell::HELP_SUBMENU_ID)) {
        help->children.push_back(shell::MenuItem { std::string(CHECK_FOR_UPDATES_ID), std::string(CHECK_FOR_UPDATES_TEXT), {}, true, false, {} });
        help->children.push_back(shell::MenuItem { std::string(AGENT_ACTIVITY_ID), std::string(AGENT_ACTIVITY_TEXT), {}, true, false, {} });
    }
    return menu;
}

void on_menu_event(shell::AppHandle& app, const std::string& id)
{
    if (id == STOP_AGENT_WORK_ID) {
        // A second selection calls toggle again, so the same item pauses and resumes.
        if (auto* agent_work = app.state<AgentWorkSwitch>())
            agent_work->toggle(app);
        else
            app_log::logger()->warn("Agent work cannot be stopped here");
        return;
    }
    if (id == AGENT_ACTIVITY_ID) {
        show_activity_window(app, app.state_shared<activity::ActivityLog>());
        return;
    }
    // Any other id is ignored.
    if (id != CHECK_FOR_UPDATES_ID)
        return;
    app_log::logger()->info("Update check requested from the menu");
    if (auto* updates = app.state<updates::UpdateService>())
        updates->check_now();
    else
        app_log::logger()->warn("Update service unavailable; the update check did not run");
}

void on_page_load(shell::AppHandle& app, shell::Webview& webview, bool started)
{
    // Only a started load of the main window advances the generation; finished loads and other web
    // views do not.
    if (started && webview.label() == config::MAIN_WINDOW_LABEL)
        invalidate_page_generation(app, "main page load");
}

void on_single_instance(shell::AppHandle& app, const std::vector<std::string>& argv)
{
    app_log::logger()->info("Single instance callback with {} argument(s)", argv.size());
    // Index 0 is the executable path; only arguments that parse as URLs with the first deep-link
    // scheme are handled, the rest are skipped without a log line.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        auto url = trust::parse_url(argv[i]);
        if (!url || url->scheme != config::DEEP_LINK_SCHEMES[0])
            continue;
        app_log::logger()->info("Processing deep link from CLI arg: {}", signin::deep_link_log_label(argv[i]));
        signin::handle_auth_deep_link(app, argv[i]);
    }
    // The main window is focused whether or not a deep link was found; the focus result is
    // discarded.
    if (auto main = app.webview(std::string(config::MAIN_WINDOW_LABEL)))
        (void)main->set_focus();
}

void on_deep_link_urls(shell::AppHandle& app, const std::vector<std::string>& urls)
{
    app_log::logger()->info("Deep link callback received with {} URL(s)", urls.size());
    for (const auto& url : urls) {
        app_log::logger()->info("Processing deep link: {}", signin::deep_link_log_label(url));
        signin::handle_auth_deep_link(app, url);
    }
}

void on_web_process_terminated(shell::AppHandle& app, int native_reason)
{
    auto kind = lifecycle_diagnostics::from_native_reason(native_reason);
    if (auto* diagnostics = app.state<LifecycleDiagnostics>())
        diagnostics->record_web_process_termination(kind);
    else
        app_log::logger()->warn("Desktop web process terminated: {}", lifecycle_diagnostics::kind_name(kind));
    // The generation advances whether or not diagnostics recorded the termination.
    invalidate_page_generation(app, "web process termination");
}

void setup(shell::AppHandle& app, const SetupFacilities& facilities)
{
    // Lifecycle diagnostics.
    auto data_dir = app.data_dir();
    // A missing data directory starts diagnostics without a directory instead of failing;
    // keep-awake below is started the same way.
    auto diagnostics = LifecycleDiagnostics::start(data_dir ? std::optional(*data_dir) : std::nullopt);
    app.manage(std::make_shared<LifecycleDiagnostics>(std::move(diagnostics)));

    // Keep-awake: the stored preference, the controller thread; the handle is registered even
    // when the thread could not start.
    app.manage(keep_awake::start(data_dir ? std::optional(*data_dir) : std::nullopt));

    // Web-process watch.
    if (!app.webview(std::string(config::MAIN_WINDOW_LABEL)))
        app_log::logger()->warn("Main window unavailable; web process termination is not observed");
    else if (!facilities.queue_web_process_watch || !facilities.queue_web_process_watch())
        app_log::logger()->warn("Web process termination is not observed");

    // Agent input notifications: the plugin, its click handler and READY; unavailable on failure.
    notifications::plugin::setup(app);

    // Deep-link registration, in order; the first failure stops it.
    bool registered = true;
    // Schemes are registered in config order; the first failure logs and skips the rest, and the
    // success line is logged only when all succeed.
    for (auto scheme : config::DEEP_LINK_SCHEMES) {
        auto result = app.deep_links().register_scheme(std::string(scheme));
        if (!result) {
            app_log::logger()->warn("Failed to register deep links: {}", result.error());
            registered = false;
            break;
        }
    }
    if (registered)
        app_log::logger()->info("Deep links registered successfully");

    // Deep-link listener.
    if (facilities.listen_for_deep_links)
        facilities.listen_for_deep_links();

    // Update task: the pending-update receipt, the launch check and the daily schedule.
    if (facilities.spawn_update_task)
        facilities.spawn_update_task();

    app_log::logger()->info("Vantorix Desktop initialized");
}

void exit_sequence(shell::AppHandle& app)
{
    // Stop requests go out first, so the streams wind down during the PTY wait and then get their
    // own 3-second bound.
    std::vector<stream_lifecycle::ResolvedReader> readers;
    auto* streams = app.state<StreamLifecycle>();
    if (streams)
        readers = streams->invalidate_requested_by(stream_lifecycle::StopRequestSource::ApplicationExit).second;

    // Terminal sessions: every one is killed; their tasks empty the table as they finish.
    if (auto* terminals = app.state<pty::PtyManager>()) {
        // The wait runs only when something was killed, so the exit waits at most about 2 + 3 + 1
        // seconds in total.
        if (terminals->kill_all() > 0 && !terminals->wait_until_empty(std::chrono::seconds(2)))
            app_log::logger()->warn("Desktop could not confirm PTY sessions ended before exit");
    }

    if (streams && !stream_lifecycle::poll_resolved(readers, std::chrono::seconds(3)))
        app_log::logger()->warn("Desktop could not confirm streamed commands stopped before exit");

    if (auto* keep_awake = app.state<keep_awake::KeepAwake>())
        keep_awake->shutdown(std::chrono::seconds(1));

    // A clean exit is recorded last, whether or not the bounded waits confirmed their stops.
    if (auto* diagnostics = app.state<LifecycleDiagnostics>())
        diagnostics->record_clean_exit();
}

} // namespace vantorix::app
