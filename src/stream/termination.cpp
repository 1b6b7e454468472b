#include "stream/termination.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/unique_fd.h"
#include "stream/stream_log.h"

namespace vantorix::stream_lifecycle::termination {

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // A cancelled sleep just ends early: every loop around it is bounded by a count, and a stop
    // that has begun is carried through.
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// Signals the leader alone through its handle. Its pid cannot have been reused while it is an
// unreaped child of ours, so kill() is a safe fallback when there is no pidfd.
bool signal_leader(OwnedChild& child, int signal)
{
    if (child.exit_status)
        return false;
    if (child.pidfd)
        // Through syscall(): glibc 2.36 declares pidfd_send_signal without C linkage for C++.
        return ::syscall(SYS_pidfd_send_signal, child.pidfd.get(), signal, nullptr, 0) == 0;
    return child.pid > 0 && ::kill(child.pid, signal) == 0;
}

void signal_group(pid_t group, int signal)
{
    // Errors are not reported: only the probes decide.
    if (group > 0)
        ::kill(-group, signal);
}

LeaderOutcome leader_outcome(const std::expected<bool, std::error_code>& waited, const OwnedChild& child)
{
    if (!waited)
        return { LeaderOutcomeKind::Failed, std::nullopt, waited.error() };
    if (*waited && child.exit_status)
        return { LeaderOutcomeKind::Exited, child.exit_status, {} };
    if (*waited)
        return { LeaderOutcomeKind::Failed, std::nullopt, std::make_error_code(std::errc::no_child_process) };
    return { LeaderOutcomeKind::TimedOut, std::nullopt, {} };
}

asio::awaitable<LeaderOutcome> wait_leader(OwnedChild& child, std::chrono::milliseconds limit)
{
    if (child.exit_status)
        co_return LeaderOutcome { LeaderOutcomeKind::Exited, child.exit_status, {} };
    auto waited = co_await wait_exit_until(child, Clock::now() + limit);
    co_return leader_outcome(waited, child);
}

// terminate_owned's two concurrent tasks. Each clears its phase bit when it finishes; the
// registry may read the byte at any moment.
asio::awaitable<TreeOutcome> tree_task(pid_t group, const std::atomic<bool>* leader_reaped, Settings settings,
    std::atomic<std::uint8_t>* phase)
{
    auto outcome = co_await cancel_process_tree_observed(group, leader_reaped, std::move(settings));
    phase->fetch_and(static_cast<std::uint8_t>(~PHASE_TREE_PENDING));
    co_return outcome;
}

asio::awaitable<LeaderOutcome> leader_task(OwnedChild* child, std::chrono::milliseconds limit,
    std::atomic<bool>* leader_reaped, std::atomic<std::uint8_t>* phase)
{
    auto outcome = co_await wait_leader(*child, limit);
    // Published before the bit is cleared, so that the tree task starts reaping the group as soon
    // as the leader's status is safe.
    if (outcome.kind == LeaderOutcomeKind::Exited)
        leader_reaped->store(true, std::memory_order_release);
    phase->fetch_and(static_cast<std::uint8_t>(~PHASE_LEADER_PENDING));
    co_return outcome;
}

// Fields of /proc/<pid>/stat that decide whether a zombie child is an adopted orphan.
struct ProcStat {
    char state = 0;
    pid_t ppid = 0;
    pid_t group = 0;
    pid_t session = 0;
    std::string name;
};

std::optional<ProcStat> read_proc_stat(pid_t pid)
{
    char path[32];
    auto end = fmt::format_to_n(path, sizeof path - 1, "/proc/{}/stat", pid).out;
    *end = '\0';
    runtime::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char buffer[512];
    auto count = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (count <= 0)
        return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(count));
    // "pid (comm) state ppid pgrp session ...": comm may hold spaces and parentheses, so parse
    // from the last ')'.
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    std::string name(text.substr(open + 1, close - open - 1));
    text.remove_prefix(close + 1);
    auto next_field = [&text]() -> std::string_view {
        while (!text.empty() && text.front() == ' ')
            text.remove_prefix(1);
        auto space = text.find(' ');
        auto field = text.substr(0, space);
        text.remove_prefix(space == std::string_view::npos ? text.size() : space);
        return field;
    };
    auto number = [](std::string_view field) -> std::optional<pid_t> {
        pid_t value = 0;
        auto [ptr, error] = std::from_chars(field.data(), field.data() + field.size(), value);
        if (error != std::errc() || ptr != field.data() + field.size())
            return std::nullopt;
        return value;
    };
    auto state = next_field();
    auto ppid = number(next_field());
    auto group = number(next_field());
    auto session = number(next_field());
    if (state.size() != 1 || !ppid || !group || !session)
        return std::nullopt;
    return ProcStat { state[0], *ppid, *group, *session, std::move(name) };
}

// Calls fn with the id of every process in /proc.
template <typename Fn>
void for_each_process(Fn fn)
{
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return;
    while (auto* entry = ::readdir(proc.get())) {
        pid_t pid = 0;
        std::string_view digits(entry->d_name);
        auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (error == std::errc() && ptr == digits.data() + digits.size())
            fn(pid);
    }
}

// "pid name (state, parent ppid)" of each process left in the group, for the warning that it did not stop.
std::string group_members_text(pid_t group)
{
    std::string text;
    for_each_process([&](pid_t pid) {
        auto stat = read_proc_stat(pid);
        if (stat && stat->group == group)
            text += fmt::format("{}{} {} ({}, parent {})", text.empty() ? "" : ", ", pid, stat->name, stat->state, stat->ppid);
    });
    return text;
}

bool is_adopted_orphan(pid_t pid, pid_t own_session)
{
    auto stat = read_proc_stat(pid);
    return stat && stat->state == 'Z' && stat->ppid == ::getpid() && stat->session != own_session
        && stat->session != pid;
}

bool reap(pid_t pid)
{
    siginfo_t info {};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid;
}

} // namespace

std::string_view name(ProbeResult result)
{
    switch (result) {
    case ProbeResult::Gone:
        return "gone";
    case ProbeResult::Alive:
        return "alive";
    case ProbeResult::NotPermitted:
        return "not_permitted";
    case ProbeResult::Error:
        return "error";
    }
    return "error";
}

std::string_view name(CleanupFailure failure)
{
    switch (failure) {
    case CleanupFailure::TreeUnconfirmed:
        return "tree_unconfirmed";
    case CleanupFailure::LeaderWaitTimedOut:
        return "leader_wait_timed_out";
    case CleanupFailure::LeaderWaitFailed:
        return "leader_wait_failed";
    case CleanupFailure::TreeAndLeaderWaitTimedOut:
        return "tree_and_leader_wait_timed_out";
    case CleanupFailure::TreeAndLeaderWaitFailed:
        return "tree_and_leader_wait_failed";
    }
    return "tree_unconfirmed";
}

std::optional<CleanupFailure> cleanup_failure(bool tree_confirmed, LeaderOutcomeKind leader)
{
    switch (leader) {
    case LeaderOutcomeKind::Exited:
        return tree_confirmed ? std::nullopt : std::optional(CleanupFailure::TreeUnconfirmed);
    case LeaderOutcomeKind::TimedOut:
        return tree_confirmed ? CleanupFailure::LeaderWaitTimedOut : CleanupFailure::TreeAndLeaderWaitTimedOut;
    case LeaderOutcomeKind::Failed:
        return tree_confirmed ? CleanupFailure::LeaderWaitFailed : CleanupFailure::TreeAndLeaderWaitFailed;
    }
    return CleanupFailure::TreeAndLeaderWaitFailed;
}

ProbeResult process_group_probe(pid_t group)
{
    // kill(-1, 0) and kill(0, 0) would address every process or our own group; neither is a
    // command's group.
    if (group <= 1)
        return ProbeResult::Error;
    if (::kill(-group, 0) == 0)
        return ProbeResult::Alive;
    switch (errno) {
    case ESRCH:
        return ProbeResult::Gone;
    case EPERM:
        return ProbeResult::NotPermitted;
    default:
        return ProbeResult::Error;
    }
}

asio::awaitable<TreeOutcome> cancel_process_tree_observed(pid_t group, const std::atomic<bool>* leader_reaped,
    Settings settings)
{
    auto probe = [&] {
        if (leader_reaped && leader_reaped->load(std::memory_order_acquire))
            reap_group_members(group);
        return settings.probe(group);
    };

    signal_group(group, SIGTERM);
    for (int attempt = 0; attempt < settings.probes_after_term; ++attempt) {
        if (probe() == ProbeResult::Gone)
            co_return TreeOutcome {};
        co_await sleep_for(settings.probe_interval);
    }

    signal_group(group, SIGKILL);
    for (int attempt = 0; attempt < settings.probes_after_kill; ++attempt) {
        if (probe() == ProbeResult::Gone)
            co_return TreeOutcome {};
        co_await sleep_for(settings.probe_interval);
    }

    auto last = probe();
    if (last == ProbeResult::Gone)
        co_return TreeOutcome {};

    stream_log::logger()->warn("Desktop could not confirm process group {} stopped (last probe: {}; members: {})", group,
        name(last), group_members_text(group));
    if (settings.gate)
        settings.gate->mark_unconfirmed_stop();
    co_return TreeOutcome { last };
}

asio::awaitable<GracefulKillResult> graceful_kill_owned(OwnedChild& child, Settings settings)
{
    GracefulKillResult result;
    if (child.exit_status) {
        result.tree_confirmed = true;
    } else {
        pid_t group = child.pid;
        signal_group(group, SIGTERM);
        auto waited = co_await wait_exit_until(child, Clock::now() + settings.graceful_leader_wait);
        // A failed wait is ignored here; the final wait below reports the leader.
        if (waited && !*waited) {
            signal_group(group, SIGKILL);
            // Bounded, unlike a plain blocking wait: a leader stuck in the kernel must not hang the
            // owner task; the final wait then reports it as timed out.
            if (signal_leader(child, SIGKILL))
                co_await wait_exit_until(child, Clock::now() + settings.final_leader_wait);
        }
        std::atomic<bool> leader_reaped { child.exit_status.has_value() };
        auto tree = co_await cancel_process_tree_observed(group, &leader_reaped, settings);
        result.tree_confirmed = tree.gone();
    }
    result.leader = co_await wait_leader(child, settings.final_leader_wait);
    co_return result;
}

asio::awaitable<TerminateResult> terminate_owned(OwnedChild& child, std::atomic<std::uint8_t>& phase,
    Settings settings)
{
    using namespace asio::experimental::awaitable_operators;

    if (child.exit_status)
        co_return TerminateResult { std::nullopt, child.exit_status };

    phase.store(PHASE_STOP_CLEANUP | PHASE_LEADER_PENDING | PHASE_TREE_PENDING);
    // The leader gets its SIGTERM and SIGKILL as a member of the group. The two tasks share only
    // the atomics, so they stay correct on whichever threads the caller's executor runs them.
    std::atomic<bool> leader_reaped { false };
    auto limit = settings.final_leader_wait;
    auto [tree, leader] = co_await (tree_task(child.pid, &leader_reaped, std::move(settings), &phase)
        && leader_task(&child, limit, &leader_reaped, &phase));

    TerminateResult result;
    result.failure = cleanup_failure(tree.gone(), leader.kind);
    if (leader.kind == LeaderOutcomeKind::Exited)
        result.exit_status = leader.status;
    co_return result;
}

std::error_code become_child_subreaper()
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        return { errno, std::system_category() };
    return {};
}

std::optional<pid_t> session_of(pid_t pid)
{
    auto stat = read_proc_stat(pid);
    if (!stat)
        return std::nullopt;
    return stat->session;
}

std::vector<pid_t> session_members(pid_t session)
{
    std::vector<pid_t> members;
    if (session <= 1)
        return members;
    const pid_t self = ::getpid();
    for_each_process([&](pid_t pid) {
        if (pid != self && session_of(pid) == session)
            members.push_back(pid);
    });
    return members;
}

std::size_t reap_group_members(pid_t group)
{
    if (group <= 1)
        return 0;
    std::size_t reaped = 0;
    for (;;) {
        // Peek first: the process whose pid is the group id is a leader we spawned, reaped only
        // through its pidfd.
        siginfo_t info {};
        if (::waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0
            || info.si_pid == group)
            return reaped;
        if (!reap(info.si_pid))
            return reaped;
        ++reaped;
    }
}

std::size_t reap_adopted_orphans()
{
    const pid_t own_session = ::getsid(0);
    const pid_t self = ::getpid();
    std::size_t reaped = 0;

    // Fast path: look at the zombie waitid would report next. No zombie at all is the usual case.
    for (;;) {
        siginfo_t info {};
        if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0)
            return reaped;
        if (!is_adopted_orphan(info.si_pid, own_session) || !reap(info.si_pid))
            break;
        ++reaped;
    }

    // That zombie belongs to someone else (a leader awaiting its owner, a child another library
    // watches); find the orphans behind it among all processes.
    for_each_process([&](pid_t pid) {
        if (pid != self && is_adopted_orphan(pid, own_session) && reap(pid))
            ++reaped;
    });
    return reaped;
}

namespace {

// The members of ended command sessions, each watched through a pidfd until it exits; then it is
// reaped if it became our orphan, and its session is looked at again for processes that became
// orphans with it. Nothing runs while no watched process ends.
struct OrphanWatch {
    struct Member {
        pid_t session = 0;
        // Exited while another member was its parent: that parent reaps it, or it comes to us
        // when the parent ends, which the parent's own exit tells.
        bool exited = false;
    };
    std::mutex mutex;
    std::optional<asio::any_io_executor> executor;
    std::map<pid_t, Member> members;
};

OrphanWatch& orphan_watch()
{
    static OrphanWatch WATCH;
    return WATCH;
}

void watch_member(const asio::any_io_executor& executor, pid_t pid, pid_t session)
{
    int raw = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (raw < 0) {
        // Gone already (reaped by its parent): nothing to watch.
        std::lock_guard lock(orphan_watch().mutex);
        orphan_watch().members.erase(pid);
        return;
    }
    auto descriptor = std::make_shared<asio::posix::stream_descriptor>(executor, raw);
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read, [descriptor, pid, session](const std::error_code& error) {
        if (error)
            return;
        bool reaped = is_adopted_orphan(pid, ::getsid(0)) && reap(pid);
        if (reaped)
            stream_log::logger()->debug("Reaped orphaned process {} of an ended command", pid);
        {
            std::lock_guard lock(orphan_watch().mutex);
            if (reaped)
                orphan_watch().members.erase(pid);
            else if (auto it = orphan_watch().members.find(pid); it != orphan_watch().members.end())
                it->second.exited = true;
        }
        // Its children are orphans now, and a zombie it never reaped is ours to reap.
        watch_orphans_of_session(session);
    });
}

} // namespace

void start_orphan_reaper(const asio::any_io_executor& executor)
{
    {
        std::lock_guard lock(orphan_watch().mutex);
        orphan_watch().executor = executor;
    }
    // Orphans adopted before the watch started (none at start-up, normally).
    if (auto count = reap_adopted_orphans())
        stream_log::logger()->debug("Reaped {} orphaned process(es) of ended commands", count);
}

void watch_orphans_of_session(pid_t session)
{
    auto& watch = orphan_watch();
    std::optional<asio::any_io_executor> executor;
    {
        std::lock_guard lock(watch.mutex);
        executor = watch.executor;
    }
    if (!executor || session <= 1 || session == ::getsid(0))
        return;
    auto members = session_members(session);
    std::vector<pid_t> to_watch;
    {
        std::lock_guard lock(watch.mutex);
        for (pid_t member : members) {
            if (member == session)
                continue; // the leader is reaped through its own pidfd
            auto [it, added] = watch.members.try_emplace(member, OrphanWatch::Member { session, false });
            if (added)
                to_watch.push_back(member);
            else if (it->second.exited && is_adopted_orphan(member, ::getsid(0)) && reap(member))
                watch.members.erase(it);
        }
        // Exited members that left /proc were reaped by their parents.
        std::erase_if(watch.members, [&](const auto& entry) {
            return entry.second.session == session && entry.second.exited
                && std::find(members.begin(), members.end(), entry.first) == members.end();
        });
    }
    for (pid_t member : to_watch)
        watch_member(*executor, member, session);
}

} // namespace vantorix::stream_lifecycle::termination
