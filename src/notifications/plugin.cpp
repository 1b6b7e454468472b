#include "notifications/plugin.h"

#include "config/config.h"
#include "notifications/notifications.h"
#include "notifications/notifications_log.h"
#include "notifications/trusted_page.h"

namespace vantorix::notifications::plugin {

using shell::json;

std::expected<void, std::string> init(shell::AppHandle& app) { return app.notifications().connect(); }

void setup(shell::AppHandle& app)
{
    if (auto built = init(app); !built) {
        notifications_log::plugin_logger()->warn("Agent input notifications unavailable: {}", built.error());
        return;
    }
    app.notifications().add_action_listener([&app](const std::string& action, const json& extra) { on_action(app, action, extra); });
    READY = true;
}

shell::DesktopNotification agent_input_notification(std::string_view chat_id)
{
    // One notification per waiting chat: a new one for the same chat replaces the stale one.
    shell::DesktopNotification notification;
    notification.id = "agent-input:" + std::string(chat_id);
    notification.title = std::string(TITLE);
    notification.extra = json::object({ { std::string(CHAT_ID_KEY), std::string(chat_id) } });
    return notification;
}

void on_action(shell::AppHandle& app, std::string_view action, const json& extra)
{
    // The extra data has been outside the process; only an intact chat id is acted on.
    if (action != TAP_ACTION || !extra.is_object())
        return;
    auto entry = extra.find(CHAT_ID_KEY);
    if (entry == extra.end() || !entry->is_string())
        return;
    const auto& chat_id = entry->get_ref<const std::string&>();
    if (!is_chat_id(chat_id))
        return;

    auto main = app.webview(std::string(config::MAIN_WINDOW_LABEL));
    if (!main)
        return;
    // Each step is tried whatever the one before it answered.
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();

    auto url = main->current_url();
    if (!url)
        return;
    // A page that has left the trusted origins since the notification was raised learns nothing.
    if (is_trusted_url(*url))
        app.emit(std::string(OPEN_EVENT), json(chat_id), std::string(config::MAIN_WINDOW_LABEL));
}

} // namespace vantorix::notifications::plugin
