/*
 * Tests the desktop sign-in deep-link flow. prepare_desktop_auth_state issues one-use states into
 * a shared PendingDesktopAuthStates store, and handle_auth_deep_link checks a link's token and
 * state, removes the state, and sends the main web view to an origin's desktop-callback page. The
 * DeepLink fixture puts the store into a FakeAppHandle with a clock that reads the fixture's own
 * now field, so a test moves time by assigning now between calls. LogCapture matches log records
 * by level, target and message, and several tests also check which text never reaches the logs.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "signin/signin.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

namespace vantorix::signin {
namespace {

using namespace std::chrono_literals;
using testing::FakeAppHandle;
using testing::FakeWebview;
using testing::LogCapture;

constexpr auto ERR = spdlog::level::err;
constexpr auto WARN = spdlog::level::warn;
constexpr auto INFO = spdlog::level::info;
// Every record the handler writes is expected under this target; the tests match on the target as
// well as the message.
constexpr std::string_view TARGET = "vantorix_desktop_lib";
// One message covers every state failure shown below: a malformed, unknown, expired or reused
// state, a link without a state, and a missing store.
constexpr std::string_view MISSING_STATE = "Auth deep link missing valid desktop auth state";

const std::string TOKEN(64, 'a');
// A valid token that differs from TOKEN and contains upper-case digits, used to show that case is
// accepted.
const std::string OTHER_TOKEN = std::string(32, '0') + std::string(32, 'F');

// Returns true for an empty string, so callers check the length separately.
bool is_lower_hex(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Makes sure the default trusted host list applies, whatever the environment of the test run.
class UnsetAllowedHosts {
public:
    // Saves any current value before unsetting, so the destructor can tell an unset variable from
    // one set to an empty string.
    UnsetAllowedHosts()
    {
        if (const char* value = std::getenv(NAME))
            m_previous = value;
        unsetenv(NAME);
    }
    // Puts the saved value back with overwrite; when the variable was unset at construction,
    // nothing is restored.
    ~UnsetAllowedHosts()
    {
        if (m_previous)
            setenv(NAME, m_previous->c_str(), 1);
    }

private:
    static constexpr const char* NAME = "VANTORIX_ALLOWED_HOSTS";
    std::optional<std::string> m_previous;
};

// An application with the state store (on a hand-driven clock) and the main web view.
class DeepLink : public ::testing::Test {
protected:
    // The clock lambda captures this and reads now on every call, so later assignments to now take
    // effect without reinstalling the clock.
    DeepLink()
    {
        store->clock = [this] { return now; };
        app.manage(store);
        // The main window starts on the production login page; its navigations() list records each
        // later navigation, starting empty.
        main = app.add_webview("main", "https://vantorix.com/login");
    }

    std::string issue() { return prepare_desktop_auth_state(*store); }

    static std::string link(const std::string& token, const std::string& state, std::string_view extra = "",
        std::string_view prefix = "vantorix://auth?")
    {
        return fmt::format("{}token={}&desktop_state={}{}", prefix, token, state, extra);
    }

    static std::string callback(std::string_view origin, const std::string& token, const std::string& state)
    {
        return fmt::format("{}/desktop-callback?token={}&desktop_state={}", origin, token, state);
    }

    // Takes the store's mutex before reading the map, as every direct access in these tests does.
    bool store_has(const std::string& state)
    {
        std::lock_guard lock(store->mutex);
        return store->states.contains(state);
    }

    // Declared first so the variable is unset before the store and app exist, and restored last,
    // because members are destroyed in reverse order.
    UnsetAllowedHosts hosts;
    LogCapture logs;
    WallClock::time_point now = WallClock::time_point { 1'700'000'000s };
    FakeAppHandle app;
    // Shared by the fixture and the app, so tests can inspect and seed the same map the handler
    // reads.
    std::shared_ptr<PendingDesktopAuthStates> store = std::make_shared<PendingDesktopAuthStates>();
    std::shared_ptr<FakeWebview> main;
};

// Length must be exactly 64 and every byte a hex digit in either case; a space or a lone non-ASCII
// byte in the last place fails.
TEST(TokenFormat, AcceptsExactly64HexDigitsOfEitherCase)
{
    const std::pair<std::string, bool> cases[] = {
        { std::string(64, 'a'), true },
        { std::string(64, 'F'), true },
        { std::string(32, '0') + std::string(32, 'c'), true },
        { std::string(63, 'a'), false },
        { std::string(65, 'a'), false },
        { std::string(63, 'a') + "g", false },
        { std::string(63, 'a') + " ", false },
        { std::string(63, 'a') + "\xc3", false },
        { "", false },
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_valid_token_format(text), valid);
    }
}

// Each issued state is 64 lower-case hex characters, stored with an expiry 300 s after the clock's
// current time.
TEST_F(DeepLink, PrepareIssuesDistinctLowerHexStatesThatExpireIn300Seconds)
{
    auto first = issue();
    auto second = issue();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_TRUE(is_lower_hex(first));
    EXPECT_NE(first, second);
    // Two independent UUIDs: the halves differ too.
    EXPECT_NE(first.substr(0, 32), first.substr(32));
    std::lock_guard lock(store->mutex);
    EXPECT_EQ(store->states.at(first), now + 300s);
}

// States are issued 1 s apart so their expiries differ; after 20 issues only indices 4 to 19
// remain, which is 16, so the oldest are evicted first.
TEST_F(DeepLink, IssuingTwentyStatesKeepsTheSixteenMostRecent)
{
    std::vector<std::string> states;
    for (int i = 0; i < 20; ++i) {
        states.push_back(issue());
        now += 1s;
    }
    std::lock_guard lock(store->mutex);
    EXPECT_EQ(store->states.size(), AUTH_STATE_CAPACITY);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(store->states.contains(states[i]), i >= 4) << "state " << i;
}

// Expiry equal to now counts as expired: of the three entries at now - 1s, now and now + 1s, only
// the last one survives.
TEST(PruneExpiredAuthStates, RemovesStatesExpiringAtOrBeforeNow)
{
    WallClock::time_point now { 1000s };
    std::unordered_map<std::string, WallClock::time_point> states = {
        { "past", now - 1s },
        { "now", now },
        { "later", now + 1s },
    };
    prune_expired_auth_states(states, now);
    EXPECT_EQ(states.size(), 1u);
    EXPECT_TRUE(states.contains("later"));
}

TEST_F(DeepLink, NavigatesToTheCallbackForEveryWrittenFormOfTheAuthRoute)
{
    // The scheme matches in any case, and the route may be written with two slashes, one slash or
    // none, with or without a trailing slash.
    for (std::string_view prefix : { "vantorix://auth?", "vantorix:/auth?", "vantorix:auth?", "VANTORIX://auth/?" }) {
        SCOPED_TRACE(prefix);
        auto state = issue();
        // Each pass issues a fresh state and expects exactly one more navigation, so every prefix
        // is checked on its own.
        auto before = main->navigations().size();
        handle_auth_deep_link(app, link(TOKEN, state, "", prefix));
        ASSERT_EQ(main->navigations().size(), before + 1);
        EXPECT_EQ(main->navigations().back(), callback("https://vantorix.com", TOKEN, state));
    }
    EXPECT_TRUE(logs.has(INFO, TARGET, "Navigating to desktop callback"));
}

TEST_F(DeepLink, IgnoresOtherSchemesAndRoutesSilently)
{
    auto state = issue();
    // The route is case-sensitive even though the scheme is not, and it must be exactly auth:
    // authx, auth.example, another scheme or an https host named auth are all ignored.
    for (std::string_view prefix : { "vantorix://settings?", "vantorix://AUTH?", "vantorix:authx?", "other://auth?",
             "https://auth/?", "vantorix://auth.example?" }) {
        SCOPED_TRACE(prefix);
        handle_auth_deep_link(app, link(TOKEN, state, "", prefix));
    }
    handle_auth_deep_link(app, "not a url");
    EXPECT_TRUE(main->navigations().empty());
    EXPECT_TRUE(logs.records().empty());
    // Ignored links neither log nor consume the state.
    EXPECT_TRUE(store_has(state));
}

TEST_F(DeepLink, RefusesMalformedTokensAndStatesAndAcceptsUpperCase)
{
    // Seeded directly because issue() only produces lower-case states.
    auto upper_state = std::string(64, 'B');
    {
        std::lock_guard lock(store->mutex);
        store->states[upper_state] = now + 300s;
    }
    struct Case {
        std::string token;
        std::string state;
        std::optional<std::string_view> error;
    };
    // The token cases use the valid upper_state, and the final case still succeeds with it, so a
    // token failure must leave the state in the store.
    const Case cases[] = {
        { std::string(63, 'a'), upper_state, "Invalid token format in deep link" },
        { std::string(65, 'a'), upper_state, "Invalid token format in deep link" },
        { std::string(63, 'a') + "z", upper_state, "Invalid token format in deep link" },
        { TOKEN, std::string(63, 'b'), MISSING_STATE },
        { TOKEN, std::string(65, 'b'), MISSING_STATE },
        { TOKEN, std::string(63, 'b') + "-", MISSING_STATE },
        { OTHER_TOKEN, upper_state, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token + " " + c.state);
        // A fresh capture per case, so a record from an earlier case cannot satisfy a later check.
        LogCapture case_logs;
        handle_auth_deep_link(app, link(c.token, c.state));
        if (c.error) {
            EXPECT_TRUE(case_logs.has(ERR, TARGET, *c.error));
            // Checking for no navigations holds across cases because only the last case navigates.
            EXPECT_TRUE(main->navigations().empty());
        } else {
            ASSERT_EQ(main->navigations().size(), 1u);
            EXPECT_EQ(main->navigations()[0], callback("https://vantorix.com", OTHER_TOKEN, upper_state));
        }
    }
}

TEST_F(DeepLink, RefusesAStateWithoutATokenOrWithoutAState)
{
    auto state = issue();
    // An error parameter is reported as an error even though a state is present.
    handle_auth_deep_link(app, "vantorix://auth?error=access_denied&desktop_state=" + state);
    EXPECT_TRUE(logs.has(ERR, TARGET, "Auth deep link received with an error"));

    handle_auth_deep_link(app, "vantorix://auth?desktop_state=" + state + "#frag");
    // The warning names the link only by scheme, host and path; the query and fragment are
    // dropped.
    EXPECT_TRUE(logs.has(WARN, TARGET, "Auth deep link received without token: vantorix://auth"));

    handle_auth_deep_link(app, "vantorix://auth?token=" + TOKEN);
    EXPECT_TRUE(logs.has(ERR, TARGET, MISSING_STATE));

    EXPECT_TRUE(main->navigations().empty());
    // None of the three refused links consumed the issued state.
    EXPECT_TRUE(store_has(state));
}

TEST_F(DeepLink, AcceptsAStateUntilItsThreeHundredthSecond)
{
    // The state expires at issue time + 300 s, and pruning removes expiries at or before now, so
    // age 300 s is already refused.
    const std::pair<std::chrono::seconds, bool> cases[] = { { 0s, true }, { 299s, true }, { 300s, false }, { 301s, false } };
    auto issued_at = now;
    for (auto [age, accepted] : cases) {
        SCOPED_TRACE(age.count());
        // now is rewound before each issue so every state's expiry is exactly issued_at + 300 s.
        now = issued_at;
        auto state = issue();
        now = issued_at + age;
        LogCapture case_logs;
        auto before = main->navigations().size();
        handle_auth_deep_link(app, link(TOKEN, state));
        EXPECT_EQ(main->navigations().size(), before + (accepted ? 1 : 0));
        EXPECT_EQ(case_logs.has(ERR, TARGET, MISSING_STATE), !accepted);
        // The state is gone either way: consumed when accepted, pruned when expired.
        EXPECT_FALSE(store_has(state));
    }
}

TEST_F(DeepLink, UsesAStateOnlyOnce)
{
    auto state = issue();
    handle_auth_deep_link(app, link(TOKEN, state));
    handle_auth_deep_link(app, link(TOKEN, state));
    EXPECT_EQ(main->navigations().size(), 1u);
    EXPECT_TRUE(logs.has(ERR, TARGET, MISSING_STATE));
}

TEST_F(DeepLink, RefusesAStateItNeverIssued)
{
    // The store is not empty here, so the refusal comes from the lookup and not from an empty map.
    issue();
    handle_auth_deep_link(app, link(TOKEN, std::string(64, 'c')));
    EXPECT_TRUE(main->navigations().empty());
    EXPECT_TRUE(logs.has(ERR, TARGET, MISSING_STATE));
}

TEST_F(DeepLink, UsesATrustedOriginAsGivenAndProductionOtherwise)
{
    struct Case {
        std::string_view origin_pair; // as written in the link
        std::string_view origin;      // the callback's origin
        bool warns;
    };
    // Only an allowed origin is used; http or www variants of production, an unknown host, or an
    // empty origin fall back to production with a warning. Percent-encoding is decoded, and with
    // two origin parameters the first is used.
    const Case cases[] = {
        { "", "https://vantorix.com", true },
        { "&origin=", "https://vantorix.com", true },
        { "&origin=http://vantorix.com", "https://vantorix.com", true },
        { "&origin=https://evil.example", "https://vantorix.com", true },
        { "&origin=https://www.vantorix.com", "https://vantorix.com", true },
        { "&origin=http://localhost:3000", "http://localhost:3000", false },
        { "&origin=http%3A%2F%2Flocalhost%3A5173", "http://localhost:5173", false },
        // Exactly as given: no slash is added or removed.
        { "&origin=http://localhost:3000/", "http://localhost:3000/", false },
        { "&origin=https://vantorix.com&origin=https://evil.example", "https://vantorix.com", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin_pair);
        auto state = issue();
        LogCapture case_logs;
        // A new main web view each case, with the pointer replaced, so the count of one covers
        // only this case.
        main = app.add_webview("main");
        handle_auth_deep_link(app, link(TOKEN, state, c.origin_pair));
        ASSERT_EQ(main->navigations().size(), 1u);
        EXPECT_EQ(main->navigations()[0], callback(c.origin, TOKEN, state));
        EXPECT_EQ(case_logs.has(WARN, TARGET, "Deep link has missing or invalid origin, using production"), c.warns);
    }
}

TEST_F(DeepLink, FallsBackToTheLoginErrorPageWhenNavigationFails)
{
    auto state = issue();
    main->fail_navigation("load refused");
    handle_auth_deep_link(app, link(TOKEN, state, "&origin=http://localhost:3000"));
    // After a failed callback load, a second navigation goes to the same origin's login page with
    // an error flag.
    auto expected = std::vector<std::string> {
        callback("http://localhost:3000", TOKEN, state),
        "http://localhost:3000/login?error=navigation_failed",
    };
    EXPECT_EQ(main->navigations(), expected);
    EXPECT_TRUE(logs.has(ERR, TARGET, "Failed to navigate to callback URL"));
    // The web view's own error text stays out of the logs.
    EXPECT_EQ(logs.all_text().find("load refused"), std::string::npos);
}

TEST_F(DeepLink, UsesUpTheStateWithoutNavigatingWhenTheMainWindowIsGone)
{
    auto state = issue();
    // With no main window, the state is still consumed, nothing is logged and nothing navigates.
    app.webviews.clear();
    handle_auth_deep_link(app, link(TOKEN, state));
    EXPECT_FALSE(store_has(state));
    EXPECT_TRUE(main->navigations().empty());
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(DeepLink, LogsBothLinesWhenTheStateStoreIsMissing)
{
    // An app with no managed store: the handler logs the store error and then the usual state
    // error, in that order.
    FakeAppHandle bare;
    auto view = bare.add_webview("main");
    handle_auth_deep_link(bare, link(TOKEN, std::string(64, 'd')));
    auto records = logs.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, ERR);
    EXPECT_EQ(records[0].message, "Desktop auth state store is unavailable");
    EXPECT_EQ(records[1].level, ERR);
    EXPECT_EQ(records[1].message, MISSING_STATE);
    EXPECT_TRUE(view->navigations().empty());
}

TEST_F(DeepLink, NeverLogsTheTokenTheStateOrTheQuery)
{
    auto state = issue();
    const std::string secret = "sEcReT";
    // The secret is placed in turn in an extra parameter, the error, the token, the state and the
    // origin host, and the navigation failure text also contains it.
    const std::string links[] = {
        "vantorix://auth?desktop_state=" + state + "&note=" + secret,
        "vantorix://auth?error=" + secret,
        "vantorix://auth?token=" + secret + "&desktop_state=" + state,
        link(TOKEN, secret),
        link(TOKEN, std::string(64, 'e')),
        link(TOKEN, state, "&origin=https://" + secret + ".example"),
        link(TOKEN, state),
    };
    main->fail_navigation("failed " + secret);
    for (const auto& url : links)
        handle_auth_deep_link(app, url);

    // Guards against a passing search over an empty log.
    ASSERT_FALSE(logs.records().empty());
    auto text = logs.all_text();
    for (const auto& needle : { TOKEN, state, secret, std::string("desktop_state"), std::string("token=") }) {
        SCOPED_TRACE(needle);
        EXPECT_EQ(text.find(needle), std::string::npos);
    }
}

TEST(DeepLinkLogLabel, KeepsSchemeHostAndPathOnly)
{
    // Query, fragment, user info and port are dropped, and the host is lower-cased.
    const std::pair<std::string_view, std::string_view> cases[] = {
        { "vantorix://auth?token=abc&desktop_state=def#frag", "vantorix://auth" },
        { "vantorix:/auth?token=abc", "vantorix:/auth" },
        { "vantorix:auth?token=abc", "vantorix:auth" },
        { "vantorix://auth/callback?x", "vantorix://auth/callback" },
        { "https://user:pw@Vantorix.com:8443/p?q=1", "https://vantorix.com/p" },
    };
    for (auto [url, label] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(deep_link_log_label(url), label);
    }
    // Text with no scheme still yields a non-empty label, but none of the link's own content.
    auto unparsable = deep_link_log_label("no scheme token=abc");
    EXPECT_EQ(unparsable.find("abc"), std::string::npos);
    EXPECT_FALSE(unparsable.empty());
}

TEST(DevAuthPort, IsAlwaysZero)
{
    EXPECT_EQ(get_dev_auth_port(), 0);
    EXPECT_EQ(get_dev_auth_port(), 0);
}

} // namespace
} // namespace vantorix::signin
