/*
 * Builds the run-time configuration from the compiled-in constants of config.h: the content
 * security policy for the app's pages, the table of granted permission sets, and the AppConfig
 * value. content_security_policy first builds a list of directives, each with its sources. It then
 * fills connect-src and frame-src by their position in that list and joins everything into one
 * policy string. materialise copies the constants and that policy into an AppConfig. The only
 * state kept between calls is the permission table, built once on first use.
 */
#include "config/config.h"

#include <fmt/format.h>

namespace vantorix::config {

// Takes its value from the VANTORIX_VERSION macro, which the build must define for this file to
// compile; other files see only the extern declaration in the header.
const std::string_view VERSION = VANTORIX_VERSION;

namespace {

// Each prefixes a host or wildcard host pattern with its scheme and leaves the host text
// unchanged, so one constant can yield both an HTTP source and a WebSocket source.
std::string https(std::string_view host) { return fmt::format("https://{}", host); }
std::string wss(std::string_view host) { return fmt::format("wss://{}", host); }

} // namespace

std::string content_security_policy()
{
    const std::string production = std::string(PRODUCTION_ORIGIN);
    // CSP wildcards match subdomains only, so the apex origin above and this subdomain pattern are
    // both needed.
    const std::string production_subdomains = https(fmt::format("*.{}", PRODUCTION_HOST));
    const std::string production_subdomains_wss = wss(fmt::format("*.{}", PRODUCTION_HOST));

    // Each pair is a directive name and its source list. The order here is the order in the
    // policy. connect-src and frame-src are later reached by index 5 and 6, so inserting or moving
    // an entry above them would send their sources to the wrong directive.
    std::vector<std::pair<std::string, std::vector<std::string>>> directives = {
        { "default-src",
            { "'self'", "http://localhost:*", production, production_subdomains, https(BACKEND_DATA_CLOUD_HOST_PATTERN),
                https(BACKEND_DATA_SECOND_HOST_PATTERN), https(IDENTITY_PROVIDER_API_HOST) } },
        { "script-src",
            { "'self'", "'unsafe-inline'", "http://localhost:*", production, production_subdomains,
                https(BACKEND_DATA_CLOUD_HOST_PATTERN) } },
        { "style-src", { "'self'", "'unsafe-inline'", "http://localhost:*", production, production_subdomains } },
        { "img-src", { "'self'", "data:", "https:", "blob:" } },
        { "font-src", { "'self'", "data:", "https:" } },
        { "connect-src", {} },
        { "frame-src", { "'self'", "blob:" } },
        { "media-src", { "'self'", "blob:" } },
    };

    auto& connect = directives[5].second;
    // Assigns rather than appends, replacing the empty placeholder list given above.
    connect = { "'self'", "http://localhost:*", "ws://localhost:*", production, production_subdomains,
        production_subdomains_wss, https(BACKEND_DATA_CLOUD_HOST_PATTERN), wss(BACKEND_DATA_CLOUD_HOST_PATTERN),
        https(IDENTITY_PROVIDER_API_HOST) };
    // Every analytics and payment host is allowed over https. The background job service follows:
    // its API host over https and its pattern over both https and wss.
    for (auto host : PRODUCT_ANALYTICS_HOSTS)
        connect.push_back(https(host));
    for (auto host : PAYMENT_PROVIDER_HOSTS)
        connect.push_back(https(host));
    connect.push_back(https(BACKGROUND_JOB_API_HOST));
    connect.push_back(https(BACKGROUND_JOB_HOST_PATTERN));
    connect.push_back(wss(BACKGROUND_JOB_HOST_PATTERN));

    auto& frame = directives[6].second;
    // Payment hosts are also frame sources, added after 'self' and blob:.
    for (auto host : PAYMENT_PROVIDER_HOSTS)
        frame.push_back(https(host));

    // Each directive is written as "name source source;" and directives are joined by one space. A
    // directive with no sources still appears as "name;". For example, img-src with 'self' and
    // data: gives "img-src 'self' data:;", and a space follows before the next name.
    std::string policy;
    for (const auto& [name, sources] : directives) {
        if (!policy.empty())
            policy += ' ';
        policy += name;
        for (const auto& source : sources) {
            policy += ' ';
            policy += source;
        }
        policy += ';';
    }
    return policy;
}

// A function-local static, so the table is built once on the first call (C++11 makes that
// initialisation thread-safe) and the returned reference stays valid for the program's life. The
// string_views point at string literals. The first three identifiers are the same strings as
// APP_PERMISSION_SETS; the rest name plugin sets with their commands.
const std::vector<PermissionSet>& granted_permission_sets()
{
    static const std::vector<PermissionSet> SETS = {
        { "allow-desktop-command-bridge",
            { "get_environment_id", "get_dev_auth_port", "prepare_desktop_auth_state", "pick_local_files",
                "save_file_with_dialog", "save_binary_file_with_dialog", "open_downloads_folder",
                "get_local_file_metadata", "write_generated_text_attachment", "read_generated_text_attachment",
                "remove_generated_text_attachment", "read_local_file", "read_local_preview_file",
                "authorized_desktop_file_request", "probe_desktop_file_bridge", "get_desktop_os_info",
                "get_command_stdin_support", "execute_authorized_stream_command", "cancel_stream_command",
                "execute_authorized_pty_create", "execute_authorized_pty_input", "execute_authorized_pty_resize",
                "execute_authorized_pty_kill", "execute_pty_kill", "get_agent_work_paused" } },
        { "allow-keep-awake-setting", { "get_keep_awake_enabled", "set_keep_awake_enabled" } },
        { "allow-agent-input-notifications", { "agent_notification_permission", "show_agent_input_notification" } },
        { "core:default",
            { "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize", "plugin:path|join",
                "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename", "plugin:path|is_absolute",
                "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:event|emit_to",
                "plugin:window|get_all_windows", "plugin:window|title", "plugin:window|is_maximized",
                "plugin:window|is_focused", "plugin:window|is_visible", "plugin:window|inner_size",
                "plugin:window|outer_size", "plugin:window|scale_factor", "plugin:window|internal_toggle_maximize",
                "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:app|name",
                "plugin:app|version", "plugin:app|identifier", "plugin:app|app_show", "plugin:app|app_hide" } },
        { "os:default",
            { "plugin:os|arch", "plugin:os|exe_extension", "plugin:os|family", "plugin:os|locale", "plugin:os|os_type",
                "plugin:os|platform", "plugin:os|version", "plugin:os|hostname" } },
        { "process:default", { "plugin:process|exit", "plugin:process|restart" } },
        { "shell:allow-open", { "plugin:shell|open" } },
        { "opener:allow-open-url", { "plugin:opener|open_url" } },
        { "opener:allow-reveal-item-in-dir", { "plugin:opener|reveal_item_in_dir" } },
        { "dialog:default", { "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save" } },
        { "deep-link:default", { "plugin:deep-link|get_current" } },
        { "updater:default",
            { "plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                "plugin:updater|download_and_install" } },
    };
    return SETS;
}

// Fills every AppConfig field except additional_granted_commands, which stays empty. The CSP
// string is rebuilt on each call.
AppConfig materialise(bool development_build, const char* dev_url_override)
{
    AppConfig config;
    config.product_name = PRODUCT_NAME;
    config.version = VERSION;
    config.identifier = IDENTIFIER;
    // In a development build, a non-null, non-empty override wins; a null or empty one falls back
    // to DEV_SERVER_URL. A release build ignores the override and opens the built-in start page.
    if (development_build)
        config.main_url = dev_url_override && *dev_url_override ? dev_url_override : std::string(DEV_SERVER_URL);
    else
        config.main_url = START_PAGE_URL;
    config.window_label = MAIN_WINDOW_LABEL;
    config.window_title = MAIN_WINDOW_TITLE;
    config.width = WINDOW_WIDTH;
    config.height = WINDOW_HEIGHT;
    config.min_width = WINDOW_MIN_WIDTH;
    config.min_height = WINDOW_MIN_HEIGHT;
    config.user_agent = USER_AGENT;
    config.csp = content_security_policy();
    for (auto scheme : DEEP_LINK_SCHEMES)
        config.deep_link_schemes.emplace_back(scheme);
    // Exactly one update endpoint is set, with the public key used to check update signatures.
    config.update_endpoints.emplace_back(UPDATE_ENDPOINT);
    config.update_public_key = UPDATE_PUBLIC_KEY;
    return config;
}

} // namespace vantorix::config
