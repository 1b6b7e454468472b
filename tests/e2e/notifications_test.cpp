// Agent input notifications end to end: the real program on the test's private session bus, with
// a fake notification server there (the notification daemon template of python-dbusmock) that
// records what reaches it and sends the click a user would make.

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

extern char** environ;

namespace vantorix::e2e {
namespace {

// The system interpreter, where the Debian package of python-dbusmock lives.
constexpr const char* PYTHON = "/usr/bin/python3";
constexpr const char* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";

pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output)
{
    std::vector<std::string> texts = args;
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

// Runs a program to its end; true when it exited with 0.
bool run(const std::vector<std::string>& args, const std::filesystem::path& output)
{
    pid_t pid = spawn(args, output);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class FakeNotificationServer {
public:
    explicit FakeNotificationServer(const std::filesystem::path& dir)
        : m_calls(dir / "notification-server-calls.log")
        , m_output(dir / "notification-server.out")
    {
        std::ofstream(m_calls).flush();
        m_pid = spawn({ PYTHON, "-m", "dbusmock", "--template", "notification_daemon", "-l", m_calls.string() }, m_output);
        m_ready = m_pid > 0 && run({ "gdbus", "wait", "--session", "--timeout", "20", NOTIFICATIONS_NAME }, m_output);
    }
    ~FakeNotificationServer()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }

    bool ready() const { return m_ready; }
    std::string output() const { return read_text(m_output); }

    // The Notify calls received so far, each as logged after its time stamp.
    std::vector<std::string> notify_calls() const
    {
        std::vector<std::string> calls;
        std::istringstream lines(read_text(m_calls));
        std::string line;
        while (std::getline(lines, line)) {
            auto space = line.find(' ');
            if (space != std::string::npos && line.compare(space + 1, 7, "Notify ") == 0)
                calls.push_back(line.substr(space + 1));
        }
        return calls;
    }

    // Waits until at least count Notify calls have arrived (the call log changes as they do).
    std::vector<std::string> wait_notify_calls(std::size_t count, std::chrono::milliseconds timeout = 20s) const
    {
        int watch = inotify_init1(IN_CLOEXEC);
        inotify_add_watch(watch, m_calls.c_str(), IN_MODIFY);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        auto calls = notify_calls();
        while (calls.size() < count) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready { watch, POLLIN, 0 };
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                break;
            char events[4096];
            (void)!::read(watch, events, sizeof events);
            calls = notify_calls();
        }
        ::close(watch);
        return calls;
    }

    // A click on the notification with this id, as the server reports it.
    bool click(std::uint32_t id)
    {
        return run({ "gdbus", "call", "--session", "--dest", NOTIFICATIONS_NAME, "--object-path", "/org/freedesktop/Notifications", "--method",
                       "org.freedesktop.DBus.Mock.EmitSignal", NOTIFICATIONS_NAME, "ActionInvoked", "us",
                       "[<uint32 " + std::to_string(id) + ">, <'default'>]" },
            m_output);
    }

private:
    std::filesystem::path m_calls;
    std::filesystem::path m_output;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// What GLib sends for our notification: the application name, no icon, the title, an empty body,
// the default action, and the desktop entry named after the application id.
const std::string EXPECTED_NOTIFY
    = R"(Notify "Vantorix" 0 "" "Vantorix needs your input" "" ["default", ""] {"desktop-entry": "com.vantorix.desktop", "urgency": 1} -1)";

// Waits, without polling, until the page has lost the focus (or never had it).
const std::string HIDE_WINDOW = R"(
    await window.__VANTORIX__.invoke("plugin:app|app_hide");
    await new Promise((resolve) => { if (!document.hasFocus()) resolve(); else window.addEventListener("blur", resolve, { once: true }); });
)";

const std::string LISTEN_FOR_OPEN = R"(
    const opened = [];
    await window.__VANTORIX__.listen("agent-input-notification-open", async (event) => {
        opened.push(event.payload);
        const visible = await window.__VANTORIX__.invoke("plugin:window|is_visible");
        await report("opened-" + opened.length, { payload: event.payload, visible: visible });
    });
)";

class NotificationsTest : public ::testing::Test {
protected:
    TempDir home;
    WebApp web;

    LaunchOptions trusted_launch(const std::string& path)
    {
        return { .dev_url = web.localhost_url(path), .env = { { "VANTORIX_ALLOWED_HOSTS", "localhost" } } };
    }
};

TEST_F(NotificationsTest, AnUnfocusedWindowRaisesOneNotificationAndItsClickOpensTheChat)
{
    FakeNotificationServer server(home.path());
    ASSERT_TRUE(server.ready()) << server.output();
    web.page("/chat", LISTEN_FOR_OPEN + HIDE_WINDOW + R"(
        await attempt("permission", () => window.__VANTORIX__.invoke("agent_notification_permission", { request: true }));
        await attempt("shown", () => window.__VANTORIX__.invoke("show_agent_input_notification", { chatId: "chat-7" }));
    )");
    Desktop desktop(home.path(), trusted_launch("/chat"));

    auto shown = web.wait_report("shown");
    ASSERT_TRUE(shown) << desktop.log_text();
    EXPECT_EQ((*web.wait_report("permission"))["value"], "granted");
    EXPECT_EQ(*shown, ordered_json::parse(R"({"ok":true,"value":true})"));
    auto calls = server.wait_notify_calls(1);
    ASSERT_EQ(calls, std::vector<std::string> { EXPECTED_NOTIFY }) << desktop.log_text();
    // The notification service finds the application through a desktop entry of the same name.
    EXPECT_TRUE(std::filesystem::exists(home.path() / ".local/share/applications/com.vantorix.desktop.desktop"));

    ASSERT_TRUE(server.click(1)) << server.output();
    auto opened = web.wait_report("opened-1");
    ASSERT_TRUE(opened) << desktop.log_text();
    EXPECT_EQ(*opened, ordered_json::parse(R"({"payload":"chat-7","visible":true})"));
    EXPECT_EQ(server.notify_calls().size(), 1u);
}

TEST_F(NotificationsTest, AFocusedWindowRaisesNoNotification)
{
    FakeNotificationServer server(home.path());
    ASSERT_TRUE(server.ready()) << server.output();
    web.page("/chat", R"(
        await window.__VANTORIX__.invoke("plugin:app|app_show");
        await new Promise((resolve) => { if (document.hasFocus()) resolve(); else window.addEventListener("focus", resolve, { once: true }); });
        await attempt("focused", () => window.__VANTORIX__.invoke("plugin:window|is_focused"));
        await attempt("shown", () => window.__VANTORIX__.invoke("show_agent_input_notification", { chatId: "chat-7" }));
        // Then one that is raised, so the server's record shows the first never came.
    )" + HIDE_WINDOW
            + R"(
        await attempt("later", () => window.__VANTORIX__.invoke("show_agent_input_notification", { chatId: "chat-8" }));
    )");
    Desktop desktop(home.path(), trusted_launch("/chat"));

    auto shown = web.wait_report("shown");
    ASSERT_TRUE(shown) << desktop.log_text();
    EXPECT_EQ((*web.wait_report("focused"))["value"], true);
    EXPECT_EQ(*shown, ordered_json::parse(R"({"ok":true,"value":false})"));
    EXPECT_EQ((*web.wait_report("later"))["value"], true);
    EXPECT_EQ(server.wait_notify_calls(1), std::vector<std::string> { EXPECTED_NOTIFY });
}

TEST_F(NotificationsTest, AnUntrustedPageIsRefused)
{
    FakeNotificationServer server(home.path());
    ASSERT_TRUE(server.ready()) << server.output();
    web.page("/chat", HIDE_WINDOW + R"(
        await attempt("permission", () => window.__VANTORIX__.invoke("agent_notification_permission", { request: false }));
        await attempt("shown", () => window.__VANTORIX__.invoke("show_agent_input_notification", { chatId: "chat-7" }));
    )");
    // The page holds the capability (localhost) but its host is not in the trusted list.
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/chat"), .env = { { "VANTORIX_ALLOWED_HOSTS", "vantorix.com" } } });

    auto shown = web.wait_report("shown");
    ASSERT_TRUE(shown) << desktop.log_text();
    EXPECT_EQ((*web.wait_report("permission"))["error"], "Notifications are unavailable for this page");
    EXPECT_EQ((*shown)["error"], "Invalid notification request");
    EXPECT_TRUE(server.notify_calls().empty());
}

TEST_F(NotificationsTest, AClickAfterThePageLeftTheTrustedOriginsOnlyRaisesTheWindow)
{
    FakeNotificationServer server(home.path());
    ASSERT_TRUE(server.ready()) << server.output();
    // The second page is on an origin outside the trusted list; it tells when it is shown again.
    web.page("/elsewhere", R"(
        await report("elsewhere", document.visibilityState);
        document.addEventListener("visibilitychange", () => report("elsewhere-" + document.visibilityState, true));
    )");
    web.page("/chat", HIDE_WINDOW + R"(
        await attempt("shown", () => window.__VANTORIX__.invoke("show_agent_input_notification", { chatId: "chat-7" }));
        location.href = )"
            + ordered_json(web.loopback_ip_url("/elsewhere")).dump() + ";");
    Desktop desktop(home.path(), trusted_launch("/chat"));

    ASSERT_TRUE(web.wait_report("shown")) << desktop.log_text();
    ASSERT_EQ(server.wait_notify_calls(1).size(), 1u);
    ASSERT_EQ(web.wait_report("elsewhere"), ordered_json("hidden")) << desktop.log_text();
    ASSERT_TRUE(server.click(1)) << server.output();
    EXPECT_TRUE(web.wait_report("elsewhere-visible")) << desktop.log_text();
}

TEST_F(NotificationsTest, AChatIdAlteredOnTheWayBackDoesNothing)
{
    FakeNotificationServer server(home.path());
    ASSERT_TRUE(server.ready()) << server.output();
    web.page("/chat", LISTEN_FOR_OPEN + HIDE_WINDOW + R"(
        await attempt("shown", () => window.__VANTORIX__.invoke("show_agent_input_notification", { chatId: "chat-7" }));
    )");
    Desktop desktop(home.path(), trusted_launch("/chat"));
    ASSERT_TRUE(web.wait_report("shown")) << desktop.log_text();
    ASSERT_EQ(server.wait_notify_calls(1).size(), 1u);

    // A click can come back through the application's own action, as the desktop's notification
    // services deliver it, from anyone on the session bus: the extra data it carries is checked.
    auto activate = [&](const std::string& target) {
        return run({ "gdbus", "call", "--session", "--dest", "com.vantorix.desktop", "--object-path", "/com/vantorix/desktop", "--method",
                       "org.freedesktop.Application.ActivateAction", "notification-default", "[<" + target + ">]", "{}" },
            home.path() / "activate.out");
    };
    EXPECT_TRUE(activate(R"('{"agentInputChatId":"../../etc"}')")) << read_text(home.path() / "activate.out");
    EXPECT_TRUE(activate(R"('{"agentInputChatId":"chat\\n7"}')")) << read_text(home.path() / "activate.out");
    EXPECT_TRUE(activate(R"('not json')")) << read_text(home.path() / "activate.out");
    // Then the real click: the first event the page sees is the intact chat id.
    ASSERT_TRUE(server.click(1)) << server.output();
    auto opened = web.wait_report("opened-1");
    ASSERT_TRUE(opened) << desktop.log_text();
    EXPECT_EQ((*opened)["payload"], "chat-7");
}

TEST_F(NotificationsTest, WithoutANotificationServiceNotificationsAreUnavailable)
{
    web.page("/chat", HIDE_WINDOW + R"(
        await attempt("permission", () => window.__VANTORIX__.invoke("agent_notification_permission", { request: true }));
        await attempt("shown", () => window.__VANTORIX__.invoke("show_agent_input_notification", { chatId: "chat-7" }));
    )");
    Desktop desktop(home.path(), trusted_launch("/chat"));

    auto shown = web.wait_report("shown");
    ASSERT_TRUE(shown) << desktop.log_text();
    EXPECT_EQ((*web.wait_report("permission"))["value"], "unavailable");
    EXPECT_EQ(*shown, ordered_json::parse(R"({"ok":true,"value":false})"));
    EXPECT_TRUE(desktop.wait_log(
        "warning vantorix_desktop_lib::notifications::plugin] Agent input notifications unavailable: no notification service on the session bus"))
        << desktop.log_text();
    // Start-up goes on without them.
    EXPECT_TRUE(desktop.wait_log("Vantorix Desktop initialized"));
}

} // namespace
} // namespace vantorix::e2e
