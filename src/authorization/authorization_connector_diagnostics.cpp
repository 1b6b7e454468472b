/*
 * Keeps the connection-phase record of one redemption. observe_connector_with_tcp_progress creates
 * one TrackerState and shares it between a ConnectorPhaseLayer, which the HTTP client calls as
 * each attempt starts and ends, and the ConnectorPhaseTracker returned to the caller. TrackerState
 * counts attempts and times the first one. Its mutex is only ever tried, and a missed try marks it
 * unusable. snapshot() turns the state into a phase, ConnectorPhaseProbe keeps only snapshots that
 * fit the header timing, and to_json writes them out.
 */
#include "authorization/authorization_connector_diagnostics.h"

#include <algorithm>

namespace vantorix::authorization_connector_diagnostics {

namespace {
constexpr std::uint64_t ELAPSED_CAP_MS = 60000;
}

// Zero and negative durations give 0, and whole milliseconds are truncated, then capped. For
// example 1.9 ms gives 1, and 75 s gives 60000.
std::uint64_t capped_ms(Clock::duration duration)
{
    if (duration <= Clock::duration::zero())
        return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), ELAPSED_CAP_MS);
}

std::string_view phase_name(Phase phase)
{
    switch (phase) {
    case Phase::NotStarted: return "not_started";
    case Phase::Pending: return "pending";
    case Phase::Connected: return "connected";
    case Phase::Failed: return "failed";
    case Phase::Multiple: return "multiple";
    }
    // Reached only for a value outside the enumerators, which is then reported as not started.
    return "not_started";
}

nlohmann::ordered_json to_json(const ConnectorPhaseSnapshot& snapshot)
{
    nlohmann::ordered_json record;
    record["version"] = 1;
    record["phase"] = phase_name(snapshot.phase);
    record["attempts"] = snapshot.attempts;
    // elapsedMs is JSON null when the snapshot carries no duration, as for NotStarted and
    // Multiple.
    record["elapsedMs"] = snapshot.elapsed_ms ? nlohmann::ordered_json(*snapshot.elapsed_ms) : nlohmann::ordered_json(nullptr);
    return record;
}

bool TrackerState::attempt_started(Clock::time_point now)
{
    // A failed try marks the tracker unusable instead of waiting. m_unusable is atomic, so it can
    // be set without the lock, and every later snapshot() returns nothing.
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        m_unusable = true;
        return false;
    }
    // Saturates at MAX_COUNTED_ATTEMPTS, so a ninth attempt still reads 8 and the uint8_t never
    // wraps.
    if (m_attempts < MAX_COUNTED_ATTEMPTS)
        ++m_attempts;
    if (m_attempts == 1 && !m_start) {
        m_start = now;
        return true;
    }
    return false;
}

void TrackerState::attempt_finished(bool succeeded, Clock::time_point now)
{
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        m_unusable = true;
        return;
    }
    // Only the first end report counts; a later one cannot change the recorded outcome.
    if (m_end)
        return;
    m_end = now;
    m_succeeded = succeeded;
}

std::optional<ConnectorPhaseSnapshot> TrackerState::snapshot(Clock::time_point now) const
{
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock() || m_unusable)
        return std::nullopt;
    ConnectorPhaseSnapshot snapshot;
    snapshot.attempts = m_attempts;
    // With 0 attempts the phase is NotStarted. With 2 or more it is Multiple, with no duration.
    // With one unfinished attempt it is Pending, timed up to now. With one finished attempt it is
    // Connected or Failed, timed start to end: a start at t and an end at t+250 ms gives
    // Connected, 250.
    if (m_attempts == 0) {
        snapshot.phase = Phase::NotStarted;
    } else if (m_attempts >= 2) {
        snapshot.phase = Phase::Multiple;
    } else if (!m_end) {
        snapshot.phase = Phase::Pending;
        snapshot.elapsed_ms = m_start ? capped_ms(now - *m_start) : 0;
    } else {
        snapshot.phase = m_succeeded ? Phase::Connected : Phase::Failed;
        snapshot.elapsed_ms = m_start ? capped_ms(*m_end - *m_start) : 0;
    }
    return snapshot;
}

std::optional<ConnectorPhaseSnapshot> ConnectorPhaseProbe::accept(std::optional<ConnectorPhaseSnapshot> snapshot, std::chrono::milliseconds headers_elapsed)
{
    if (!snapshot)
        return std::nullopt;
    // A negative header time is treated as 0. For example, a connection in 40 ms against headers
    // at 120 ms is kept, but 130 ms against 120 ms is dropped.
    if (snapshot->phase == Phase::Connected && snapshot->attempts == 1 && snapshot->elapsed_ms
        && *snapshot->elapsed_ms <= static_cast<std::uint64_t>(std::max<std::int64_t>(headers_elapsed.count(), 0)))
        return snapshot;
    if (snapshot->phase == Phase::Multiple && snapshot->attempts >= 2 && snapshot->attempts <= MAX_COUNTED_ATTEMPTS && !snapshot->elapsed_ms)
        return snapshot;
    return std::nullopt;
}

std::optional<ConnectorPhaseSnapshot> ConnectorPhaseProbe::at_headers(const ConnectorPhaseTracker& tracker, std::chrono::milliseconds headers_elapsed)
{
    return accept(tracker.snapshot(), headers_elapsed);
}

void ConnectorPhaseLayer::attempt_started()
{
    // Only the call that made the first attempt sets m_following, so later attempts are counted
    // but never timed.
    bool first = m_state->attempt_started(Clock::now());
    // Only the first attempt is followed to its end.
    if (first)
        m_following = true;
}

void ConnectorPhaseLayer::attempt_finished(bool succeeded)
{
    // Ends are ignored unless the followed attempt is still open, and m_following is cleared so
    // the end is reported once.
    if (!m_following)
        return;
    m_following = false;
    m_state->attempt_finished(succeeded, Clock::now());
}

std::optional<ConnectorPhaseTracker> observe_connector_with_tcp_progress(authorization_http::ClientSettings& settings,
    const std::shared_ptr<shell::Channel>& observer)
{
    // Without an observer, nothing is installed and no tracker is returned.
    if (!observer)
        return std::nullopt;
    auto state = std::make_shared<TrackerState>();
    // The layer and the returned tracker hold the same state, so snapshots see what the client's
    // connection set-up reports.
    settings.connector = std::make_shared<ConnectorPhaseLayer>(state);
    return ConnectorPhaseTracker(std::move(state));
}

} // namespace vantorix::authorization_connector_diagnostics
