/*
 * Tests the agent-input notification commands and plugin against a fake app and a fake
 * notification service. The command tests send show_agent_input_notification and
 * agent_notification_permission through shell::route_invocation with a one-entry table, then block
 * on a promise until the answer arrives as (ok, JSON text). The plugin tests run plugin::setup and
 * then simulate actions on shown notifications, checking the window calls and emitted events that
 * follow. plugin::READY is a shared global flag, so each fixture sets or clears it around every
 * test. DefaultAllowedHosts clears the allowed-hosts variable for each test and puts back any
 * earlier value afterwards.
 */
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "notifications/notifications.h"
#include "notifications/plugin.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

namespace vantorix::notifications {
namespace {

using json = nlohmann::json;
using testing::FakeAppHandle;
using testing::FakeWebview;

const std::string TRUSTED_URL = "https://vantorix.com/chat/42";
const std::string START_PAGE_URL = "app://localhost/index.html";

// The trusted host list is read from the environment on every check; these tests want the default.
class DefaultAllowedHosts {
public:
    DefaultAllowedHosts()
    {
        // Any existing value is saved before the variable is removed, so the destructor can
        // restore it.
        if (const char* value = std::getenv("VANTORIX_ALLOWED_HOSTS"))
            m_saved = value;
        unsetenv("VANTORIX_ALLOWED_HOSTS");
    }
    ~DefaultAllowedHosts()
    {
        if (m_saved)
            setenv("VANTORIX_ALLOWED_HOSTS", m_saved->c_str(), 1);
    }

private:
    // Stays empty when the variable was unset at construction, and then the destructor leaves it
    // unset.
    std::optional<std::string> m_saved;
};

struct ChatIdCase {
    std::string text;
    bool accepted;
};

TEST(IsChatId, AcceptsOnlyShortTextWithoutPathOrControlCharacters)
{
    const std::string euro = "\u20ac"; // three bytes
    std::string euros_255;
    // 85 three-byte characters make exactly 255 bytes, one short of the 256-byte limit, so the
    // last cases differ only in whether the final character fits.
    for (int i = 0; i < 85; ++i)
        euros_255 += euro;
    // The limit counts bytes, not characters. Names made of one or two dots are refused, but three
    // dots and a leading dot pass. Path separators, ? and #, NUL, C0 controls, DEL, the C1 range
    // U+0080 to U+009F and invalid UTF-8 are refused, while U+00A0 and other printable non-ASCII
    // text are accepted.
    const ChatIdCase cases[] = {
        { "a", true },
        { std::string(256, 'c'), true },
        { std::string(257, 'c'), false },
        { "", false },
        { ".", false },
        { "..", false },
        { "...", true },
        { ".hidden", true },
        { "chat-1_2.x", true },
        { "a/b", false },
        { "a\\b", false },
        { "a?b", false },
        { "a#b", false },
        { std::string("a\0b", 3), false },
        { "a\tb", false },
        { "a\nb", false },
        { "a\x1f", false },
        { "a\x7f", false },
        { "a\u0080", false },
        { "a\u009f", false },
        { "a\u00a0", true },
        { "caf\u00e9 \U0001f600", true },
        { euros_255 + "a", true },   // multi-byte text ending exactly at 256 bytes
        { euros_255 + euro, false }, // a character that crosses the edge: 258 bytes
        { "a\xff", false },          // not UTF-8
        { "a\xc2", false },          // a cut character
    };
    for (const auto& c : cases) {
        // Without this trace, a failure inside the loop would not show which text failed.
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(is_chat_id(c.text), c.accepted);
    }
}

// Members are built in declaration order: the host guard first, then the app and runtime, then the
// context that refers to both, then the main webview on TRUSTED_URL. They are destroyed in
// reverse, so the environment is restored last.
class NotificationCommands : public ::testing::Test {
protected:
    DefaultAllowedHosts hosts;
    FakeAppHandle app;
    runtime::Runtime runtime;
    shell::CommandContext context { app, runtime };
    std::shared_ptr<FakeWebview> main = app.add_webview("main", TRUSTED_URL);

    // The command tests assume a ready plugin unless a test clears the flag. TearDown resets it
    // because the flag outlives the fixture.
    void SetUp() override { plugin::READY = true; }
    void TearDown() override { plugin::READY = false; }

    // Runs one command as the router does and waits for its answer: (ok, JSON text).
    std::pair<bool, std::string> call(const std::string& command, json args, std::shared_ptr<shell::Webview> caller = nullptr)
    {
        // The promise is held by a shared_ptr captured in the completion callback, so it stays
        // alive however long the router takes. get() below blocks until that callback has stored
        // the pair.
        auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto answered = answer->get_future();
        // A null caller means the main webview, so most tests speak as the trusted main window.
        auto invocation = std::make_shared<shell::Invocation>(command, std::move(args), caller ? caller : main,
            [answer](bool ok, std::string text) { answer->set_value({ ok, std::move(text) }); });
        // Any command name other than show_agent_input_notification runs the permission command's
        // body.
        auto body = command == "show_agent_input_notification" ? command::show_agent_input_notification : command::agent_notification_permission;
        const shell::Command table[] = { { command, shell::RunsOn::Coroutine, body } };
        EXPECT_TRUE(shell::route_invocation(table, context, invocation));
        return answered.get();
    }

    std::pair<bool, std::string> show(const std::string& chat_id, std::shared_ptr<shell::Webview> caller = nullptr)
    {
        return call("show_agent_input_notification", { { "chatId", chat_id } }, std::move(caller));
    }
};

// Error answers are JSON strings, so the expected text carries its own quotes.
const std::pair<bool, std::string> INVALID = { false, "\"Invalid notification request\"" };
const std::pair<bool, std::string> UNAVAILABLE_FOR_PAGE = { false, "\"Notifications are unavailable for this page\"" };

TEST_F(NotificationCommands, ShowsOneNotificationWhenNoWindowHasTheFocus)
{
    auto other = app.add_webview("settings", "https://vantorix.com/settings");
    other->set_focused(std::unexpected(std::string("window gone"))); // an error counts as not focused

    // The answer is the JSON text true when a notification was shown.
    EXPECT_EQ(show("chat-7"), std::make_pair(true, std::string("true")));

    auto shown = app.fake_notifications.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Vantorix needs your input");
    EXPECT_EQ(shown[0].extra, json::parse(R"({"agentInputChatId":"chat-7"})"));
    // The id is derived from the chat id. It equals the id agent_input_notification builds for the
    // same chat and differs for another chat.
    EXPECT_EQ(shown[0].id, plugin::agent_input_notification("chat-7").id);
    EXPECT_NE(shown[0].id, plugin::agent_input_notification("chat-8").id);
}

TEST_F(NotificationCommands, ShowsNothingWhileAnyApplicationWindowHasTheFocus)
{
    // Focus on any registered webview, not only main, suppresses the notification, yet the command
    // still succeeds with false.
    app.add_webview("settings", "https://vantorix.com/settings")->set_focused(true);

    EXPECT_EQ(show("chat-7"), std::make_pair(true, std::string("false")));
    EXPECT_TRUE(app.fake_notifications.shown().empty());
}

TEST_F(NotificationCommands, AnswersFalseWhenNotReadyOrTheServiceRefuses)
{
    // When not ready, no notification is attempted. When ready, an error from the service is
    // turned into a successful false answer rather than an error.
    plugin::READY = false;
    EXPECT_EQ(show("chat-7"), std::make_pair(true, std::string("false")));

    plugin::READY = true;
    app.fake_notifications.show_error = "no notification service on the session bus";
    EXPECT_EQ(show("chat-7"), std::make_pair(true, std::string("false")));
    EXPECT_TRUE(app.fake_notifications.shown().empty());
}

TEST_F(NotificationCommands, RefusesUntrustedPagesAndUnacceptableChatIds)
{
    // Every refusal gets the same generic text: for a malformed id, for the start page even in a
    // window named main, and for a trusted URL in a window not named main.
    EXPECT_EQ(show("../chat"), INVALID);
    EXPECT_EQ(show(std::string(257, 'c')), INVALID);
    EXPECT_EQ(show("chat-7", std::make_shared<FakeWebview>("main", START_PAGE_URL)), INVALID);
    EXPECT_EQ(show("chat-7", std::make_shared<FakeWebview>("settings", TRUSTED_URL)), INVALID);
    // Refused before anything else is looked at, even when notifications are unavailable.
    plugin::READY = false;
    EXPECT_EQ(show(""), INVALID);
    EXPECT_TRUE(app.fake_notifications.shown().empty());

    // A missing chatId is reported differently from an unacceptable one, naming the command and
    // the key.
    EXPECT_EQ(call("show_agent_input_notification", json::object()),
        std::make_pair(false, std::string("\"command show_agent_input_notification missing required key chatId\"")));
}

TEST_F(NotificationCommands, PermissionIsGrantedToTrustedPagesOnceReadyWhateverTheRequestFlag)
{
    // The request flag never changes the outcome. The answer depends only on READY and on the
    // caller, and an untrusted caller gets an error even when not ready.
    for (bool request : { true, false }) {
        SCOPED_TRACE(request);
        plugin::READY = true;
        EXPECT_EQ(call("agent_notification_permission", { { "request", request } }), std::make_pair(true, std::string("\"granted\"")));
        plugin::READY = false;
        EXPECT_EQ(call("agent_notification_permission", { { "request", request } }), std::make_pair(true, std::string("\"unavailable\"")));
        EXPECT_EQ(call("agent_notification_permission", { { "request", request } }, std::make_shared<FakeWebview>("main", START_PAGE_URL)),
            UNAVAILABLE_FOR_PAGE);
    }
    // A request value that is not a boolean makes the call fail.
    EXPECT_FALSE(call("agent_notification_permission", { { "request", "yes" } }).first);
}

// There is no SetUp, so READY stays false until plugin::setup runs and each test sees setup's own
// effect on it.
class NotificationPlugin : public ::testing::Test {
protected:
    DefaultAllowedHosts hosts;
    FakeAppHandle app;
    std::shared_ptr<FakeWebview> main = app.add_webview("main", TRUSTED_URL);

    void TearDown() override { plugin::READY = false; }

    // Only tap opens a chat; other action names are ignored, as the dismiss case below shows.
    void click(const json& extra, const std::string& action = "tap") { app.fake_notifications.perform(action, extra); }
};

TEST_F(NotificationPlugin, SetupAttachesTheClickHandlerAndSetsReady)
{
    testing::LogCapture log;
    plugin::setup(app);
    EXPECT_TRUE(plugin::READY);
    // Exactly one listener is attached, so a click is handled once.
    EXPECT_EQ(app.fake_notifications.listener_count(), 1u);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(NotificationPlugin, SetupWithoutANotificationServiceWarnsAndStaysUnavailable)
{
    testing::LogCapture log;
    // A connection error makes setup log a warning under the plugin's target and attach no
    // listener.
    app.fake_notifications.connect_error = "no notification service on the session bus";
    plugin::setup(app);
    EXPECT_FALSE(plugin::READY);
    EXPECT_EQ(app.fake_notifications.listener_count(), 0u);
    EXPECT_TRUE(log.has(spdlog::level::warn, "vantorix_desktop_lib::notifications::plugin",
        "Agent input notifications unavailable: no notification service on the session bus"));
}

TEST_F(NotificationPlugin, ClickRaisesTheMainWindowAndTellsTheTrustedPageTheChat)
{
    plugin::setup(app);
    main->fail_window_call("unminimize"); // a failed step does not stop the next
    click(plugin::agent_input_notification("chat-7").extra);

    // The window is unminimized, shown and focused in that order. The event goes only to main,
    // with the chat id as a bare JSON string.
    EXPECT_EQ(main->window_calls(), (std::vector<std::string> { "unminimize", "show", "focus" }));
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].event, "agent-input-notification-open");
    EXPECT_EQ(app.events[0].payload, json("chat-7"));
    EXPECT_EQ(app.events[0].target, std::optional<std::string>("main"));
}

TEST_F(NotificationPlugin, ClickWhileThePageIsUntrustedOnlyRaisesTheWindow)
{
    plugin::setup(app);
    // Trust is checked at click time against the page's current URL. A foreign URL, or a URL query
    // that fails, still raises the window but sends no event.
    main->set_url("https://example.com/");
    click(plugin::agent_input_notification("chat-7").extra);
    main->fail_current_url("web view gone");
    click(plugin::agent_input_notification("chat-7").extra);

    EXPECT_EQ(main->window_calls(), (std::vector<std::string> { "unminimize", "show", "focus", "unminimize", "show", "focus" }));
    EXPECT_TRUE(app.events.empty());
}

TEST_F(NotificationPlugin, IgnoresOtherActionsAndAlteredChatIds)
{
    plugin::setup(app);
    click(plugin::agent_input_notification("chat-7").extra, "dismiss");
    // Ignored extras include non-objects, a missing or non-string id, ids that is_chat_id rejects
    // and a wrong key name; none of them touches the window.
    for (const char* extra : { "null", "\"chat-7\"", "{}", R"({"agentInputChatId":7})", R"({"agentInputChatId":null})",
             R"({"agentInputChatId":"../../etc"})", R"({"agentInputChatId":""})", R"({"chatId":"chat-7"})" }) {
        SCOPED_TRACE(extra);
        click(json::parse(extra));
    }
    EXPECT_TRUE(main->window_calls().empty());
    EXPECT_TRUE(app.events.empty());

    // With no webviews registered, there is no main window to address, and the click sends no
    // event.
    app.webviews.clear();
    click(plugin::agent_input_notification("chat-7").extra);
    EXPECT_TRUE(app.events.empty());
}

} // namespace
} // namespace vantorix::notifications
