#pragma once

// The application's compiled-in configuration. Changing a value means building a new executable.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::config {

// Identity.
inline constexpr std::string_view PRODUCT_NAME = "Vantorix";
// The program's version: project(VERSION) in the top CMakeLists.txt, its one source.
extern const std::string_view VERSION;
inline constexpr std::string_view IDENTIFIER = "com.vantorix.desktop";
inline constexpr std::string_view PACKAGE_AUTHORS = "Vantorix";
inline constexpr std::string_view PACKAGE_DESCRIPTION = "Vantorix Desktop Application";
inline constexpr std::string_view PACKAGE_NAME = "vantorix-desktop";
inline constexpr std::array<std::string_view, 6> BUNDLE_ICONS = {
    "icons/32x32.png",
    "icons/128x128.png",
    "icons/128x128@2x.png",
    "icons/icon.icns",
    "icons/icon.ico",
    "icons/icon.png",
};

// The web application's production deployment (an apex domain) and its origin.
inline constexpr std::string_view PRODUCTION_HOST = "vantorix.com";
inline constexpr std::string_view PRODUCTION_ORIGIN = "https://vantorix.com";

// Front end.
inline constexpr std::string_view DEV_SERVER_URL = "http://localhost:3000/";
// The built-in start page, served from the compiled-in resources on the app scheme.
inline constexpr std::string_view BUILTIN_SCHEME = "app";
inline constexpr std::string_view START_PAGE_URL = "app://localhost/index.html";

// Main window.
inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view MAIN_WINDOW_TITLE = "Vantorix";
inline constexpr int WINDOW_WIDTH = 1280;
inline constexpr int WINDOW_HEIGHT = 800;
inline constexpr int WINDOW_MIN_WIDTH = 900;
inline constexpr int WINDOW_MIN_HEIGHT = 600;
inline constexpr std::string_view USER_AGENT
    = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.6 Safari/605.1.15 Vantorix-Desktop/1.0";

// Outside services named by the content security policy. These are deployment facts of the web
// application; each constant names one service by its kind.
// Backend data service: one wildcard host pattern per service domain; the first is its cloud host.
inline constexpr std::string_view BACKEND_DATA_CLOUD_HOST_PATTERN = "*.data.vantorix.cloud";
inline constexpr std::string_view BACKEND_DATA_SECOND_HOST_PATTERN = "*.data.vantorix.net";
// Identity provider's API host.
inline constexpr std::string_view IDENTITY_PROVIDER_API_HOST = "api.identity.vantorix.net";
// Product analytics service.
inline constexpr std::array<std::string_view, 2> PRODUCT_ANALYTICS_HOSTS = { "eu.analytics.vantorix.net", "eu-assets.analytics.vantorix.net" };
// Payment provider.
inline constexpr std::array<std::string_view, 3> PAYMENT_PROVIDER_HOSTS = { "js.payments.vantorix.net", "api.payments.vantorix.net", "hooks.payments.vantorix.net" };
// Background job service: its API host and its host pattern.
inline constexpr std::string_view BACKGROUND_JOB_API_HOST = "api.jobs.vantorix.net";
inline constexpr std::string_view BACKGROUND_JOB_HOST_PATTERN = "*.jobs.vantorix.net";

// The content security policy of the application's own pages, directive by directive.
std::string content_security_policy();

// Capability: the only one. Window label, page contexts and the permissions it grants.
inline constexpr std::string_view CAPABILITY_WINDOW = "main";
inline constexpr std::array<std::string_view, 3> APP_PERMISSION_SETS = {
    "allow-desktop-command-bridge",
    "allow-keep-awake-setting",
    "allow-agent-input-notifications",
};

struct PermissionSet {
    std::string_view identifier;
    std::vector<std::string_view> commands;
};

// Every permission set the capability grants, with the commands each allows.
const std::vector<PermissionSet>& granted_permission_sets();

// Schemes plugin:opener|open_url accepts.
inline constexpr std::array<std::string_view, 4> OPENER_URL_SCHEMES = { "http", "https", "mailto", "tel" };

// Deep links: desktop schemes.
inline constexpr std::array<std::string_view, 1> DEEP_LINK_SCHEMES = { "vantorix" };

// Updater.
inline constexpr std::string_view UPDATE_ENDPOINT = "https://vantorix.com/desktop/latest.json";
// Update-signature verification key: Base64 of a minisign public key file (comment line + key line).
inline constexpr std::string_view UPDATE_PUBLIC_KEY
    = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDE5QkMwN0EyMzg2QTBGMTcKUldRWEQybzRvZ2U4R2RrUExidEdoTFJYK0tmZ0dwdklnRzlZelRFb292b2dhUEtNRzEybmRDZU4K";

// The whole configuration as one value, materialised once at start-up.
struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string main_url; // what the main window opens first
    std::string window_label;
    std::string window_title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    std::string user_agent;
    std::string csp;
    std::vector<std::string> deep_link_schemes;
    std::vector<std::string> update_endpoints;
    std::string update_public_key;
    // Extra command names the capability grants. Empty in the product; harnesses that embed the
    // shell (benchmarks) add their own measuring commands here.
    std::vector<std::string> additional_granted_commands;
};

// dev_url: the development server to open in development builds (nullopt in release builds).
AppConfig materialise(bool development_build, const char* dev_url_override);

} // namespace vantorix::config
