#pragma once

// The activity log: every privileged operation the bridge carries out, or refuses after its
// arguments parsed, as one JSON line in $XDG_STATE_HOME/com.vantorix.desktop/activity.jsonl
// (mode 0600). Lines say what a person needs to recognise an operation (the command text, the
// working directory, the file path, the terminal size) and never its content: no stdin, no
// environment values, no terminal input beyond its length, no file content, no tokens.
//
// record() only queues: a thread of the log's own writes each line with one write(2) on a file
// opened with O_APPEND, so a crash never leaves half a line between two whole ones. At 10 MiB the
// file moves to activity.jsonl.1 (replacing the older one) and a new file starts. A log that
// cannot be written costs a warning, never an operation.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantorix::shell {
class Webview;
}

namespace vantorix::activity {

inline constexpr std::string_view FILE_NAME = "activity.jsonl";
inline constexpr std::string_view OLDER_FILE_NAME = "activity.jsonl.1";
inline constexpr std::uint64_t ROTATE_AT_BYTES = 10ull * 1024 * 1024;

// Outcomes.
inline constexpr std::string_view REFUSED = "refused";
inline constexpr std::string_view APPROVED = "approved";
inline constexpr std::string_view EXITED = "exited";
inline constexpr std::string_view STOPPED = "stopped";
inline constexpr std::string_view FAILED = "error";
inline constexpr std::string_view CANCELLED = "cancelled";

// One operation. On the line: time, origin, operation, the details in their order,
// authorizationId, digest, outcome, message, exitCode (absent members left out).
struct Entry {
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
    std::string origin;
    std::string operation; // "stream_command", "pty_create", "file_write", "save", "attachment_write", ...
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    std::optional<std::string> authorization_id;
    std::optional<std::string> digest;
    std::string outcome;
    std::optional<std::string> message; // the refusal or error text
    std::optional<std::int64_t> exit_code;
};

nlohmann::ordered_json to_json(const Entry& entry);
// Sets the outcome of an authorized operation: "approved" when error is null, otherwise the error's
// text with "error" after the approval or "refused" before it.
void set_outcome(Entry& entry, const nlohmann::json* error, bool approved);
// "2026-12-13T04:55:01.123Z".
std::string utc_timestamp(std::chrono::system_clock::time_point time);
// A short text of the details for the viewer: the command (in its folder), the path, the session.
std::string summary(const nlohmann::ordered_json& line);

// The members of an operation message named in keys that are strings or integers, in that order:
// what identifies the operation, never its content.
nlohmann::ordered_json pick(const nlohmann::json& message, std::initializer_list<std::string_view> keys);

// The origin of the web view's current document; "" when it has none.
std::string page_origin(const shell::Webview* webview);

// $XDG_STATE_HOME/<identifier> (an absolute XDG_STATE_HOME), else $HOME/.local/state/<identifier>.
std::optional<std::filesystem::path> state_directory(std::string_view identifier);

struct Settings {
    std::filesystem::path directory;
    std::uint64_t rotate_at = ROTATE_AT_BYTES;
    // Entries waiting for the writer; beyond this they are dropped (and counted in a warning)
    // rather than holding up the operation that recorded them.
    std::size_t queue_limit = 10'000;
    // Entries kept in memory for the viewer.
    std::size_t recent_limit = 500;
};

class ActivityLog {
public:
    using Listener = std::function<void(const nlohmann::ordered_json& line)>;

    // Starts the writer thread. Nothing touches the disk on the calling thread.
    explicit ActivityLog(Settings settings);
    // Writes what is queued, then ends the writer.
    ~ActivityLog();
    ActivityLog(const ActivityLog&) = delete;
    ActivityLog& operator=(const ActivityLog&) = delete;

    // Queues one line; any thread, never waits on the disk.
    void record(Entry entry);
    // Waits until every line queued before the call was written (or failed). Tests and exit.
    void flush();

    std::filesystem::path file() const;
    const std::filesystem::path& directory() const;

    // The most recent lines, oldest first: those of the file when the log started, then every
    // line recorded since.
    std::vector<nlohmann::ordered_json> recent() const;
    // listener gets every line after those of recent, on the writer thread after its write: no
    // line is in both and none is missed. Unsubscribing waits for a call in progress, so the
    // listener may go away right after.
    struct Subscription {
        std::uint64_t id = 0;
        std::vector<nlohmann::ordered_json> recent;
    };
    Subscription subscribe(Listener listener);
    void unsubscribe(std::uint64_t id);

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace vantorix::activity
