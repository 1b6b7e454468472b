/*
 * Pauses and resumes agent work from a menu item and records each change in the activity log.
 * toggle chooses between stop_and_pause and resume by reading agent_work::paused(). Each path
 * continues only for a particular result of set_paused, then relabels the item, emits the pause
 * state to the main window and records an approved entry. Stopping kills terminal sessions at once
 * and cancels streamed commands in a coroutine on a strand of the runtime's executor, logging the
 * confirmation when it completes.
 */
#include "app/agent_work_switch.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "activity/activity.h"
#include "app/app_log.h"
#include "authorization/agent_work.h"
#include "config/config.h"
#include "pty/pty_manager.h"
#include "runtime/runtime.h"
#include "stream/stream_lifecycle.h"

namespace vantorix::app {

namespace {

// Without an activity log nothing is recorded; these entries carry no origin, and their outcome is
// always approved.
void record(shell::AppHandle& app, std::string_view operation, nlohmann::ordered_json details)
{
    auto log = app.state_shared<activity::ActivityLog>();
    if (!log)
        return;
    activity::Entry entry;
    entry.operation = std::string(operation);
    entry.details = std::move(details);
    entry.outcome = std::string(activity::APPROVED);
    log->record(std::move(entry));
}

} // namespace

AgentWorkSwitch::AgentWorkSwitch(runtime::Runtime& runtime, Relabel relabel)
    : m_runtime(runtime)
    , m_relabel(std::move(relabel))
{
}

void AgentWorkSwitch::toggle(shell::AppHandle& app)
{
    if (agent_work::paused())
        resume(app);
    else
        stop_and_pause(app);
}

// The same item id is relabelled in both states, and the event goes only to the window labelled
// MAIN_WINDOW_LABEL.
void AgentWorkSwitch::announce(shell::AppHandle& app, bool paused)
{
    if (m_relabel)
        m_relabel(std::string(STOP_AGENT_WORK_ID), std::string(paused ? RESUME_AGENT_WORK_TEXT : STOP_AGENT_WORK_TEXT));
    app.emit(std::string(AGENT_WORK_EVENT), shell::json { { "paused", paused } }, std::string(config::MAIN_WINDOW_LABEL));
}

void AgentWorkSwitch::stop_and_pause(shell::AppHandle& app)
{
    // The pause comes first, so nothing new starts while the running work is being stopped.
    if (agent_work::set_paused(true))
        return;
    announce(app, true);

    // terminals is the count kill_all returns. commands is read before cancel_all starts, so it is
    // the number running when the pause took effect.
    std::size_t terminals = 0;
    if (auto* manager = app.state<pty::PtyManager>())
        terminals = manager->kill_all();
    auto streams = app.state_shared<stream_lifecycle::StreamLifecycle>();
    std::size_t commands = streams ? streams->running_count() : 0;
    app_log::logger()->info("Agent work paused from the menu; stopping {} streamed command(s) and {} terminal session(s)", commands, terminals);
    record(app, "stop_all_agent_work", { { "streamedCommands", commands }, { "terminalSessions", terminals } });
    if (!streams)
        return;
    // result.first tells whether every streamed command was confirmed stopped, and result.second
    // how many were.
    asio::co_spawn(asio::make_strand(m_runtime.executor()), streams->cancel_all(), [](std::exception_ptr error, std::pair<bool, std::size_t> result) {
        if (error)
            app_log::logger()->warn("Stopping the streamed commands failed");
        else if (result.first)
            app_log::logger()->info("Agent work stopped: {} streamed command(s) confirmed stopped", result.second);
        else
            app_log::logger()->warn("Desktop could not confirm every streamed command stopped");
    });
}

void AgentWorkSwitch::resume(shell::AppHandle& app)
{
    // Unlike stop_and_pause, this continues only when set_paused returns true.
    if (!agent_work::set_paused(false))
        return;
    announce(app, false);
    app_log::logger()->info("Agent work resumed from the menu");
    record(app, "resume_agent_work", nlohmann::ordered_json::object());
}

namespace command {

// Answers from the same flag that toggle reads.
shell::CommandResult get_agent_work_paused(shell::CommandContext&, const shell::Invocation&) { return shell::json(agent_work::paused()); }

} // namespace command

} // namespace vantorix::app
