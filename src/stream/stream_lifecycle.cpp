/*
 * Implements the registry of streamed commands, with one mutex guarding the page generation, the
 * running map, the cancelled ids and the session fence. start admits a run under that lock, first
 * waiting outside it for runs of older generations to resolve. It then spawns the child, registers
 * a Running entry and hands a Completion to own. own races the stop cell against the output pump
 * and its time limit, ends the child, sends the terminal event and records an outcome. Dropping
 * the Completion resolves the run: the entry leaves the map, an unclean outcome fences the
 * session, and the resolved cell wakes waiters. cancel, cancel_all and invalidate_requested_by
 * signal the stop cells and wait on those cells, fencing the session when a cancel wait runs out.
 */
#include "stream/stream_lifecycle.h"

#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "stream/stream_events.h"
#include "stream/stream_log.h"

namespace vantorix::stream_lifecycle {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Turns each enum into the snake_case text used in logs and in the fence report; a byte outside
// the enum, such as one cast from a wider value, falls through to "unknown".
std::string_view name(StopRequestSource source)
{
    switch (source) {
    case StopRequestSource::CancelIpc:
        return "cancel_ipc";
    case StopRequestSource::DocumentInvalidation:
        return "document_invalidation";
    case StopRequestSource::ApplicationExit:
        return "application_exit";
    }
    return "unknown";
}

std::string_view name(FenceOrigin origin)
{
    switch (origin) {
    case FenceOrigin::OwnerTimeout:
        return "owner_timeout";
    case FenceOrigin::OwnerProcessError:
        return "owner_process_error";
    case FenceOrigin::OwnerStopRequested:
        return "owner_stop_requested";
    case FenceOrigin::OwnerDeliveryFailed:
        return "owner_delivery_failed";
    case FenceOrigin::OwnerOutcomeMissing:
        return "owner_outcome_missing";
    case FenceOrigin::CancelWaitTimeout:
        return "cancel_wait_timeout";
    }
    return "unknown";
}

std::string_view name(OwnerPhase phase)
{
    switch (phase) {
    case OwnerPhase::OwnerPending:
        return "owner_pending";
    case OwnerPhase::OwnerStreaming:
        return "owner_streaming";
    case OwnerPhase::StopCleanupTreeAndLeaderPending:
        return "stop_cleanup_tree_and_leader_pending";
    case OwnerPhase::StopCleanupTreePending:
        return "stop_cleanup_tree_pending";
    case OwnerPhase::StopCleanupLeaderPending:
        return "stop_cleanup_leader_pending";
    case OwnerPhase::OwnerCleanup:
        return "owner_cleanup";
    case OwnerPhase::TerminalDelivery:
        return "terminal_delivery";
    case OwnerPhase::Released:
        return "released";
    }
    return "unknown";
}

// The stop-cleanup bit takes precedence, and the tree and leader bits refine it: stop-cleanup with
// tree pending gives StopCleanupTreePending, and stop-cleanup with neither pending gives
// TerminalDelivery. Without that bit the byte is one of the plain owner values, and any value
// other than pending, streaming or cleanup, PHASE_TERMINAL_DELIVERY included, reports as
// TerminalDelivery.
OwnerPhase owner_phase_of(std::uint8_t phase)
{
    using termination::PHASE_LEADER_PENDING;
    using termination::PHASE_STOP_CLEANUP;
    using termination::PHASE_TREE_PENDING;
    if (phase & PHASE_STOP_CLEANUP) {
        bool tree = phase & PHASE_TREE_PENDING;
        bool leader = phase & PHASE_LEADER_PENDING;
        if (tree && leader)
            return OwnerPhase::StopCleanupTreeAndLeaderPending;
        if (tree)
            return OwnerPhase::StopCleanupTreePending;
        if (leader)
            return OwnerPhase::StopCleanupLeaderPending;
        return OwnerPhase::TerminalDelivery;
    }
    switch (phase) {
    case PHASE_PENDING:
        return OwnerPhase::OwnerPending;
    case PHASE_STREAMING:
        return OwnerPhase::OwnerStreaming;
    case PHASE_CLEANUP:
        return OwnerPhase::OwnerCleanup;
    default:
        return OwnerPhase::TerminalDelivery;
    }
}

// --- StopCell ---

void StopCell::request(StopRequestSource source)
{
    // The waiter list is swapped out under the lock so the cancels are posted outside it. A later
    // request leaves the first source in place, and a waiter that starts after any request returns
    // at once instead of registering.
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
        std::lock_guard lock(m_mutex);
        if (!m_source)
            m_source = source;
        waiters.swap(m_waiters);
    }
    // Timers are cancelled on their own executor: asio objects are not safe to touch from two threads.
    for (auto& timer : waiters)
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

std::optional<StopRequestSource> StopCell::value() const
{
    std::lock_guard lock(m_mutex);
    return m_source;
}

// The source is checked before the timer is registered, so a request made before the wait is seen
// immediately, and a request made after registration cancels the timer through request.
asio::awaitable<StopRequestSource> StopCell::wait()
{
    // The expiry at time_point::max means the timer never fires on its own; only a cancel, from
    // request or from the caller's cancellation, ends the wait.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, Clock::time_point::max());
    {
        std::lock_guard lock(m_mutex);
        if (m_source)
            co_return *m_source;
        m_waiters.push_back(timer);
    }
    std::error_code error;
    try {
        co_await timer->async_wait(asio::use_awaitable);
    } catch (const asio::system_error& failure) {
        error = failure.code();
    }
    // The source is checked again after waking, so a stop request wins even when the caller's
    // cancellation arrived at the same time.
    std::lock_guard lock(m_mutex);
    // Drops this waiter so the list holds no timers of finished waits.
    std::erase(m_waiters, timer);
    if (m_source)
        co_return *m_source;
    // Woken by the caller's cancellation, not by a stop request.
    throw asio::system_error(error ? error : asio::error::operation_aborted);
}

// --- resolution waits ---

namespace {

// nullopt while some cell is still empty; otherwise whether every cell holds true (a cell whose
// writer went away empty counts as false).
std::optional<bool> resolution_of(const std::vector<ResolvedReader>& readers)
{
    // The first pass returns nullopt while any cell is unsettled. The second treats false and an
    // empty closed cell alike, and an empty list gives true.
    for (const auto& reader : readers)
        if (!reader.settled())
            return std::nullopt;
    for (const auto& reader : readers)
        if (reader.value() != std::optional<bool>(true))
            return false;
    return true;
}

} // namespace

asio::awaitable<std::optional<bool>> resolved(std::vector<ResolvedReader> readers, Clock::time_point deadline)
{
    // Cells settle on any thread. The last one signals through a thread-safe channel, which keeps
    // a signal sent before the wait begins, so the wake-up is never lost and the timer is only
    // ever touched by this coroutine.
    auto executor = co_await asio::this_coro::executor;
    auto settled = std::make_shared<asio::experimental::concurrent_channel<void(std::error_code, bool)>>(executor, 1);
    auto pending = std::make_shared<std::atomic<std::size_t>>(readers.size() + 1);
    auto one_settled = [settled, pending] {
        if (pending->fetch_sub(1) == 1)
            settled->try_send(std::error_code {}, true);
    };
    for (const auto& reader : readers)
        reader.when_settled(one_settled);
    one_settled(); // the registration itself is done
    // The cells are read directly, so a list that is already settled skips the channel and the
    // timer.
    if (!resolution_of(readers)) {
        using namespace asio::experimental::awaitable_operators;
        constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
        asio::steady_timer timer(executor, deadline);
        // The || operator cancels whichever operation loses, so the timer does not outlive this
        // frame; as_tuple keeps either side's error from throwing.
        co_await (settled->async_receive(as_tuple) || timer.async_wait(as_tuple));
        // Neither the last cell nor the deadline ended the wait: the caller cancelled it.
        if (pending->load() != 0 && Clock::now() < deadline)
            throw asio::system_error(asio::error::operation_aborted);
    }
    // After the deadline, a cell still unsettled makes this nullopt; cells that settled exactly at
    // the deadline still report their value.
    co_return resolution_of(readers);
}

// A single deadline is shared by all readers, so the total block is bounded by limit rather than
// by limit per reader. The result is false when any cell is unsettled, false or empty, and true
// for an empty list.
bool poll_resolved(const std::vector<ResolvedReader>& readers, std::chrono::milliseconds limit)
{
    // Each wait blocks on the cell's condition until it settles or the shared deadline passes.
    auto deadline = Clock::now() + limit;
    for (const auto& reader : readers)
        (void)reader.wait_until(deadline);
    auto all = resolution_of(readers);
    return all && *all;
}

// --- Completion ---

Completion::Completion(std::shared_ptr<StreamLifecycle> registry, std::string command_id, std::uint64_t registration,
    runtime::WatchCell<bool>::Writer resolved, std::shared_ptr<StopCell> stop, std::shared_ptr<std::atomic<std::uint8_t>> phase)
    : m_registry(std::move(registry))
    , m_command_id(std::move(command_id))
    , m_registration(registration)
    , m_resolved(std::move(resolved))
    , m_stop(std::move(stop))
    , m_phase(std::move(phase))
{
}

// m_outcome starts as an OwnerOutcomeMissing fence, so a run dropped before set_outcome still
// fences the session. resolve runs before the cell is set, so a woken waiter already sees the
// entry gone and any fence in place. Without that order, start's retry loop could find the same
// run again with a settled cell and spin.
Completion::~Completion()
{
    if (!m_registry) // moved from
        return;
    m_registry->resolve(m_command_id, m_registration, m_outcome);
    // The cell holds true only for a clean outcome, meaning no fence was set.
    m_resolved.set(!m_outcome.set);
    m_resolved.close();
}

// --- StreamLifecycle ---

StreamLifecycle::StreamLifecycle(termination::Settings settings)
    : m_settings(std::move(settings))
{
}

std::uint64_t StreamLifecycle::generation() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

std::size_t StreamLifecycle::running_count() const
{
    std::lock_guard lock(m_mutex);
    return m_running.size();
}

// Returns a copy taken under the lock, so the caller can read it after other threads change the
// fence.
std::optional<StreamFence> StreamLifecycle::fence() const
{
    std::lock_guard lock(m_mutex);
    return m_fence;
}

// The generation rises before the scan, so every run registered so far is older and is signalled.
// A start still carrying an older generation is then refused in start as a replaced page. The
// caller gets the readers to wait on.
std::pair<std::uint64_t, std::vector<ResolvedReader>> StreamLifecycle::invalidate_requested_by(StopRequestSource source)
{
    std::lock_guard lock(m_mutex);
    auto generation = ++m_generation;
    std::vector<ResolvedReader> readers;
    for (auto& [id, running] : m_running) {
        if (running.generation < generation) {
            running.request_stop(source);
            readers.push_back(running.resolved);
        }
    }
    return { generation, std::move(readers) };
}

// Only the first fence is kept, but the update gate is marked on every call.
void StreamLifecycle::fence_and_mark(const StreamFence& outcome)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_fence)
            m_fence = outcome;
    }
    // The gate's lock is never taken while the registry lock is held.
    if (m_settings.gate)
        m_settings.gate->mark_unconfirmed_stop();
}

// Only the entry with this run's registration number is removed, so another run under the same id
// stays registered. A fence is applied whether or not the entry was still present.
void StreamLifecycle::resolve(const std::string& command_id, std::uint64_t registration, const StreamFence& outcome)
{
    {
        std::lock_guard lock(m_mutex);
        auto it = m_running.find(command_id);
        if (it != m_running.end() && it->second.registration == registration)
            m_running.erase(it);
    }
    if (outcome.set)
        fence_and_mark(outcome);
}

// Each pass re-checks everything under the lock. A cancelled id answers exit 130 without spawning.
// A generation mismatch in either direction means a replaced page, and a fenced session refuses
// the run. Runs of older generations are awaited outside the lock before the next pass.
asio::awaitable<std::expected<void, std::string>> StreamLifecycle::start(StreamStart request, EventSink& sink)
{
    // Computed once, so all retries together wait at most ADMISSION_WAIT.
    const auto deadline = Clock::now() + ADMISSION_WAIT;
    for (;;) {
        std::vector<ResolvedReader> earlier;
        {
            std::unique_lock lock(m_mutex);
            if (m_cancelled.contains(request.command_id)) {
                // Unlocked before the report and the sink are touched, so the sink never runs
                // under the registry lock.
                lock.unlock();
                if (request.report) {
                    request.report->stopped_by = StopRequestSource::CancelIpc;
                    request.report->exit_code = 130;
                }
                send_event(sink, ExitEvent { 130 });
                co_return std::expected<void, std::string> {};
            }
            if (request.generation != m_generation)
                co_return std::unexpected(std::string(PAGE_REPLACED_TEXT));
            if (m_fence)
                co_return std::unexpected(std::string(SESSION_BLOCKED_TEXT));
            for (const auto& [id, running] : m_running)
                if (running.generation < request.generation)
                    earlier.push_back(running.resolved);
            if (earlier.empty()) {
                if (m_running.contains(request.command_id))
                    co_return std::unexpected(std::string(ALREADY_RUNNING_TEXT));
                // Spawn and registration happen under the lock, so a cancel or an invalidation
                // either sees the new entry or happened before the admission.
                auto child = spawn_owned(request.command);
                if (!child)
                    co_return std::unexpected(child.error());
                // The writer goes into the Completion and the reader into the map, so cancel and
                // invalidation can await the end of this run.
                auto [writer, reader] = runtime::WatchCell<bool>::make();
                auto stop = std::make_shared<StopCell>();
                auto phase = std::make_shared<std::atomic<std::uint8_t>>(PHASE_PENDING);
                auto registration = ++m_registrations;
                m_running.insert_or_assign(request.command_id, Running { stop, reader, phase, registration, m_generation });
                // shared_from_this requires the registry to be owned by a shared_ptr. The
                // Completion keeps the registry alive until the run resolves.
                Completion completion(shared_from_this(), request.command_id, registration, std::move(writer), stop, phase);
                // Unlocked before the owner task suspends, since holding the mutex across a
                // co_await would block every other thread's admission and cancel.
                lock.unlock();
                co_await own(std::move(*child), std::move(completion), std::move(request.stdin_payload), request.timeout_ms, sink,
                    request.report);
                co_return std::expected<void, std::string> {};
            }
        }
        auto result = co_await resolved(std::move(earlier), deadline);
        // nullopt means the deadline passed with an older run unresolved. false means one ended
        // uncleanly or without a value, which resolve has already fenced or will fence.
        if (!result)
            co_return std::unexpected(std::string(PREVIOUS_PAGE_STOPPING_TEXT));
        if (!*result)
            co_return std::unexpected(std::string(SESSION_BLOCKED_TEXT));
    }
}

namespace {

struct TimedOut { };

// Clean when termination reports no cleanup failure; otherwise fenced with origin. map_cleanup
// decides whether the failure kind is recorded: the timeout path records it, the process-error
// path does not.
StreamFence graceful_outcome(FenceOrigin origin, const termination::GracefulKillResult& killed, bool map_cleanup)
{
    auto failure = termination::cleanup_failure(killed.tree_confirmed, killed.leader.kind);
    if (!failure)
        return StreamFence::clean();
    auto fence = StreamFence::with_origin(origin);
    if (map_cleanup)
        fence.cleanup_failure = failure;
    return fence;
}

} // namespace

asio::awaitable<void> StreamLifecycle::own(OwnedChild child, Completion completion, std::optional<std::string> stdin_payload,
    std::optional<std::uint64_t> timeout_ms, EventSink& sink, RunReport* report)
{
    // A local fallback lets the code below fill the report unconditionally.
    RunReport ignored;
    RunReport& ended_as = report ? *report : ignored;
    auto& phase = completion.phase();
    phase.store(PHASE_STREAMING);
    const std::uint64_t timeout = timeout_ms.value_or(DEFAULT_TIMEOUT_MS);
    auto executor = co_await asio::this_coro::executor;

    // The time limit; a deadline that cannot be represented means no limit.
    auto now = Clock::now();
    // The limit stays at max when timeout does not fit in signed milliseconds, for example
    // UINT64_MAX. The deadline is set only when now plus the limit stays below time_point::max.
    // With the default 30000 both hold, and the deadline is now plus 30 s.
    auto limit = std::chrono::milliseconds::max();
    if (timeout < static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()))
        limit = std::chrono::milliseconds(static_cast<std::int64_t>(timeout));
    std::optional<Clock::time_point> deadline;
    if (limit.count() < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count())
        deadline = now + limit;

    // The pump's own result is a variant, which || would flatten into its alternatives; a
    // wrapper keeps it whole.
    struct Pumped {
        PumpResult result;
    };
    // co_await is kept out of initialisers: g++ 12 destroys such temporaries twice.
    auto pump = [&]() -> asio::awaitable<Pumped> {
        auto result = co_await stream_until_exit(child, std::move(stdin_payload), sink);
        co_return Pumped { std::move(result) };
    };
    auto pump_within_limit = [&]() -> asio::awaitable<std::variant<PumpResult, TimedOut>> {
        if (!deadline) {
            auto pumped = co_await pump();
            co_return std::move(pumped.result);
        }
        asio::steady_timer timer(executor, *deadline);
        auto first = co_await (pump() || timer.async_wait(asio::use_awaitable));
        if (first.index() == 0)
            co_return std::get<0>(std::move(first)).result;
        co_return TimedOut {};
    };

    // The loser is cancelled. If the stop wins, the pump stops reading but the child is still
    // alive, which is why the stop branch terminates it. If the pump or the limit wins, the stop
    // wait ends with operation_aborted inside the operator.
    auto raced = co_await (completion.stop().wait() || pump_within_limit());

    StreamFence outcome = StreamFence::clean();
    if (raced.index() == 0) {
        auto source = std::get<0>(raced);
        // terminate_owned gets the phase byte itself, so a cancel that times out meanwhile can
        // report which cleanup step was pending.
        auto terminated = co_await termination::terminate_owned(child, phase, m_settings);
        phase.store(PHASE_TERMINAL_DELIVERY);
        ended_as.stopped_by = source;
        if (terminated.exit_status) {
            ended_as.exit_code = exit_code(*terminated.exit_status);
            send_event(sink, ExitEvent { *ended_as.exit_code });
        } else {
            ended_as.error = std::string(STOP_UNCONFIRMED_TEXT);
            send_event(sink, ErrorEvent { std::string(STOP_UNCONFIRMED_TEXT) });
        }
        // Even a confirmed exit fences when termination was not clean, recording the stop source
        // and the failure.
        if (!terminated.clean()) {
            outcome = StreamFence::with_origin(FenceOrigin::OwnerStopRequested);
            outcome.source = source;
            outcome.cleanup_failure = terminated.failure;
        }
    } else {
        auto ended = std::get<1>(std::move(raced));
        if (std::holds_alternative<TimedOut>(ended)) {
            phase.store(PHASE_CLEANUP);
            auto killed = co_await termination::graceful_kill_owned(child, m_settings);
            phase.store(PHASE_TERMINAL_DELIVERY);
            ended_as.error = fmt::format("Command timed out after {}ms", timeout);
            send_event(sink, ErrorEvent { *ended_as.error });
            outcome = graceful_outcome(FenceOrigin::OwnerTimeout, killed, true);
        } else {
            auto pumped = std::get<PumpResult>(std::move(ended));
            // A normal exit needs no kill and leaves the outcome clean.
            if (auto* exited = std::get_if<PumpExited>(&pumped)) {
                phase.store(PHASE_TERMINAL_DELIVERY);
                ended_as.exit_code = exit_code(exited->status);
                send_event(sink, ExitEvent { *ended_as.exit_code });
            } else if (auto* failed = std::get_if<PumpProcessError>(&pumped)) {
                phase.store(PHASE_CLEANUP);
                auto killed = co_await termination::graceful_kill_owned(child, m_settings);
                phase.store(PHASE_TERMINAL_DELIVERY);
                ended_as.error = "Process error: " + failed->message;
                send_event(sink, ErrorEvent { *ended_as.error });
                outcome = graceful_outcome(FenceOrigin::OwnerProcessError, killed, false);
            } else {
                phase.store(PHASE_CLEANUP);
                auto terminated = co_await termination::terminate_owned(child, phase, m_settings);
                phase.store(PHASE_TERMINAL_DELIVERY);
                ended_as.error = std::string("The page stopped receiving the output");
                if (!terminated.clean())
                    outcome = StreamFence::with_origin(FenceOrigin::OwnerDeliveryFailed);
            }
        }
    }
    // The outcome must be set before the Completion is dropped, or it resolves as
    // OwnerOutcomeMissing.
    completion.set_outcome(outcome);
    if (outcome.set)
        stream_log::logger()->warn("Desktop could not confirm streamed command {} stopped ({})", completion.command_id(), name(outcome.origin));
    // Leaving the scope drops the completion (the resolution) before the child handle.
    {
        // The moved-from completion has a null registry, so its own destructor at the end of the
        // function does nothing.
        Completion resolved_now = std::move(completion);
    }
    // Background children that outlived the command become our orphans; they are reaped as they end.
    termination::watch_orphans_of_session(child.pid);
}

// The id is marked cancelled even when it is not running, so a later start with it answers exit
// 130. An unregistered id returns true at once.
asio::awaitable<bool> StreamLifecycle::cancel(std::string command_id)
{
    std::optional<ResolvedReader> reader;
    std::uint64_t registration = 0;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled.insert(command_id);
        auto it = m_running.find(command_id);
        if (it != m_running.end()) {
            it->second.request_stop(StopRequestSource::CancelIpc);
            reader = it->second.resolved;
            registration = it->second.registration;
        }
    }
    if (!reader)
        co_return true;
    std::vector<ResolvedReader> readers;
    readers.push_back(*reader);
    auto result = co_await resolved(std::move(readers), Clock::now() + CANCEL_WAIT);
    // A false result returns without a new fence, because an unclean run fences through its own
    // Completion.
    if (result)
        co_return *result;
    // The registration number lets the fence report the phase of this run only, not that of a
    // newer run with the same id.
    fence_unconfirmed_cancel({ { command_id, registration } });
    co_return false;
}

// With nothing running the count is 0 and the empty wait returns true immediately.
asio::awaitable<std::pair<bool, std::size_t>> StreamLifecycle::cancel_all()
{
    std::vector<ResolvedReader> readers;
    std::vector<std::pair<std::string, std::uint64_t>> registrations;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, running] : m_running) {
            m_cancelled.insert(id);
            running.request_stop(StopRequestSource::CancelIpc);
            readers.push_back(running.resolved);
            registrations.emplace_back(id, running.registration);
        }
    }
    auto count = readers.size();
    auto result = co_await resolved(std::move(readers), Clock::now() + CANCEL_WAIT);
    if (result)
        co_return std::pair { *result, count };
    fence_unconfirmed_cancel(registrations);
    co_return std::pair { false, count };
}

void StreamLifecycle::fence_unconfirmed_cancel(const std::vector<std::pair<std::string, std::uint64_t>>& registrations)
{
    // Released stands when none of the runs is still registered, meaning they resolved after the
    // wait ran out. Otherwise the phase of the first one still present is used.
    StreamFence fence = StreamFence::with_origin(FenceOrigin::CancelWaitTimeout);
    fence.owner_phase = OwnerPhase::Released;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [command_id, registration] : registrations) {
            auto it = m_running.find(command_id);
            if (it != m_running.end() && it->second.registration == registration) {
                fence.owner_phase = owner_phase_of(it->second.phase->load());
                break;
            }
        }
        // First fence wins here too, and the gate lock is taken only after the registry lock is
        // released.
        if (!m_fence)
            m_fence = fence;
    }
    if (m_settings.gate)
        m_settings.gate->mark_unconfirmed_stop();
}

// include_cleanup and include_cancel_wait_owner_phase matter only when include_origin is set and
// the session is fenced. For example, a timeout fence with a cleanup failure gives message,
// streamFence {version 1, origin "owner_timeout"}, and streamFenceCleanup when asked for.
nlohmann::json StreamLifecycle::error_value(const std::string& text, bool include_origin, bool include_cleanup,
    bool include_cancel_wait_owner_phase) const
{
    if (text != SESSION_BLOCKED_TEXT || !include_origin)
        return text;
    auto fence = this->fence();
    if (!fence || !fence->set)
        return text;
    nlohmann::json report;
    report["message"] = text;
    report["streamFence"] = { { "version", 1 }, { "origin", std::string(name(fence->origin)) } };
    if (include_cleanup && fence->cleanup_failure)
        report["streamFenceCleanup"] = { { "version", 1 }, { "failure", std::string(termination::name(*fence->cleanup_failure)) } };
    if (include_cancel_wait_owner_phase && fence->owner_phase)
        report["streamFenceCancelWaitOwnerPhase"] = { { "version", 1 }, { "phase", std::string(name(*fence->owner_phase)) } };
    return report;
}

} // namespace vantorix::stream_lifecycle
