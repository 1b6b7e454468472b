/*
 * Starts the desktop application: builds the configuration on a large-stack thread, constructs the
 * GTK shell with hooks that forward menu, invoke, page-load, second-launch, setup and exit events
 * to the handlers, registers shared states and runs the event loop. The hooks are lambdas that
 * capture shell_pointer and context by reference; both are filled in right after the shell is
 * constructed, so the shell must not call a hook before then. After the loop ends, a requested
 * restart shuts the runtime down and replaces the process image.
 */
#include "app/run.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <pthread.h>
#include <unistd.h>

#include "activity/activity.h"
#include "app/agent_work_switch.h"
#include "app/app_log.h"
#include "app/command_table.h"
#include "app/wiring.h"
#include "config/config.h"
#include "log/log.h"
#include "runtime/runtime.h"
#include "shell/gtk_progress_dialog.h"
#include "shell/gtk_shell.h"
#include "updates/update_service.h"
#include "updates/updater.h"

namespace vantorix::app {

namespace {

// Prints to stderr and aborts; used where startup cannot continue.
[[noreturn]] void fatal(const char* what)
{
    std::fprintf(stderr, "vantorix-desktop: fatal: %s\n", what);
    std::abort();
}

// The configuration is large; it is built on a thread with an 8 MiB stack and joined at once.
config::AppConfig materialise_configuration()
{
    // job lives on this stack and is written only by the new thread, which is joined before job is
    // read.
    struct Job {
        std::optional<config::AppConfig> result;
        std::string error;
    } job;
    pthread_attr_t attributes;
    // A failure of either call ends the process; the attribute object is destroyed after
    // pthread_create whatever its result.
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, 8u * 1024u * 1024u) != 0)
        fatal("cannot prepare the configuration thread");
    pthread_t thread;
    int created = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            try {
                // When VANTORIX_DEV_URL is unset, getenv passes a null pointer to materialise.
                job->result = config::materialise(VANTORIX_DEV_BUILD != 0, std::getenv("VANTORIX_DEV_URL"));
            } catch (const std::exception& error) {
                job->error = error.what();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (created != 0)
        fatal("cannot start the configuration thread");
    pthread_join(thread, nullptr);
    // An empty result means materialise threw a std::exception, whose message is in job.error.
    if (!job.result)
        fatal(("cannot materialise the configuration: " + job.error).c_str());
    return std::move(*job.result);
}

} // namespace

int run(int argc, char** argv, runtime::Runtime& runtime)
{
    shell::GtkShell* shell_pointer = nullptr;
    std::optional<shell::CommandContext> context;

    shell::ShellHooks hooks;
    hooks.menu_builder = build_menu;
    hooks.menu_event = [&](const std::string& id) { on_menu_event(*shell_pointer, id); };
    // context is an optional emplaced after the shell is built; dispatch dereferences it.
    hooks.invoke = [&](const std::shared_ptr<shell::Invocation>& invocation) { return dispatch_invocation(*context, invocation); };
    hooks.page_load = [&](shell::Webview& webview, bool started) { on_page_load(*shell_pointer, webview, started); };
    hooks.single_instance = [&](const std::vector<std::string>& argv) { on_single_instance(*shell_pointer, argv); };
    hooks.setup = [&] {
        SetupFacilities facilities;
        facilities.queue_web_process_watch = [&] {
            // The watch is installed on the GTK thread through run_on_main, whose result setup
            // treats as queued or not.
            return shell_pointer->run_on_main([&] {
                shell_pointer->watch_web_process(std::string(config::MAIN_WINDOW_LABEL),
                    [&](int reason) { on_web_process_terminated(*shell_pointer, reason); });
            });
        };
        facilities.listen_for_deep_links = [&] {
            shell_pointer->on_deep_link_urls([&](const std::vector<std::string>& urls) { on_deep_link_urls(*shell_pointer, urls); });
        };
        facilities.spawn_update_task = [&] {
            // Progress dialogs are registered before the update service is created.
            shell_pointer->manage<shell::ProgressDialogs>(std::make_shared<shell::GtkProgressDialogs>(*shell_pointer));
            // The service hands its blocking work to the runtime's blocking pool through
            // spawn_blocking.
            auto service = std::make_shared<updates::UpdateService>(*shell_pointer, VANTORIX_DEV_BUILD != 0,
                [&](std::function<void()> job) { runtime.spawn_blocking(std::move(job)); });
            shell_pointer->manage(service);
            service->start_schedule();
        };
        setup(*shell_pointer, facilities);
    };
    hooks.exit = [&] { exit_sequence(*shell_pointer); };

    auto configuration = materialise_configuration();
    shell::GtkShell shell(std::move(configuration), std::move(hooks));
    shell_pointer = &shell;
    context.emplace(shell::CommandContext { shell, runtime });
    register_builder_states(shell);
    // The agent-work switch gets a callback that relabels its menu item by id.
    shell.manage(std::make_shared<AgentWorkSwitch>(runtime, [&shell](const std::string& id, const std::string& label) {
        shell.set_menu_label(id, label);
    }));
    // Without a state directory the activity log is not registered and only a warning is logged.
    if (auto directory = activity::state_directory(config::IDENTIFIER))
        shell.manage(std::make_shared<activity::ActivityLog>(activity::Settings { .directory = *directory }));
    else
        app_log::logger()->warn("Activity log unavailable: neither XDG_STATE_HOME nor HOME is set");

    // Blocks in the GTK event loop until the application exits.
    int code = shell.run(argc, argv);
    if (shell.restart_requested()) {
        // The runtime is shut down before execv because execv replaces the process without running
        // destructors.
        runtime.shutdown();
        // After an update this is the newly installed executable, not the deleted old image.
        execv(updates::restart_executable().c_str(), argv);
        // execv returns only when it fails.
        std::fprintf(stderr, "vantorix-desktop: restart failed\n");
        return 1;
    }
    return code;
}

} // namespace vantorix::app
