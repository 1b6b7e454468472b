// The main window and its web view: website data, the app and ipc schemes, the injected bridge
// script, and the web view's signal handlers.

#include <chrono>
#include <filesystem>

#include "shell/gtk_shell_impl.h"
#include "shell/shell_log.h"
#include "trust/url.h"

namespace vantorix::shell {

namespace {

using Impl = GtkShell::Impl;

// A content process that ends again this soon after the last one gets the recovery page instead
// of another reload, so a page that crashes on load does not loop.
constexpr std::chrono::seconds RECOVERY_WINDOW { 10 };
constexpr std::string_view RECOVERY_PAGE_URL = "app://localhost/recovery.html";

void app_scheme_cb(WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->handle_app_scheme(request); }

void ipc_scheme_cb(WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->handle_ipc(request); }

// Every load of a web view tells its handle which document it shows; a started load ends the old
// document's channels and answers and advances the page generation through the page-load hook.
void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto* impl = static_cast<Impl*>(data);
    auto handle = impl->handle_for(view);
    if (!handle)
        return;
    if (const char* uri = webkit_web_view_get_uri(view))
        handle->set_url(uri);
    if (event == WEBKIT_LOAD_STARTED) {
        handle->begin_document();
        if (impl->hooks.page_load)
            impl->hooks.page_load(*handle, true);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        impl->committed_uri = uri ? uri : "";
    } else if (event == WEBKIT_LOAD_FINISHED) {
        if (impl->hooks.page_load)
            impl->hooks.page_load(*handle, false);
    }
}

// A dead web process takes its document with it: its channels and pending answers end, and
// batches it never ran no longer hold up the queue. A crash brings the page back instead of
// leaving the window blank; an ending the program asked for does not.
void web_process_terminated_cb(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* impl = static_cast<Impl*>(data);
    auto handle = impl->handle_for(view);
    if (!handle)
        return;
    handle->begin_document();
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API && handle == impl->main_webview)
        impl->recover_from_web_process_end(view);
}

void uri_changed_cb(WebKitWebView* view, GParamSpec*, gpointer data)
{
    if (auto handle = static_cast<Impl*>(data)->handle_for(view))
        if (const char* uri = webkit_web_view_get_uri(view))
            handle->set_url(uri);
}

// While the built-in start page is showing, a failed navigation leaves it in place so that its
// own error state ("Connection Failed", "Retry") explains the failure; elsewhere the engine's
// error page is shown as usual.
gboolean load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data)
{
    auto* impl = static_cast<Impl*>(data);
    if (error && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        return FALSE;
    auto failing = trust::parse_url(failing_uri ? failing_uri : "");
    shell_log::logger()->warn("Page load failed: {}://{}{}: {}", failing ? failing->scheme : std::string("?"),
        failing ? failing->host_text() : std::string(), failing ? failing->path : std::string(), error ? error->message : "unknown error");
    return impl->committed_uri.starts_with(std::string(config::BUILTIN_SCHEME) + "://") ? TRUE : FALSE;
}

// Links that ask for a new window open in the system browser instead.
gboolean decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    auto url = trust::parse_url(uri ? uri : "");
    if (url && (url->scheme == "http" || url->scheme == "https"))
        (void)static_cast<Impl*>(data)->opener.open_url(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void window_destroyed_cb(GtkWidget*, gpointer data)
{
    auto* impl = static_cast<Impl*>(data);
    if (impl->main_webview)
        impl->main_webview->detach();
    impl->window = nullptr;
}

} // namespace

// Website data (cookies, storage) persists in the application data directory; the app scheme
// serves the built-in pages and the ipc scheme carries invocations.
GObjectHandle<WebKitWebContext> Impl::create_web_context()
{
    std::string data_dir = (std::filesystem::path(g_get_user_data_dir()) / config.identifier / "webkit").string();
    std::string cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / config.identifier / "webkit").string();
    GObjectHandle<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
    GObjectHandle<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    std::error_code ignored;
    std::filesystem::create_directories(data_dir, ignored);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data_manager.get()),
        (std::filesystem::path(data_dir) / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, config::BUILTIN_SCHEME.data());
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    webkit_web_context_register_uri_scheme(context.get(), config::BUILTIN_SCHEME.data(), app_scheme_cb, this, nullptr);
    webkit_web_context_register_uri_scheme(context.get(), "ipc", ipc_scheme_cb, this, nullptr);
    return context;
}

void Impl::connect_view_signals(WebKitWebView* view)
{
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed_cb), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(web_process_terminated_cb), this);
    g_signal_connect(view, "notify::uri", G_CALLBACK(uri_changed_cb), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(load_failed_cb), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), this);
}

void Impl::recover_from_web_process_end(WebKitWebView* view)
{
    const auto now = std::chrono::steady_clock::now();
    const bool again = last_web_process_end && now - *last_web_process_end < RECOVERY_WINDOW;
    last_web_process_end = now;
    std::string page = committed_uri.empty() ? config.main_url : committed_uri;
    // Only a page the window may show again is offered; the recovery page keeps its own target.
    auto url = trust::parse_url(page);
    bool reloadable = url && (url->scheme == "http" || url->scheme == "https" || url->scheme == config::BUILTIN_SCHEME);
    if (!page.starts_with(RECOVERY_PAGE_URL))
        recovery_target = reloadable ? page : config.main_url;
    if (again) {
        shell_log::logger()->warn("The page stopped again within {} s; showing the recovery page", RECOVERY_WINDOW.count());
        webkit_web_view_load_uri(view, std::string(RECOVERY_PAGE_URL).c_str());
        return;
    }
    shell_log::logger()->info("The page stopped unexpectedly; reloading it");
    webkit_web_view_load_uri(view, recovery_target.c_str());
}

void Impl::create_main_window()
{
    window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(window), config.window_title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints {};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource("/com/vantorix/desktop/icons/32x32.png", nullptr)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }

    auto context = create_web_context();
    // The page-facing bridge, in the top frame of every document before its own scripts run.
    GObjectHandle<WebKitUserContentManager> content(webkit_user_content_manager_new());
    auto bridge = resource_text("/com/vantorix/desktop/bridge.js");
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
        content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_user_agent(settings, config.user_agent.c_str());
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);

    main_webview = std::make_shared<GtkWebviewHandle>(config.window_label, view, window);
    connect_view_signals(view);
    g_signal_connect(window, "destroy", G_CALLBACK(window_destroyed_cb), this);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    main_webview->set_url(config.main_url);
    webkit_web_view_load_uri(view, config.main_url.c_str());
}

} // namespace vantorix::shell
