#pragma once

// Keep-awake: holds a system idle inhibitor while the agent works through the desktop and for a
// while after, subject to a preference the page can change. One controller thread makes every
// decision; the rest of the program talks to it through a cheap, copyable handle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>

namespace vantorix::shell {
class Webview;
}

namespace vantorix::keep_awake {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view PREFERENCE_FILE_NAME = "keep-awake.json";
inline constexpr std::size_t PREFERENCE_MAX_BYTES = 256;
inline constexpr std::string_view THREAD_NAME = "keep-awake";

inline constexpr std::string_view UNTRUSTED_PAGE_MESSAGE = "Keep awake is unavailable for this page";
inline constexpr std::string_view SAVE_FAILED_MESSAGE = "Could not save this setting. Try again.";

// The controller's clock-driven intervals. Production uses the defaults; tests shorten them.
struct Timings {
    // How long the lock is kept after the last activity.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(300);
    // How often a held inhibitor is checked for having exited.
    std::chrono::milliseconds recheck_interval = std::chrono::seconds(30);
    // Delay after the first consecutive failure; it doubles per failure up to 60 times this.
    std::chrono::milliseconds retry_unit = std::chrono::seconds(5);
};

// Delay before the next acquisition after the n-th consecutive failure (n >= 1):
// unit × 2^(n−1), the exponent capped at 16, the result capped at 60 units (5 s … 300 s).
std::chrono::milliseconds retry_delay(std::uint32_t failures, std::chrono::milliseconds unit = std::chrono::seconds(5));

// A held platform inhibitor. Only the controller thread uses it.
class SleepLock {
public:
    virtual ~SleepLock() = default;
    // True when the inhibitor has gone (or its state cannot be checked). Leaves it reapable.
    virtual bool has_exited() = 0;
    // Ends the inhibitor and reaps it. Called at most once.
    virtual void release() = 0;
};

// Acquires an inhibitor: the held lock, or the reason it could not be held.
using LockFactory = std::function<std::expected<std::unique_ptr<SleepLock>, std::string>()>;

namespace platform {

inline constexpr std::chrono::milliseconds HANDSHAKE_WAIT = std::chrono::seconds(5);

// The Linux inhibitor: a systemd-inhibit child holding an idle lock until it is stopped or this
// process dies. Fails with "inhibitor_spawn_failed" or "inhibitor_unconfirmed".
std::expected<std::unique_ptr<SleepLock>, std::string> lock();
// Same, waiting at most handshake_wait for the inhibitor's "ready" line.
std::expected<std::unique_ptr<SleepLock>, std::string> lock_with(std::chrono::milliseconds handshake_wait);

// Sends SIGTERM to the inhibitor's process group and reaps the child, and any member of the group
// that became our child meanwhile. A group still there after termination_wait is killed with
// SIGKILL, so release never hangs on an inhibitor that ignores SIGTERM.
void stop(pid_t pid, std::chrono::milliseconds termination_wait = std::chrono::seconds(2));

} // namespace platform

// Messages to the controller thread.
namespace message {
struct ActivityStarted { };
struct ActivityEnded { };
struct Touch { };
struct SetEnabled {
    bool enabled;
};
struct Shutdown {
    // Called once the lock is released; the sender waits on it with a bound.
    std::function<void()> reply;
};
} // namespace message
using Message = std::variant<message::ActivityStarted, message::ActivityEnded, message::Touch,
    message::SetEnabled, message::Shutdown>;

// The controller's state and decisions, driven by the controller thread with the current time.
// Kept apart from the thread so that its behaviour can be followed with a manual clock.
class Controller {
public:
    Controller(Timings timings, LockFactory factory);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Applies one message. Returns false for the shutdown message (the thread ends after it).
    bool handle(Message message, Clock::time_point now);
    // Brings the inhibitor in line with the activity and the preference; returns the next time
    // the controller must look again without a message, if any.
    std::optional<Clock::time_point> reconcile(Clock::time_point now);
    // Releases a held lock with the at-exit log line and clears the state.
    void shut_down();

    bool enabled() const { return m_enabled; }
    std::uint32_t active() const { return m_active; }
    bool lock_held() const { return m_lock != nullptr; }
    std::uint32_t attempts() const { return m_attempts; }
    std::optional<Clock::time_point> retry_at() const { return m_retry_at; }

private:
    void release_lock();

    Timings m_timings;
    LockFactory m_factory;
    bool m_enabled = true;
    std::uint32_t m_active = 0;
    std::optional<Clock::time_point> m_last_activity;
    std::unique_ptr<SleepLock> m_lock;
    std::uint32_t m_attempts = 0;
    std::optional<Clock::time_point> m_retry_at;
};

class Sender;

class Activity;

// The handle of the keep-awake controller; the application's shared state. Copies share the
// controller and the preference flag. Sending never blocks and never fails visibly: messages to
// a controller that has ended (or never started) are dropped.
class KeepAwake {
public:
    // Starts the controller thread "keep-awake". When the thread cannot be created, logs
    // "Desktop keep-awake unavailable (thread_spawn_failed)" and returns a handle whose messages
    // go nowhere; the preference still reads and saves.
    static KeepAwake start_with(std::optional<std::filesystem::path> preference_directory, Timings timings, LockFactory factory);
    // A handle without a controller, as after a failed thread start.
    static KeepAwake without_controller(std::optional<std::filesystem::path> preference_directory);

    // Stores the preference flag, then tells the controller.
    void apply(bool enabled) const;
    // Counts as agent activity now (an approved authorization).
    void touch() const;
    // Agent activity that lasts as long as the returned guard.
    Activity activity() const;
    // Asks the controller to release the lock and end, and waits at most wait for it to answer.
    // True when it answered in time.
    bool shutdown(std::chrono::milliseconds wait = std::chrono::seconds(1)) const;

    bool enabled() const;
    const std::optional<std::filesystem::path>& preference_directory() const { return m_preference_directory; }

private:
    KeepAwake(std::shared_ptr<Sender> sender, std::optional<std::filesystem::path> preference_directory);
    void send(Message message) const;

    std::shared_ptr<Sender> m_sender;
    std::optional<std::filesystem::path> m_preference_directory;
    std::shared_ptr<std::atomic<bool>> m_enabled;

    friend class Activity;
};

// Agent activity in progress: the lock is wanted while any guard lives, and for the idle timeout
// after the last one ends. Move-only.
class Activity {
public:
    explicit Activity(const KeepAwake& keep_awake);
    Activity(Activity&& other) noexcept;
    Activity& operator=(Activity&& other) noexcept;
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;
    ~Activity();

private:
    void end();
    std::shared_ptr<Sender> m_sender;
};

// Start-up: reads the stored preference from the application data directory (nullopt when it is
// unknown), starts the controller with the production timings and the systemd-inhibit lock, and
// applies the preference. The thread-spawn failure is logged here.
std::shared_ptr<KeepAwake> start(std::optional<std::filesystem::path> data_directory);

// The stored preference: true unless "keep-awake.json" in directory is a regular file (not a
// symbolic link) of at most 256 bytes that holds {"enabled": <bool>} or [<bool>].
bool read_preference(const std::optional<std::filesystem::path>& directory);
// The preference read from file text; nullopt when the text is not a valid preference.
std::optional<bool> parse_preference(std::string_view text);
// Replaces "keep-awake.json" atomically. The error is the log reason: "unavailable" or "save_failed".
std::expected<void, std::string> save_preference(const std::optional<std::filesystem::path>& directory, bool enabled);

// The page commands. keep_awake is null when the state is not registered.
std::expected<bool, std::string> get_keep_awake_enabled(const KeepAwake* keep_awake, const shell::Webview& webview);
std::expected<bool, std::string> set_keep_awake_enabled(const KeepAwake* keep_awake, const shell::Webview& webview, bool enabled);

} // namespace vantorix::keep_awake
