#pragma once

// The small interfaces the web-view shell offers the rest of the program.
// Subsystems use only these, never GTK or WebKit types, so every command body
// can be tested with the fakes in tests/unit/support.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorix::shell {

using json = nlohmann::json;

// Prefix of the handle text a page-side Channel serialises to.
inline constexpr std::string_view CHANNEL_HANDLE_PREFIX = "vantorix-channel:";

// Parses "vantorix-channel:<decimal id>"; nullopt for anything else.
std::optional<std::uint64_t> parse_channel_handle(std::string_view text);

// One page-supplied channel: an ordered series of JSON messages for one invocation.
class Channel {
public:
    virtual ~Channel() = default;
    // Thread-safe and ordered. False once the document that created the channel is gone.
    virtual bool send(const json& message) = 0;
    // Same, for a message that is already serialised JSON text (hot output paths).
    virtual bool send_serialized(std::string json_text) = 0;
    virtual std::uint64_t id() const = 0;
    // Calls ready once the channel has room for more: at once when its queue is short or its
    // document is gone, otherwise when the page has caught up. May call from any thread.
    // Producers that can outrun the page (command output) wait for this before reading more.
    virtual void when_ready(std::function<void()> ready) { ready(); }
    // Whether when_ready would call at once.
    virtual bool has_room() const { return true; }
};

class Webview {
public:
    virtual ~Webview() = default;
    virtual std::string label() const = 0;
    // URL of the current document; thread-safe. Fails when the web view is gone.
    virtual std::expected<std::string, std::string> current_url() const = 0;
    // Main thread only.
    virtual std::expected<void, std::string> navigate(const std::string& url) = 0;
    // Main thread only. Brings the window to the front.
    virtual std::expected<void, std::string> set_focus() = 0;
    // Main thread only. Whether the web view's window is the active toplevel of its display.
    virtual std::expected<bool, std::string> is_focused() const { return std::unexpected(std::string("Window focus is unknown")); }
    // Main thread only. Un-minimises the web view's window.
    virtual std::expected<void, std::string> unminimize() { return std::unexpected(std::string("The window cannot be un-minimised")); }
    // Main thread only. Shows the web view's window (it may have been hidden).
    virtual std::expected<void, std::string> show() { return std::unexpected(std::string("The window cannot be shown")); }
    // The channel with this id belonging to the current document.
    virtual std::shared_ptr<Channel> channel(std::uint64_t id) = 0;
};

// Serialises a JSON value compactly; invalid UTF-8 in strings is replaced, never thrown.
inline std::string to_json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
inline std::string to_json_text(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// One command invocation from a page. resolve/reject may be called once, from any thread;
// later calls are ignored. Answers travel as JSON text so that key order chosen by a body
// (ordered objects) survives to the page.
class Invocation {
public:
    using Responder = std::function<void(bool ok, std::string json_text)>;

    Invocation(std::string command, json args, std::shared_ptr<Webview> webview, Responder responder)
        : m_command(std::move(command))
        , m_args(std::move(args))
        , m_webview(std::move(webview))
        , m_responder(std::move(responder))
    {
    }

    const std::string& command() const { return m_command; }
    const json& args() const { return m_args; }
    const std::shared_ptr<Webview>& webview() const { return m_webview; }

    void resolve(const json& value) { answer(true, to_json_text(value)); }
    void reject(const json& error) { answer(false, to_json_text(error)); }
    void resolve_serialized(std::string json_text) { answer(true, std::move(json_text)); }
    void reject_serialized(std::string json_text) { answer(false, std::move(json_text)); }
    bool answered() const { return m_answered.load(); }

private:
    void answer(bool ok, std::string json_text)
    {
        if (m_answered.exchange(true))
            return;
        if (m_responder)
            m_responder(ok, std::move(json_text));
    }

    std::string m_command;
    json m_args;
    std::shared_ptr<Webview> m_webview;
    Responder m_responder;
    std::atomic<bool> m_answered { false };
};

// Native dialogs. Each call runs on the GTK thread; the completion is called on the GTK thread.
struct FileDialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogOptions {
    std::string title;
    std::optional<std::string> default_path;
    std::vector<FileDialogFilter> filters;
    bool multiple = false;
    bool directory = false;
    bool can_create_directories = true;
    // The dialog is parented to this web view's window (the calling window); the main window when unset.
    std::shared_ptr<Webview> parent;
    // Save dialogs: the name the dialog suggests, in the folder default_path names when that is a folder.
    std::optional<std::string> suggested_name;
};

struct MessageDialogOptions {
    std::string title;
    std::string message;
    std::string kind = "info"; // "info", "warning", "error"
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Paths picked, or nullopt when the user cancelled.
    virtual void open(FileDialogOptions options, std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
    virtual void save(FileDialogOptions options, std::function<void(std::optional<std::string>)> done) = 0;
    // True when the user chose the affirmative button.
    virtual void message(MessageDialogOptions options, std::function<void(bool)> done) = 0;
};

class Opener {
public:
    virtual ~Opener() = default;
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    virtual std::expected<void, std::string> open_path(const std::string& path) = 0;
    virtual std::expected<void, std::string> reveal_item_in_dir(const std::string& path) = 0;
};

// Registers a URL scheme with the desktop environment so links of it reach this executable.
class DeepLinkRegistrar {
public:
    virtual ~DeepLinkRegistrar() = default;
    virtual std::expected<void, std::string> register_scheme(const std::string& scheme) = 0;
};

// A notification handed to the desktop's notification service.
struct DesktopNotification {
    // Identifies the notification within this application; another with the same id replaces it.
    std::string id;
    std::string title;
    // Handed back with every action performed on the notification.
    json extra = json::object();
};

// The desktop's notification service (the portal inside a sandbox, the session's notification
// server otherwise).
class NotificationService {
public:
    // An action performed on one of this application's notifications: its identifier ("tap" for
    // a click on the notification itself) and the notification's extra data (null when none came
    // back). Called on the GTK thread.
    using ActionListener = std::function<void(const std::string& action, const json& extra)>;

    virtual ~NotificationService() = default;
    // Connects to the service; the error says why none answers. Main thread.
    virtual std::expected<void, std::string> connect() = 0;
    // Hands the notification to the service. May block: call it off the GTK thread.
    virtual std::expected<void, std::string> show(const DesktopNotification& notification) = 0;
    virtual void add_action_listener(ActionListener listener) = 0;
};

// Type-indexed store of process-lifetime shared states. Each type is registered once.
class StateStore {
public:
    template <class T>
    bool manage(std::shared_ptr<T> value)
    {
        std::lock_guard lock(m_mutex);
        return m_states.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
    }

    // Null when the state is not registered (the facility is unavailable).
    template <class T>
    T* get() const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        return it == m_states.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    template <class T>
    std::shared_ptr<T> get_shared() const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(std::type_index(typeid(T)));
        return it == m_states.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    template <class T>
    bool manage(std::shared_ptr<T> value) { return m_states.manage<T>(std::move(value)); }
    template <class T>
    T* state() const { return m_states.get<T>(); }
    template <class T>
    std::shared_ptr<T> state_shared() const { return m_states.get_shared<T>(); }

    // The web view with this label, or null.
    virtual std::shared_ptr<Webview> webview(const std::string& label) const = 0;
    // Every web view of the application's windows.
    virtual std::vector<std::shared_ptr<Webview>> all_webviews() const = 0;
    // Sends an event to the listeners of every web view, or only of the one with target_label.
    virtual void emit(const std::string& event, const json& payload, std::optional<std::string> target_label = std::nullopt) = 0;
    // Queues fn on the GTK main loop. False when the loop no longer accepts work.
    virtual bool run_on_main(std::function<void()> fn) = 0;
    virtual bool on_main_thread() const = 0;

    // The per-user application data directory ($XDG_DATA_HOME/com.vantorix.desktop).
    virtual std::expected<std::filesystem::path, std::string> data_dir() const = 0;
    virtual std::expected<std::filesystem::path, std::string> downloads_dir() const = 0;

    virtual Dialogs& dialogs() = 0;
    virtual Opener& opener() = 0;
    virtual DeepLinkRegistrar& deep_links() = 0;
    virtual NotificationService& notifications() = 0;

    // Ends the event loop through the exit sequence with this exit code.
    virtual void exit(int code) = 0;
    // Runs the exit sequence, then starts the executable again.
    virtual void restart() = 0;

private:
    StateStore m_states;
};

} // namespace vantorix::shell
