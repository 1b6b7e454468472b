/*
 * Decides whether a page may use the notification commands: a URL is trusted when it parses and
 * its origin passes validate_origin, and a web view is trusted only when it is the main window and
 * shows such a URL.
 */
#include "notifications/trusted_page.h"

#include "config/config.h"
#include "trust/trust.h"
#include "trust/url.h"

namespace vantorix::notifications {

bool is_trusted_url(std::string_view url)
{
    auto parsed = trust::parse_url(url);
    if (!parsed)
        return false;
    return trust::validate_origin(parsed->origin());
}

bool is_trusted_webview(const shell::Webview& webview)
{
    if (webview.label() != config::MAIN_WINDOW_LABEL)
        return false;
    auto url = webview.current_url();
    if (!url)
        return false;
    return is_trusted_url(*url);
}

} // namespace vantorix::notifications
