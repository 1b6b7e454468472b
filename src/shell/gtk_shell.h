#pragma once

// The GTK 3 + WebKitGTK 4.1 implementation of the shell: single-instance application, the main
// window and its web view, the app and ipc schemes, the page queue, platform services.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "shell/menu.h"
#include "shell/shell.h"

namespace vantorix::shell {

struct ShellHooks {
    // Builds the menu bar from the shell's default menu.
    std::function<MenuItem(MenuItem default_menu)> menu_builder;
    // A click on a menu item the shell does not handle itself.
    std::function<void(const std::string& id)> menu_event;
    // The command dispatch; answers whether it handled the invocation.
    std::function<bool(const std::shared_ptr<Invocation>&)> invoke;
    // A load of a web view started (true) or finished (false).
    std::function<void(Webview&, bool started)> page_load;
    // Runs once in the first instance after the main window exists, before the loop runs.
    std::function<void()> setup;
    // A second launch handed over its arguments (executable path first).
    std::function<void(const std::vector<std::string>& argv)> single_instance;
    // The final exit event: the loop has ended; runs before the process exits.
    std::function<void()> exit;
};

class GtkShell final : public AppHandle {
public:
    GtkShell(config::AppConfig config, ShellHooks hooks);
    ~GtkShell() override;

    // Runs the application; answers the process exit code.
    int run(int argc, char** argv);
    bool restart_requested() const;

    // Connects fn to the "web-process-terminated" signal of the web view with this label
    // (fn gets the native reason). False when there is no such web view. Main thread.
    bool watch_web_process(const std::string& label, std::function<void(int reason)> fn);
    // Gives the menu item with this id a new label. Main thread.
    void set_menu_label(const std::string& id, const std::string& label);
    // The deep-link service's new-URL event. URLs of the configured schemes from the first
    // launch's arguments are delivered once a listener is installed.
    void on_deep_link_urls(std::function<void(const std::vector<std::string>&)> listener);

    // AppHandle
    std::shared_ptr<Webview> webview(const std::string& label) const override;
    std::vector<std::shared_ptr<Webview>> all_webviews() const override;
    void emit(const std::string& event, const json& payload, std::optional<std::string> target_label) override;
    bool run_on_main(std::function<void()> fn) override;
    bool on_main_thread() const override;
    std::expected<std::filesystem::path, std::string> data_dir() const override;
    std::expected<std::filesystem::path, std::string> downloads_dir() const override;
    Dialogs& dialogs() override;
    Opener& opener() override;
    DeepLinkRegistrar& deep_links() override;
    NotificationService& notifications() override;
    void exit(int code) override;
    void restart() override;

    struct Impl;
    // The shell's internals, for its own command bodies.
    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace vantorix::shell
