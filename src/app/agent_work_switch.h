#pragma once

// File → "Stop All Agent Work": stops every streamed command (as a cancel does, and waits for the
// confirmation), kills every terminal session and pauses agent work until the person resumes it
// with the same item, now "Resume Agent Work". The page learns of both through the
// "desktop-agent-work" event and can ask with get_agent_work_paused; no page command pauses or
// resumes.

#include <functional>
#include <string>
#include <string_view>

#include "shell/command.h"
#include "shell/shell.h"

namespace vantorix::runtime {
class Runtime;
}

namespace vantorix::app {

inline constexpr std::string_view STOP_AGENT_WORK_ID = "stop-agent-work";
inline constexpr std::string_view STOP_AGENT_WORK_TEXT = "Stop All Agent Work";
inline constexpr std::string_view RESUME_AGENT_WORK_TEXT = "Resume Agent Work";
// Ctrl+Shift+Escape, the same for stopping and resuming.
inline constexpr std::string_view STOP_AGENT_WORK_ACCELERATOR = "<Primary><Shift>Escape";
inline constexpr std::string_view AGENT_WORK_EVENT = "desktop-agent-work";

class AgentWorkSwitch {
public:
    // Gives the menu item with this id a new label (the shell's menu, on the GTK thread).
    using Relabel = std::function<void(const std::string& id, const std::string& label)>;

    AgentWorkSwitch(runtime::Runtime& runtime, Relabel relabel);

    // The menu item: stops and pauses, or resumes. GTK thread.
    void toggle(shell::AppHandle& app);
    void stop_and_pause(shell::AppHandle& app);
    void resume(shell::AppHandle& app);

private:
    void announce(shell::AppHandle& app, bool paused);

    runtime::Runtime& m_runtime;
    Relabel m_relabel;
};

namespace command {
// get_agent_work_paused: whether agent work is paused on this desktop.
shell::CommandResult get_agent_work_paused(shell::CommandContext&, const shell::Invocation&);
} // namespace command

} // namespace vantorix::app
