#pragma once

// The process-wide registry of streamed commands. Every child the desktop starts for the page is
// owned by exactly one owner task from spawn to a confirmed end; at most one run exists per
// command id; a command never starts for a page that has been replaced; commands of a replaced
// page are asked to stop and waited for before the new page may start commands; and once a stop
// could not be confirmed, the session refuses new commands (the session fence) and updates.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "runtime/watch_cell.h"
#include "stream/child.h"
#include "stream/output_pump.h"
#include "stream/platform.h"
#include "stream/termination.h"

namespace vantorix::stream_lifecycle {

enum class StopRequestSource : std::uint8_t { CancelIpc = 0,
    DocumentInvalidation = 1,
    ApplicationExit = 2 };
std::string_view name(StopRequestSource source);

enum class FenceOrigin : std::uint8_t {
    OwnerTimeout = 0,
    OwnerProcessError = 1,
    OwnerStopRequested = 2,
    OwnerDeliveryFailed = 3,
    OwnerOutcomeMissing = 4,
    CancelWaitTimeout = 5,
};
std::string_view name(FenceOrigin origin);

enum class OwnerPhase : std::uint8_t {
    OwnerPending = 0,
    OwnerStreaming = 1,
    StopCleanupTreeAndLeaderPending = 2,
    StopCleanupTreePending = 3,
    StopCleanupLeaderPending = 4,
    OwnerCleanup = 5,
    TerminalDelivery = 6,
    Released = 7,
};
std::string_view name(OwnerPhase phase);
// The reported form of an owner phase byte.
OwnerPhase owner_phase_of(std::uint8_t phase_byte);

// Values of the owner phase byte written by the owner task.
inline constexpr std::uint8_t PHASE_PENDING = 0;
inline constexpr std::uint8_t PHASE_STREAMING = 1;
inline constexpr std::uint8_t PHASE_CLEANUP = 2;
inline constexpr std::uint8_t PHASE_TERMINAL_DELIVERY = 3;

using termination::CleanupFailure;

// The outcome of one command when it did not end cleanly.
struct StreamFence {
    bool set = false;
    std::optional<StopRequestSource> source;
    FenceOrigin origin = FenceOrigin::OwnerOutcomeMissing;
    std::optional<CleanupFailure> cleanup_failure;
    std::optional<OwnerPhase> owner_phase;

    static StreamFence clean() { return {}; }
    static StreamFence with_origin(FenceOrigin origin) { return StreamFence { true, std::nullopt, origin, std::nullopt, std::nullopt }; }
};

inline constexpr std::string_view PAGE_REPLACED_TEXT = "Desktop page was replaced before this command started";
inline constexpr std::string_view SESSION_BLOCKED_TEXT
    = "Desktop could not confirm an earlier command stopped. New commands are blocked for this session. Close and reopen Desktop before running more commands.";
inline constexpr std::string_view PREVIOUS_PAGE_STOPPING_TEXT = "Desktop is still stopping commands from a previous page. Retry shortly.";
inline constexpr std::string_view ALREADY_RUNNING_TEXT = "Command is already running";
inline constexpr std::string_view STOP_UNCONFIRMED_TEXT = "Desktop could not confirm the command stopped";

inline constexpr std::chrono::seconds ADMISSION_WAIT { 10 };
inline constexpr std::chrono::seconds CANCEL_WAIT { 15 };
inline constexpr std::uint64_t DEFAULT_TIMEOUT_MS = 30000;

using ResolvedReader = runtime::WatchCell<bool>::Reader;

// A single-value cell holding the first stop request, awaitable from the owner task.
class StopCell {
public:
    // The first request wins; waiters are woken in either case.
    void request(StopRequestSource source);
    std::optional<StopRequestSource> value() const;
    // Completes with the source once a stop was requested. Honours asio cancellation.
    asio::awaitable<StopRequestSource> wait();

private:
    mutable std::mutex m_mutex;
    std::optional<StopRequestSource> m_source;
    std::vector<std::shared_ptr<asio::steady_timer>> m_waiters;
};

// One registered, unresolved command.
struct Running {
    std::shared_ptr<StopCell> stop;
    ResolvedReader resolved;
    std::shared_ptr<std::atomic<std::uint8_t>> phase;
    std::uint64_t registration = 0;
    std::uint64_t generation = 0;

    void request_stop(StopRequestSource source) const { stop->request(source); }
};

class StreamLifecycle;

// The registration guard of one run, owned by its owner task. Releasing it, on any path, is the
// resolution: the entry leaves the running map, an unclean outcome fences the session and marks
// the update gate, and the resolved cell gets its value.
class Completion {
public:
    Completion(std::shared_ptr<StreamLifecycle> registry, std::string command_id, std::uint64_t registration,
        runtime::WatchCell<bool>::Writer resolved, std::shared_ptr<StopCell> stop, std::shared_ptr<std::atomic<std::uint8_t>> phase);
    Completion(Completion&&) noexcept = default;
    Completion& operator=(Completion&&) = delete;
    Completion(const Completion&) = delete;
    ~Completion();

    void set_outcome(StreamFence outcome) { m_outcome = std::move(outcome); }
    const std::string& command_id() const { return m_command_id; }
    StopCell& stop() { return *m_stop; }
    std::atomic<std::uint8_t>& phase() { return *m_phase; }

private:
    std::shared_ptr<StreamLifecycle> m_registry;
    std::string m_command_id;
    std::uint64_t m_registration = 0;
    runtime::WatchCell<bool>::Writer m_resolved;
    std::shared_ptr<StopCell> m_stop;
    std::shared_ptr<std::atomic<std::uint8_t>> m_phase;
    StreamFence m_outcome = StreamFence::with_origin(FenceOrigin::OwnerOutcomeMissing);
};

// How a run ended, for the activity log: a stop request (with the exit code when the end was
// confirmed), an exit code, or an error text.
struct RunReport {
    std::optional<StopRequestSource> stopped_by;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> error;
};

// One streamed command ready to be admitted.
struct StreamStart {
    std::string command_id;
    std::uint64_t generation = 0; // the page generation when the command was invoked
    platform::Command command;
    std::optional<std::string> stdin_payload;
    std::optional<std::uint64_t> timeout_ms; // default 30,000
    // Filled in as the run ends, when given; must outlive the run.
    RunReport* report = nullptr;
};

class StreamLifecycle : public std::enable_shared_from_this<StreamLifecycle> {
public:
    // Where unconfirmed stops are marked and how termination probes; replaceable in tests.
    explicit StreamLifecycle(termination::Settings settings = {});

    // The current page generation, read under the registry lock.
    std::uint64_t generation() const;
    std::size_t running_count() const;
    // The session fence, if any (read under the registry lock).
    std::optional<StreamFence> fence() const;

    // Advances the generation and asks every running command of an older one to stop. Returns
    // the new generation and the resolved readers of the signalled commands.
    std::pair<std::uint64_t, std::vector<ResolvedReader>> invalidate_requested_by(StopRequestSource source);

    // Admission, spawn, registration and the owner task, as one run. Completes with an error text
    // when the run was refused before it started; otherwise once the run has ended (or when the
    // id was cancelled before it started, after the exit event 130). Events go to sink.
    asio::awaitable<std::expected<void, std::string>> start(StreamStart request, EventSink& sink);

    // cancel_stream_command: true when the command was not running, or when it stopped and its
    // end was confirmed; false otherwise.
    asio::awaitable<bool> cancel(std::string command_id);

    // Cancels every running command at once, as cancel does each: true when every stop was
    // confirmed within the cancel wait. Answers the number of commands asked to stop too.
    asio::awaitable<std::pair<bool, std::size_t>> cancel_all();

    // The error value of a refused run: the fence report object when the text is the
    // blocked-session text, the page asked for the report and the session is fenced; otherwise
    // the text itself.
    nlohmann::json error_value(const std::string& text, bool include_origin, bool include_cleanup, bool include_cancel_wait_owner_phase) const;

private:
    friend class Completion;
    struct Admitted;
    asio::awaitable<void> own(OwnedChild child, Completion completion, std::optional<std::string> stdin_payload,
        std::optional<std::uint64_t> timeout_ms, EventSink& sink, RunReport* report);
    // The fence of cancels whose wait ran out: the phase of the first command still registered.
    void fence_unconfirmed_cancel(const std::vector<std::pair<std::string, std::uint64_t>>& registrations);
    void resolve(const std::string& command_id, std::uint64_t registration, const StreamFence& outcome);
    void fence_and_mark(const StreamFence& outcome);

    termination::Settings m_settings;
    mutable std::mutex m_mutex;
    std::optional<StreamFence> m_fence;
    std::map<std::string, Running, std::less<>> m_running;
    std::set<std::string, std::less<>> m_cancelled;
    std::uint64_t m_generation = 0;
    std::uint64_t m_registrations = 0;
};

// Waits until every reader holds a value: true only when all are true. A cell whose writer went
// away empty counts as false; an empty list is true at once. nullopt when the deadline passed first.
asio::awaitable<std::optional<bool>> resolved(std::vector<ResolvedReader> readers, std::chrono::steady_clock::time_point deadline);

// The same, blocking the calling thread on the cells until they settle or the limit passes (the
// exit sequence).
bool poll_resolved(const std::vector<ResolvedReader>& readers, std::chrono::milliseconds limit);

} // namespace vantorix::stream_lifecycle
