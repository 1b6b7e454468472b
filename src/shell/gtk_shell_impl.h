#pragma once

// Internals of the GTK shell, shared by its source files. Not for use outside src/shell.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/glib_handle.h"
#include "shell/gtk_shell.h"
#include "shell/page_queue.h"

namespace vantorix::shell {

class GtkWebviewHandle final : public Webview {
public:
    GtkWebviewHandle(std::string label, WebKitWebView* view, GtkWidget* window);

    std::string label() const override { return m_label; }
    std::expected<std::string, std::string> current_url() const override;
    std::expected<void, std::string> navigate(const std::string& url) override;
    std::expected<void, std::string> set_focus() override;
    std::expected<bool, std::string> is_focused() const override;
    std::expected<void, std::string> unminimize() override;
    std::expected<void, std::string> show() override;
    std::shared_ptr<Channel> channel(std::uint64_t id) override;

    const std::shared_ptr<PageQueue>& queue() const { return m_queue; }
    // Main thread only; null once the web view is gone.
    WebKitWebView* view() const { return m_view; }
    GtkWidget* window() const { return m_window; }

    void set_url(std::string url);
    // A new document starts loading: channels, pending answers and event listeners of the old one end.
    void begin_document();
    void detach();

    void add_listener(const std::string& event);
    void remove_listener(const std::string& event);
    bool listens(const std::string& event) const;

private:
    std::string m_label;
    WebKitWebView* m_view;
    GtkWidget* m_window;
    std::shared_ptr<PageQueue> m_queue;
    mutable std::mutex m_mutex;
    std::string m_url;
    bool m_detached = false;
    std::multiset<std::string> m_listeners;
};

class GtkDialogs final : public Dialogs {
public:
    explicit GtkDialogs(GtkShell::Impl& impl)
        : m_impl(impl)
    {
    }
    void open(FileDialogOptions options, std::function<void(std::optional<std::vector<std::string>>)> done) override;
    void save(FileDialogOptions options, std::function<void(std::optional<std::string>)> done) override;
    void message(MessageDialogOptions options, std::function<void(bool)> done) override;

private:
    GtkShell::Impl& m_impl;
};

class GtkOpener final : public Opener {
public:
    std::expected<void, std::string> open_url(const std::string& url) override;
    std::expected<void, std::string> open_path(const std::string& path) override;
    std::expected<void, std::string> reveal_item_in_dir(const std::string& path) override;
};

// Registers URL schemes through a desktop entry in $XDG_DATA_HOME/applications and xdg-mime.
class XdgDeepLinkRegistrar final : public DeepLinkRegistrar {
public:
    explicit XdgDeepLinkRegistrar(std::vector<std::string> schemes)
        : m_schemes(std::move(schemes))
    {
    }
    std::expected<void, std::string> register_scheme(const std::string& scheme) override;

private:
    std::vector<std::string> m_schemes;
};

// Notifications through GNotification on our GtkApplication: GLib hands them to the portal inside
// a sandbox, to org.gtk.Notifications where the desktop offers it, and to
// org.freedesktop.Notifications otherwise. The default action carries the extra data as its
// target, so a click comes back to us as an activation of that action.
class GtkNotificationService final : public NotificationService {
public:
    explicit GtkNotificationService(GtkShell::Impl& impl)
        : m_impl(impl)
    {
    }
    std::expected<void, std::string> connect() override;
    std::expected<void, std::string> show(const DesktopNotification& notification) override;
    void add_action_listener(ActionListener listener) override;

    // The default action of one of our notifications was activated with this target (main thread).
    void default_action_activated(GVariant* target);

private:
    GtkShell::Impl& m_impl;
    std::mutex m_mutex;
    std::vector<ActionListener> m_listeners;
    bool m_action_added = false;
};

// The text of a built-in resource ("/com/vantorix/desktop/…"), empty when it is missing.
std::string resource_text(const char* path);

struct PendingInvocation;

struct GtkShell::Impl {
    Impl(GtkShell& owner, config::AppConfig app_config, ShellHooks shell_hooks);

    GtkShell& self;
    config::AppConfig config;
    ShellHooks hooks;
    std::thread::id main_thread = std::this_thread::get_id();

    GtkApplication* app = nullptr;
    GtkWidget* window = nullptr;
    std::shared_ptr<GtkWebviewHandle> main_webview;
    std::string start_page_csp;
    std::string committed_uri; // the document the main web view shows now (main thread)
    // When the main web view's content process last ended, and the page the recovery page
    // offers to reload (main thread).
    std::optional<std::chrono::steady_clock::time_point> last_web_process_end;
    std::string recovery_target;

    std::atomic<bool> accepting_main_work { true };
    std::atomic<bool> restart_requested { false };
    std::optional<int> exit_code;

    std::mutex deep_link_mutex;
    std::vector<std::string> current_deep_links;
    std::vector<std::string> undelivered_deep_links;
    std::function<void(const std::vector<std::string>&)> deep_link_listener;

    GtkDialogs dialogs { *this };
    GtkOpener opener;
    XdgDeepLinkRegistrar deep_link_registrar;
    GtkNotificationService notification_service { *this };

    // The main window and its web view (main_window.cpp).
    void create_main_window();
    GObjectHandle<WebKitWebContext> create_web_context();
    void connect_view_signals(WebKitWebView* view);
    // A dead content process: reload its page, or show the recovery page when it ended again
    // within 10 s.
    void recover_from_web_process_end(WebKitWebView* view);
    void build_menu();
    void handle_menu(const std::string& id);
    // Where each plain menu item sits in the menu bar's model, so its label can change.
    std::map<std::string, std::pair<GMenu*, int>> menu_items;
    void set_menu_label(const std::string& id, const std::string& label);
    void handle_ipc(WebKitURISchemeRequest* request);
    // The second half of handle_ipc, on the GTK thread once the body was read and parsed.
    void dispatch_ipc(PendingInvocation& pending);
    void handle_app_scheme(WebKitURISchemeRequest* request);
    std::shared_ptr<GtkWebviewHandle> handle_for(WebKitWebView* view) const;
    void remember_deep_links(const std::vector<std::string>& args, bool deliver_later);
    void deliver_deep_links(std::vector<std::string> urls);
    void quit();
};

} // namespace vantorix::shell
