#pragma once

// Agent input notifications: the page asks for a native notification when the agent waits for
// the user, and learns whether it may. Only the trusted main page may do either.

#include <memory>
#include <string_view>

#include "shell/command.h"

namespace vantorix::notifications {

inline constexpr std::string_view INVALID_REQUEST = "Invalid notification request";
inline constexpr std::string_view UNAVAILABLE_FOR_PAGE = "Notifications are unavailable for this page";

// A chat id travels through the desktop's notification service and back; it is accepted when it
// is 1 to 256 bytes of UTF-8, not "." or "..", and holds no control character (U+0000-U+001F,
// U+007F-U+009F) and none of "/", "\", "?", "#".
bool is_chat_id(std::string_view text);

namespace command {

// chatId (text) -> true when a notification was handed to the notification service, false when
// none was raised (notifications unavailable, an application window has the focus, the service
// refused it); "Invalid notification request" for an untrusted page or an unacceptable chat id.
std::expected<shell::CommandTask, shell::json> show_agent_input_notification(shell::CommandContext&, const std::shared_ptr<shell::Invocation>&);
// request (boolean, without effect: the desktop never prompts) -> "granted" or "unavailable".
std::expected<shell::CommandTask, shell::json> agent_notification_permission(shell::CommandContext&, const std::shared_ptr<shell::Invocation>&);

} // namespace command

} // namespace vantorix::notifications
