#pragma once

// Connection-phase tracking of a redemption: how many connection attempts the HTTP client made
// and how the first one went. The tracker is shared by the client's connection set-up and the
// redemption; its lock is only ever tried, so neither side can block the other, and a collision
// disables the tracker for the rest of the redemption instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "authorization/authorization_http.h"

namespace vantorix::shell {
class Channel;
}

namespace vantorix::authorization_connector_diagnostics {

using Clock = std::chrono::steady_clock;

enum class Phase : std::uint8_t { NotStarted,
    Pending,
    Connected,
    Failed,
    Multiple };
std::string_view phase_name(Phase phase); // "not_started", "pending", "connected", "failed", "multiple"

inline constexpr std::uint8_t MAX_COUNTED_ATTEMPTS = 8;

struct ConnectorPhaseSnapshot {
    Phase phase = Phase::NotStarted;
    std::uint8_t attempts = 0;
    std::optional<std::uint64_t> elapsed_ms; // whole milliseconds, capped at 60000

    bool operator==(const ConnectorPhaseSnapshot&) const = default;
};

// {"version":1,"phase":…,"attempts":…,"elapsedMs":…}
nlohmann::ordered_json to_json(const ConnectorPhaseSnapshot& snapshot);

class TrackerState {
public:
    // A connection attempt started. True when it is the first one, the attempt this tracker follows.
    bool attempt_started(Clock::time_point now);
    // The followed attempt ended; a second report is ignored.
    void attempt_finished(bool succeeded, Clock::time_point now);
    // Nothing while the lock is held elsewhere or after the tracker became unusable.
    std::optional<ConnectorPhaseSnapshot> snapshot(Clock::time_point now) const;

    // Tests use this to hold the lock as a concurrent caller would.
    std::unique_lock<std::mutex> hold_for_testing() { return std::unique_lock(m_mutex); }

private:
    mutable std::mutex m_mutex;
    std::atomic<bool> m_unusable { false };
    std::uint8_t m_attempts = 0;
    std::optional<Clock::time_point> m_start;
    std::optional<Clock::time_point> m_end;
    bool m_succeeded = false;
};

class ConnectorPhaseTracker {
public:
    explicit ConnectorPhaseTracker(std::shared_ptr<TrackerState> state)
        : m_state(std::move(state))
    {
    }
    std::optional<ConnectorPhaseSnapshot> snapshot() const { return m_state->snapshot(Clock::now()); }
    const std::shared_ptr<TrackerState>& state() const { return m_state; }

private:
    std::shared_ptr<TrackerState> m_state;
};

struct ConnectorPhaseProbe {
    // The snapshot worth embedding in a timing record at the response headers: one attempt that
    // connected no later than the headers arrived, or 2 to 8 attempts.
    static std::optional<ConnectorPhaseSnapshot> at_headers(const ConnectorPhaseTracker& tracker, std::chrono::milliseconds headers_elapsed);
    static std::optional<ConnectorPhaseSnapshot> accept(std::optional<ConnectorPhaseSnapshot> snapshot, std::chrono::milliseconds headers_elapsed);
};

// The layer around the client's connection set-up: it reports each attempt to the tracker.
class ConnectorPhaseLayer final : public authorization_http::ConnectorHooks {
public:
    explicit ConnectorPhaseLayer(std::shared_ptr<TrackerState> state)
        : m_state(std::move(state))
    {
    }
    void attempt_started() override;
    void attempt_finished(bool succeeded) override;

private:
    std::shared_ptr<TrackerState> m_state;
    bool m_following = false;
};

// With an observer, adds the layer with a fresh tracker to the client settings and returns the
// tracker; without one the settings stay as they are.
std::optional<ConnectorPhaseTracker> observe_connector_with_tcp_progress(authorization_http::ClientSettings& settings,
    const std::shared_ptr<shell::Channel>& observer);

// Whole milliseconds of a duration, 0 when negative, capped at 60000.
std::uint64_t capped_ms(Clock::duration duration);

} // namespace vantorix::authorization_connector_diagnostics
