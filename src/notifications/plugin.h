#pragma once

// The notification plugin: the connection to the desktop's notification service, the click
// handler that brings the user back to the waiting chat, and the readiness flag the commands read.

#include <atomic>
#include <expected>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace vantorix::notifications::plugin {

inline constexpr std::string_view TITLE = "Vantorix needs your input";
inline constexpr std::string_view CHAT_ID_KEY = "agentInputChatId";
inline constexpr std::string_view TAP_ACTION = "tap";
inline constexpr std::string_view OPEN_EVENT = "agent-input-notification-open";

// False until the set-up hook has registered the plugin and attached the click handler; set once
// on the GTK thread before any page exists and never cleared.
inline std::atomic<bool> READY { false };

// Builds the plugin: connects to the desktop's notification service. The error says why none answers.
std::expected<void, std::string> init(shell::AppHandle& app);

// The start-up step: builds the plugin, attaches the click handler and sets READY; when the
// plugin cannot be built, logs why and leaves notifications unavailable.
void setup(shell::AppHandle& app);

// The notification raised for a chat waiting for the user.
shell::DesktopNotification agent_input_notification(std::string_view chat_id);

// The click handler: for a click on one of our notifications whose chat id came back intact,
// brings the main window to the front and, when the main page is trusted, tells it the chat.
void on_action(shell::AppHandle& app, std::string_view action, const shell::json& extra);

} // namespace vantorix::notifications::plugin
