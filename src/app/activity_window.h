#pragma once

// Help → "Agent Activity…": a native window listing the most recent operations of the activity
// log, newest first, updated while it is open, with a button that opens the log's folder.

#include <memory>

#include "shell/shell.h"

namespace vantorix::activity {
class ActivityLog;
}

namespace vantorix::app {

inline constexpr std::string_view AGENT_ACTIVITY_ID = "agent-activity";
inline constexpr std::string_view AGENT_ACTIVITY_TEXT = "Agent Activity\u2026";
inline constexpr std::string_view AGENT_ACTIVITY_TITLE = "Agent Activity";

// Opens the window, or brings the open one to the front. GTK thread.
void show_activity_window(shell::AppHandle& app, std::shared_ptr<activity::ActivityLog> log);

} // namespace vantorix::app
