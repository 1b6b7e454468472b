#pragma once

// Stopping a streamed command. The command's shell leads its own session and process group, so
// everything it starts shares the group id (= the leader's pid). These routines stop such a group
// with bounded, timer-driven waits and report whether the stop can be confirmed: whether the whole
// group is gone and whether the leader was reaped. The registry turns the results into events,
// outcome fences and the session fence.
//
// A zombie still answers kill(-group, 0). Background children that outlive the shell are orphans,
// and where the session's init reaps orphans late they would look alive for the whole probe window.
// So the desktop makes itself a child subreaper at start-up, and the probe loop reaps exited members
// of the command's own group once the leader itself has been reaped through its pidfd.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "stream/child.h"
#include "updates/update_safety.h"

namespace vantorix::stream_lifecycle::termination {

// Outcome of signal 0 to the negated group id.
enum class ProbeResult : std::uint8_t {
    Gone,         // ESRCH: the group no longer exists
    Alive,        // the group exists
    NotPermitted, // EPERM: the group exists
    Error,        // any other error: the group may exist
};
std::string_view name(ProbeResult result);

// Synchronous; never blocks.
ProbeResult process_group_probe(pid_t group);

using GroupProbe = std::function<ProbeResult(pid_t group)>;

struct TreeOutcome {
    // Empty when the group was confirmed gone; otherwise the last probe result of the survivor.
    std::optional<ProbeResult> survived;

    bool gone() const { return !survived; }
};

enum class LeaderOutcomeKind : std::uint8_t { Exited,
    TimedOut,
    Failed };

struct LeaderOutcome {
    LeaderOutcomeKind kind = LeaderOutcomeKind::Failed;
    std::optional<ExitStatus> status; // with Exited
    std::error_code error;            // with Failed
};

struct GracefulKillResult {
    // The group was confirmed gone, or the leader had been reaped before the kill began.
    bool tree_confirmed = false;
    LeaderOutcome leader;
};

// What could not be confirmed during cleanup. The numeric values and names are reported to pages.
enum class CleanupFailure : std::uint8_t {
    TreeUnconfirmed = 0,
    LeaderWaitTimedOut = 1,
    LeaderWaitFailed = 2,
    TreeAndLeaderWaitTimedOut = 3,
    TreeAndLeaderWaitFailed = 4,
};
std::string_view name(CleanupFailure failure);

// The cleanup failure for a (tree, leader) pair; empty when both were confirmed. Serves both the
// timeout path (after graceful_kill_owned) and terminate_owned.
std::optional<CleanupFailure> cleanup_failure(bool tree_confirmed, LeaderOutcomeKind leader);

struct TerminateResult {
    std::optional<CleanupFailure> failure;
    // Known when the leader was reaped.
    std::optional<ExitStatus> exit_status;

    bool clean() const { return !failure; }
};

// Owner phase bits written by terminate_owned. It stores STOP_CLEANUP | TREE_PENDING |
// LEADER_PENDING (11) when it starts and clears each pending bit when that task finishes.
inline constexpr std::uint8_t PHASE_TREE_PENDING = 1;
inline constexpr std::uint8_t PHASE_LEADER_PENDING = 2;
inline constexpr std::uint8_t PHASE_STOP_CLEANUP = 8;

// Timings and collaborators. The defaults are the production values; tests inject a probe and a
// private gate, and may shorten the waits.
struct Settings {
    GroupProbe probe = process_group_probe;
    update_safety::UpdateGate* gate = &update_safety::UPDATE_GATE;
    std::chrono::milliseconds probe_interval { 50 };
    int probes_after_term = 10;
    int probes_after_kill = 20; // followed by one final probe
    std::chrono::milliseconds graceful_leader_wait { 2000 };
    std::chrono::milliseconds final_leader_wait { 5000 };
};

// SIGTERM to the group, up to probes_after_term probes, SIGKILL, up to probes_after_kill probes and
// a final one. A survivor marks the gate's unconfirmed stop. leader_reaped, when given, says whether
// the group's leader has been reaped; only then are exited members of the group reaped between
// probes (before that, reaping by group could take the leader's status from its pidfd wait).
asio::awaitable<TreeOutcome> cancel_process_tree_observed(pid_t group, const std::atomic<bool>* leader_reaped = nullptr,
    Settings settings = {});

// For a command that timed out or failed: SIGTERM to the group, up to 2 s for the leader, SIGKILL
// to the group and the leader if it is still there, then the observed tree stop and a final leader
// wait of up to 5 s.
asio::awaitable<GracefulKillResult> graceful_kill_owned(OwnedChild& child, Settings settings = {});

// For a stop request or a page that stopped listening: the observed tree stop and a leader wait of
// up to 5 s, concurrently; phase is the owner task's phase byte. At most about 5 s.
asio::awaitable<TerminateResult> terminate_owned(OwnedChild& child, std::atomic<std::uint8_t>& phase,
    Settings settings = {});

// --- Orphans -----------------------------------------------------------------------------------

// Makes this process the reaper of its descendants' orphans (PR_SET_CHILD_SUBREAPER). Called once
// at start-up, before commands run.
std::error_code become_child_subreaper();

// The session id of a process, from /proc/<pid>/stat; nothing when it cannot be read.
std::optional<pid_t> session_of(pid_t pid);
// The processes whose session id is session (zombies included, this process never); none for
// ids of 1 or less.
std::vector<pid_t> session_members(pid_t session);

// Reaps the exited members of a group that are children of this process, never the process whose
// pid is the group id. Call only after that leader was reaped. Answers how many were reaped.
std::size_t reap_group_members(pid_t group);

// Reaps exited orphans adopted from command sessions: zombie children in another session that are
// not that session's leader. The processes this program spawns itself are either in its own
// session or lead their own, so neither kind is ever touched. Answers how many were reaped.
std::size_t reap_adopted_orphans();

// Enables the orphan watch on the executor and reaps any orphans adopted so far. Called once at
// start-up.
void start_orphan_reaper(const asio::any_io_executor& executor);

// Watches the processes left in a command's session (its leader already reaped) through pidfds:
// each is reaped when it exits if it became our orphan, and the session is looked at again then,
// so orphans of commands do not stay zombies. Nothing wakes while none of them ends. Does nothing
// before start_orphan_reaper or for this program's own session.
void watch_orphans_of_session(pid_t session);

} // namespace vantorix::stream_lifecycle::termination
