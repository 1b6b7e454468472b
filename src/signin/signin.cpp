/*
 * Handles sign-in deep links by issuing one-time states and later accepting a vantorix auth link
 * that carries a token and one of those states. prepare_desktop_auth_state must store a state
 * before its deep link arrives; consume_state then erases it, so a replayed link fails. The
 * store's map is guarded by its mutex, while its clock is read before locking. A valid link sends
 * the main web view to the callback page of the link's origin, or of the production origin.
 */
#include "signin/signin.h"

#include <algorithm>

#include <fmt/format.h>

#include "config/config.h"
#include "shell/shell.h"
#include "signin/signin_log.h"
#include "trust/trust.h"
#include "trust/url.h"
#include "util/uuid.h"

namespace vantorix::signin {

namespace {

constexpr std::string_view DEEP_LINK_SCHEME = "vantorix";
constexpr std::string_view AUTH_ROUTE = "auth";
constexpr std::string_view MISSING_STATE_MESSAGE = "Auth deep link missing valid desktop auth state";

bool is_auth_route(const trust::Url& url)
{
    // Accepts "auth" whether the parser places it in the host or in the path, with or without a
    // leading slash.
    return url.host == AUTH_ROUTE || url.path == "/auth" || url.path == AUTH_ROUTE;
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes the state out of the store: true when it was issued, unexpired and not used before.
bool consume_state(PendingDesktopAuthStates& store, const std::string& state)
{
    // The clock is read before the lock, so an injected clock never runs with the mutex held.
    auto now = store.clock();
    std::lock_guard lock(store.mutex);
    prune_expired_auth_states(store.states, now);
    auto it = store.states.find(state);
    if (it == store.states.end())
        return false;
    bool unexpired = it->second > now;
    // The entry is erased even when expired, so a state can never be used twice.
    store.states.erase(it);
    return unexpired;
}

} // namespace

void prune_expired_auth_states(std::unordered_map<std::string, WallClock::time_point>& states, WallClock::time_point now)
{
    std::erase_if(states, [now](const auto& entry) { return entry.second <= now; });
    // The ">=" leaves at most capacity minus one: with 20 unexpired entries, the 5
    // earliest-expiring go, 15 remain, and the new state makes 16.
    while (states.size() >= AUTH_STATE_CAPACITY) {
        auto earliest = std::min_element(states.begin(), states.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
        states.erase(earliest);
    }
}

bool is_valid_token_format(std::string_view text)
{
    // States are two 32-character hex UUIDs, so the same 64-character check applies to them.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

std::string deep_link_log_label(std::string_view url)
{
    auto parsed = trust::parse_url(url);
    if (!parsed)
        return "<unparsable URL>";
    std::string label = parsed->scheme + ":";
    if (parsed->host)
        label += "//" + *parsed->host;
    label += parsed->path;
    return label;
}

std::string prepare_desktop_auth_state(PendingDesktopAuthStates& store)
{
    auto state = util::Uuid::new_v4().simple() + util::Uuid::new_v4().simple();
    auto now = store.clock();
    std::lock_guard lock(store.mutex);
    prune_expired_auth_states(store.states, now);
    // A repeated state would only reset its expiry rather than add an entry.
    store.states.insert_or_assign(state, now + AUTH_STATE_LIFETIME);
    return state;
}

void handle_auth_deep_link(shell::AppHandle& app, std::string_view url)
{
    auto parsed = trust::parse_url(url);
    // Links of another scheme or route are ignored without any log line.
    if (!parsed || parsed->scheme != DEEP_LINK_SCHEME || !is_auth_route(*parsed))
        return;

    // The token, the state and the query may be secrets: only the URL's label is ever logged.
    auto logger = signin_log::logger();

    auto token = trust::first_query_value(*parsed, "token");
    if (!token) {
        if (trust::first_query_value(*parsed, "error"))
            logger->error("Auth deep link received with an error");
        else
            logger->warn("Auth deep link received without token: {}", deep_link_log_label(url));
        return;
    }
    if (!is_valid_token_format(*token)) {
        logger->error("Invalid token format in deep link");
        return;
    }

    auto state = trust::first_query_value(*parsed, "desktop_state");
    if (!state || !is_valid_token_format(*state)) {
        logger->error(MISSING_STATE_MESSAGE);
        return;
    }

    auto* store = app.state<PendingDesktopAuthStates>();
    if (!store) {
        logger->error("Desktop auth state store is unavailable");
        logger->error(MISSING_STATE_MESSAGE);
        return;
    }
    // From here on the state is used up, whatever happens next.
    if (!consume_state(*store, *state)) {
        logger->error(MISSING_STATE_MESSAGE);
        return;
    }

    // Without a main window the state is already consumed, so this link cannot be retried.
    auto main_view = app.webview(std::string(config::MAIN_WINDOW_LABEL));
    if (!main_view)
        return;

    std::string origin;
    auto given_origin = trust::first_query_value(*parsed, "origin");
    if (given_origin && trust::validate_origin(*given_origin)) {
        origin = std::move(*given_origin);
    } else {
        logger->warn("Deep link has missing or invalid origin, using production");
        origin = std::string(config::PRODUCTION_ORIGIN);
    }

    // Token and state passed the hex check, so form-encoding leaves them unchanged; the origin is
    // inserted as given.
    auto callback = fmt::format("{}/desktop-callback?token={}&desktop_state={}", origin,
        trust::form_urlencode(*token), trust::form_urlencode(*state));
    logger->info("Navigating to desktop callback");
    // Catches an origin that validated yet still yields an unparsable callback URL.
    if (!trust::parse_url(callback)) {
        logger->error("Invalid callback URL format");
        return;
    }

    // The navigation error may quote the URL, which carries the token, so it is not logged.
    if (!main_view->navigate(callback)) {
        logger->error("Failed to navigate to callback URL");
        (void)main_view->navigate(fmt::format("{}/login?error=navigation_failed", origin));
    }
}

} // namespace vantorix::signin
