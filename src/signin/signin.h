#pragma once

// Deep-link sign-in: one-time sign-in states and the deep link that completes sign-in.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace vantorix::shell {
class AppHandle;
}

namespace vantorix::signin {

using WallClock = std::chrono::system_clock;

inline constexpr std::chrono::seconds AUTH_STATE_LIFETIME { 300 };
// A pruning leaves at most this many minus one states, so with a new one the store holds at most this many.
inline constexpr std::size_t AUTH_STATE_CAPACITY = 16;

// Pending sign-in states and their expiry. Lives in memory only.
struct PendingDesktopAuthStates {
    std::mutex mutex;
    std::unordered_map<std::string, WallClock::time_point> states;
    // Tests inject a clock; production reads the system wall clock.
    std::function<WallClock::time_point()> clock = [] { return WallClock::now(); };
};

// Removes expired entries (expiry not later than now), then the earliest-expiring ones while 16 or more remain.
void prune_expired_auth_states(std::unordered_map<std::string, WallClock::time_point>& states, WallClock::time_point now);

// Exactly 64 characters, each a hexadecimal digit (either case).
bool is_valid_token_format(std::string_view text);

// Scheme ":" then "//" host when there is one, then the path; never the query or fragment.
// Text that does not parse as a URL gets a fixed placeholder label.
std::string deep_link_log_label(std::string_view url);

// Handles one deep-link URL: checks route, token and state, then navigates the main web view to
// the desktop callback. Every outcome is a navigation or a log line. Main thread.
void handle_auth_deep_link(shell::AppHandle& app, std::string_view url);

// Command bodies.
// prepare_desktop_auth_state: a new state (two v4 UUIDs in simple form), stored for 300 s.
std::string prepare_desktop_auth_state(PendingDesktopAuthStates& store);
// get_dev_auth_port: the desktop offers no local sign-in port.
inline int get_dev_auth_port() { return 0; }

} // namespace vantorix::signin
