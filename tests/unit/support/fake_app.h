/*
 * Implements the shell interfaces with in-memory fakes that record what command code asks of them
 * and answer with values a test sets beforehand. FakeAppHandle owns one of each service fake plus
 * a map of FakeWebview objects keyed by label, and hands them out through the AppHandle accessors;
 * each FakeWebview creates FakeChannel objects on demand and keeps one per id. A test sets answers
 * or errors through public fields and setters, runs the command, then reads back recorded
 * messages, navigations, window calls, events and notifications. The channel, webview and
 * notification fakes guard their state with a mutex, and their readers return copies taken under
 * that lock.
 */
#pragma once

// Fakes of the shell interfaces, so command bodies run without a window.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace vantorix::testing {

using json = nlohmann::json;

// Records each message sent to a webview channel until close() is called.
class FakeChannel final : public shell::Channel {
public:
    explicit FakeChannel(std::uint64_t id)
        : m_id(id)
    {
    }
    bool send(const json& message) override { return send_serialized(message.dump()); }
    // The text is parsed back into json so tests can compare structured messages rather than
    // strings; text that is not valid JSON makes json::parse throw. After close() every send
    // returns false and nothing more is recorded.
    bool send_serialized(std::string text) override
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return false;
        m_messages.push_back(json::parse(text));
        return true;
    }
    std::uint64_t id() const override { return m_id; }
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    // Returns a copy taken under the lock, so a test can iterate while other threads keep sending.
    std::vector<json> messages() const
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    std::uint64_t m_id;
    mutable std::mutex m_mutex;
    bool m_closed = false;
    std::vector<json> m_messages;
};

class FakeWebview final : public shell::Webview {
public:
    explicit FakeWebview(std::string label, std::string url = "http://localhost:3000/")
        : m_label(std::move(label))
        , m_url(std::move(url))
    {
    }

    std::string label() const override { return m_label; }
    // Once fail_current_url has set an error, every call returns that error instead of the URL.
    std::expected<std::string, std::string> current_url() const override
    {
        std::lock_guard lock(m_mutex);
        if (!m_url_error.empty())
            return std::unexpected(m_url_error);
        return m_url;
    }
    // The URL is recorded before the error check, so failed attempts still show in navigations();
    // m_url changes only on success. With fail_navigation("blocked"), navigate("a") records "a",
    // returns "blocked" and current_url() keeps its old value.
    std::expected<void, std::string> navigate(const std::string& url) override
    {
        std::lock_guard lock(m_mutex);
        m_navigations.push_back(url);
        if (!m_navigate_error.empty())
            return std::unexpected(m_navigate_error);
        m_url = url;
        return {};
    }
    // The counter is atomic and bumped outside the lock; window_call then takes the lock itself.
    // Focusing does not change m_focused, so is_focused keeps giving whatever set_focused stored.
    std::expected<void, std::string> set_focus() override
    {
        ++m_focus_count;
        return window_call("focus");
    }
    std::expected<bool, std::string> is_focused() const override
    {
        std::lock_guard lock(m_mutex);
        return m_focused;
    }
    std::expected<void, std::string> unminimize() override { return window_call("unminimize"); }
    std::expected<void, std::string> show() override { return window_call("show"); }
    // operator[] inserts an empty slot for a new id, which is then filled, so repeated calls with
    // one id return the same object and messages sent through the command's handle are visible to
    // the test through fake_channel.
    std::shared_ptr<shell::Channel> channel(std::uint64_t id) override
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_channels[id];
        if (!slot)
            slot = std::make_shared<FakeChannel>(id);
        return slot;
    }

    void set_url(std::string url)
    {
        std::lock_guard lock(m_mutex);
        m_url = std::move(url);
    }
    void fail_current_url(std::string error)
    {
        std::lock_guard lock(m_mutex);
        m_url_error = std::move(error);
    }
    void fail_navigation(std::string error)
    {
        std::lock_guard lock(m_mutex);
        m_navigate_error = std::move(error);
    }
    std::vector<std::string> navigations() const
    {
        std::lock_guard lock(m_mutex);
        return m_navigations;
    }
    // The static cast holds because channel() is the only place that fills m_channels, and it only
    // ever stores FakeChannel objects.
    std::shared_ptr<FakeChannel> fake_channel(std::uint64_t id) { return std::static_pointer_cast<FakeChannel>(channel(id)); }
    int focus_count() const { return m_focus_count; }
    // The answer of is_focused: a value, or an error.
    void set_focused(std::expected<bool, std::string> focused)
    {
        std::lock_guard lock(m_mutex);
        m_focused = std::move(focused);
    }
    // Makes one window operation ("unminimize", "show", "focus") fail; it is still recorded.
    void fail_window_call(std::string name)
    {
        std::lock_guard lock(m_mutex);
        m_failing_window_call = std::move(name);
    }
    // The window operations in the order they were made.
    std::vector<std::string> window_calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_window_calls;
    }

private:
    std::string m_label;
    mutable std::mutex m_mutex;
    std::string m_url;
    std::string m_url_error;
    std::string m_navigate_error;
    std::vector<std::string> m_navigations;
    std::map<std::uint64_t, std::shared_ptr<shell::Channel>> m_channels;
    std::atomic<int> m_focus_count { 0 };
    std::expected<bool, std::string> m_focused { false };
    std::string m_failing_window_call;
    std::vector<std::string> m_window_calls;

    // The name is recorded before the failure check, so a failing call still appears in
    // window_calls(). The error text is the name plus " failed": after fail_window_call("show"),
    // show() returns "show failed" while unminimize() and set_focus() succeed.
    std::expected<void, std::string> window_call(const std::string& name)
    {
        std::lock_guard lock(m_mutex);
        m_window_calls.push_back(name);
        if (name == m_failing_window_call)
            return std::unexpected(name + " failed");
        return {};
    }
};

// Answers synchronously: done runs before open, save or message returns. By default both file
// dialogs answer with an empty optional and the message dialog answers true.
class FakeDialogs final : public shell::Dialogs {
public:
    std::optional<std::vector<std::string>> open_answer;
    std::optional<std::string> save_answer;
    bool message_answer = true;
    // Sees each file dialog's options while the dialog is "open", before it answers.
    std::function<void(const shell::FileDialogOptions&)> on_file_dialog;
    // The hook runs before done, so a test sees the options of a dialog that has not answered yet.
    void open(shell::FileDialogOptions options, std::function<void(std::optional<std::vector<std::string>>)> done) override
    {
        if (on_file_dialog)
            on_file_dialog(options);
        done(open_answer);
    }
    void save(shell::FileDialogOptions options, std::function<void(std::optional<std::string>)> done) override
    {
        if (on_file_dialog)
            on_file_dialog(options);
        done(save_answer);
    }
    void message(shell::MessageDialogOptions, std::function<void(bool)> done) override { done(message_answer); }
};

// All three operations succeed and append to the one list, so a test sees their order but not
// which operation produced an entry.
class FakeOpener final : public shell::Opener {
public:
    std::vector<std::string> opened;
    std::expected<void, std::string> open_url(const std::string& url) override
    {
        opened.push_back(url);
        return {};
    }
    std::expected<void, std::string> open_path(const std::string& path) override
    {
        opened.push_back(path);
        return {};
    }
    std::expected<void, std::string> reveal_item_in_dir(const std::string& path) override
    {
        opened.push_back(path);
        return {};
    }
};

// While error is non-empty every registration fails and nothing is recorded.
class FakeDeepLinks final : public shell::DeepLinkRegistrar {
public:
    std::string error;
    std::vector<std::string> registered;
    std::expected<void, std::string> register_scheme(const std::string& scheme) override
    {
        if (!error.empty())
            return std::unexpected(error);
        registered.push_back(scheme);
        return {};
    }
};

class FakeNotifications final : public shell::NotificationService {
public:
    std::string connect_error;
    std::string show_error;
    int connects = 0;

    // Each call is counted, failing ones included, so a test can check retries.
    std::expected<void, std::string> connect() override
    {
        ++connects;
        if (!connect_error.empty())
            return std::unexpected(connect_error);
        return {};
    }
    // A failing show records nothing; the notification is appended only on success.
    std::expected<void, std::string> show(const shell::DesktopNotification& notification) override
    {
        std::lock_guard lock(m_mutex);
        if (!show_error.empty())
            return std::unexpected(show_error);
        m_shown.push_back(notification);
        return {};
    }
    void add_action_listener(ActionListener listener) override
    {
        std::lock_guard lock(m_mutex);
        m_listeners.push_back(std::move(listener));
    }

    std::vector<shell::DesktopNotification> shown() const
    {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }
    std::size_t listener_count() const
    {
        std::lock_guard lock(m_mutex);
        return m_listeners.size();
    }
    // The service reports an action on one of the application's notifications.
    void perform(const std::string& action, const json& extra)
    {
        std::vector<ActionListener> listeners;
        {
            std::lock_guard lock(m_mutex);
            listeners = m_listeners;
        }
        for (const auto& listener : listeners)
            listener(action, extra);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<shell::DesktopNotification> m_shown;
    std::vector<ActionListener> m_listeners;
};

// One recorded emit call; target is empty when the event was emitted without one.
struct EmittedEvent {
    std::string event;
    json payload;
    std::optional<std::string> target;
};

// Hands out the service fakes it owns by reference and looks up webviews added by the test.
class FakeAppHandle final : public shell::AppHandle {
public:
    std::map<std::string, std::shared_ptr<FakeWebview>> webviews;
    std::optional<std::filesystem::path> data_directory;
    std::vector<EmittedEvent> events;
    FakeDialogs fake_dialogs;
    FakeOpener fake_opener;
    FakeDeepLinks fake_deep_links;
    FakeNotifications fake_notifications;
    std::optional<int> exit_code;
    int restarts = 0;

    // A second view with an existing label replaces the first in the map.
    std::shared_ptr<FakeWebview> add_webview(const std::string& label, std::string url = "http://localhost:3000/")
    {
        auto view = std::make_shared<FakeWebview>(label, std::move(url));
        webviews[label] = view;
        return view;
    }

    // An unknown label gives nullptr, which lets tests cover the missing-window path.
    std::shared_ptr<shell::Webview> webview(const std::string& label) const override
    {
        auto it = webviews.find(label);
        return it == webviews.end() ? nullptr : it->second;
    }
    // The views come back in label order, because webviews is a std::map.
    std::vector<std::shared_ptr<shell::Webview>> all_webviews() const override
    {
        std::vector<std::shared_ptr<shell::Webview>> all;
        for (const auto& [label, view] : webviews)
            all.push_back(view);
        return all;
    }
    void emit(const std::string& event, const json& payload, std::optional<std::string> target) override
    {
        events.push_back({ event, payload, std::move(target) });
    }
    // Runs at once: tests are single-threaded where this matters.
    bool run_on_main(std::function<void()> fn) override
    {
        fn();
        return true;
    }
    bool on_main_thread() const override { return true; }
    std::expected<std::filesystem::path, std::string> data_dir() const override
    {
        if (!data_directory)
            return std::unexpected(std::string("unknown data directory"));
        return *data_directory;
    }
    // Derived from data_directory: a data directory of /tmp/x gives /tmp/x/Downloads. Both
    // directory lookups fail while data_directory is unset.
    std::expected<std::filesystem::path, std::string> downloads_dir() const override
    {
        if (!data_directory)
            return std::unexpected(std::string("unknown downloads directory"));
        return *data_directory / "Downloads";
    }
    shell::Dialogs& dialogs() override { return fake_dialogs; }
    shell::Opener& opener() override { return fake_opener; }
    shell::DeepLinkRegistrar& deep_links() override { return fake_deep_links; }
    shell::NotificationService& notifications() override { return fake_notifications; }
    // Only records the code; the test process keeps running.
    void exit(int code) override { exit_code = code; }
    void restart() override { ++restarts; }
};

} // namespace vantorix::testing
