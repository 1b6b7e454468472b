// The desktop program end to end: the real executable, a real window under Xvfb, a private
// session bus, and pages served by the test on loopback.

#include <csignal>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace vantorix::e2e {
namespace {

// Page script shared by several tests below: it reports the result of get_desktop_os_info under
// the name "os" as an attempt record, which holds ok plus either value or error.
const std::string OS_INFO_PAGE = R"(await attempt("os", () => window.__VANTORIX__.invoke("get_desktop_os_info"));)";

// Each test gets a fresh temporary home and its own web server. Every Desktop is launched with
// home.path(), so the program's data and desktop registration land in the temp directory. Tests
// that relaunch keep the same home, so state carries across their launches.
class DesktopTest : public ::testing::Test {
protected:
    TempDir home;
    WebApp web;

    // Folder the program uses inside the temp home. Tests read or seed keep-awake.json,
    // native-lifecycle.json, environment-id and pending-desktop-update.json here.
    std::filesystem::path data_dir() const { return home.path() / ".local/share/com.vantorix.desktop"; }
};

TEST_F(DesktopTest, AnswersOsInfoToALocalhostPageWithKeysInOrder)
{
    web.page("/os", OS_INFO_PAGE);
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/os") });

    // An empty result means the page never reported, so the program's log is printed to show why.
    auto report = web.wait_report("os");
    ASSERT_TRUE(report) << desktop.log_text();
    ASSERT_TRUE((*report)["ok"].get<bool>()) << report->dump();
    const auto& info = (*report)["value"];
    // The expected order below is not alphabetical, so this check relies on items() yielding keys
    // in the order they arrived. That pins the order in which the program serializes them.
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "platform", "arch", "release", "hostname", "lifecycle" }));
    EXPECT_EQ(info["platform"], "linux");
    EXPECT_EQ(info["arch"], "x64");
    std::vector<std::string> lifecycle_keys;
    for (const auto& [key, value] : info["lifecycle"].items())
        lifecycle_keys.push_back(key);
    EXPECT_EQ(lifecycle_keys,
        (std::vector<std::string> { "launchId", "previousExit", "previousWebProcessTermination", "pageGeneration", "webProcessTermination" }));
    // The home is new, so there is no record of an earlier run and previousExit is "none".
    EXPECT_EQ(info["lifecycle"]["previousExit"], "none");
    // Only a lower bound is checked; the page asking has itself been loaded, so at least one
    // generation exists.
    EXPECT_GE(info["lifecycle"]["pageGeneration"].get<int>(), 1);
    EXPECT_TRUE(desktop.wait_log("Vantorix Desktop initialized"));
}

TEST_F(DesktopTest, OpensTheMainWindowWithItsSizeTitleAndUserAgent)
{
    web.page("/window", R"(
        await report("agent", navigator.userAgent);
        await attempt("size", () => window.__VANTORIX__.invoke("plugin:window|outer_size"));
        await attempt("title", () => window.__VANTORIX__.invoke("plugin:window|title"));
        await attempt("windows", () => window.__VANTORIX__.invoke("plugin:window|get_all_windows"));
        await attempt("name", () => window.__VANTORIX__.invoke("plugin:app|name"));
        await attempt("version", () => window.__VANTORIX__.invoke("plugin:app|version"));
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/window") });

    // The agent is sent with report, not attempt, so it compares as a bare string; the other names
    // hold attempt records and are read through "value".
    auto agent = web.wait_report("agent");
    ASSERT_TRUE(agent) << desktop.log_text();
    EXPECT_EQ(*agent,
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.6 Safari/605.1.15 Vantorix-Desktop/1.0");
    EXPECT_EQ((*web.wait_report("size"))["value"], ordered_json::parse(R"({"height":800,"width":1280})"));
    EXPECT_EQ((*web.wait_report("title"))["value"], "Vantorix");
    // Only one window exists, labelled main.
    EXPECT_EQ((*web.wait_report("windows"))["value"], ordered_json::parse(R"(["main"])"));
    EXPECT_EQ((*web.wait_report("name"))["value"], "Vantorix");
    EXPECT_EQ((*web.wait_report("version"))["value"], "1.0.4");
}

TEST_F(DesktopTest, KeepAwakeAnswersTrustedPagesAndKeepsTheSetting)
{
    web.page("/awake", R"(
        await attempt("initial", () => window.__VANTORIX__.invoke("get_keep_awake_enabled"));
        await attempt("off", () => window.__VANTORIX__.invoke("set_keep_awake_enabled", { enabled: false }));
        await attempt("after", () => window.__VANTORIX__.invoke("get_keep_awake_enabled"));
        await attempt("mistyped", () => window.__VANTORIX__.invoke("set_keep_awake_enabled", { enabled: "no" }));
    )");
    // Listing localhost in VANTORIX_ALLOWED_HOSTS is what makes this page trusted for keep-awake;
    // the next test shows the same page refused when only another host is listed.
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/awake"), .env = { { "VANTORIX_ALLOWED_HOSTS", "localhost" } } });

    auto initial = web.wait_report("initial");
    ASSERT_TRUE(initial) << desktop.log_text();
    // With a fresh home, keep-awake starts enabled.
    EXPECT_EQ((*initial)["value"], true);
    // The setter answers with the stored value, so false confirms the change, and "after" reads it
    // back.
    EXPECT_EQ((*web.wait_report("off"))["value"], false);
    EXPECT_EQ((*web.wait_report("after"))["value"], false);
    // A string where a boolean is expected is rejected before the command runs; the message names
    // the argument, the command and both types.
    EXPECT_EQ((*web.wait_report("mistyped"))["error"],
        "invalid args `enabled` for command `set_keep_awake_enabled`: invalid type: a string, expected a boolean");
    // The setting is kept on disk in the data folder, not only in memory.
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "keep-awake.json"));
}

TEST_F(DesktopTest, KeepAwakeIsUnavailableToAPageThatIsNotTrusted)
{
    web.page("/awake", R"(
        await attempt("get", () => window.__VANTORIX__.invoke("get_keep_awake_enabled"));
        await attempt("os", () => window.__VANTORIX__.invoke("get_command_stdin_support"));
    )");
    // The page holds the capability (localhost) but its host is not in the trusted list.
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/awake"), .env = { { "VANTORIX_ALLOWED_HOSTS", "vantorix.com" } } });

    auto get = web.wait_report("get");
    ASSERT_TRUE(get) << desktop.log_text();
    // This is the command's own error, not an ACL refusal, because the capability still admits the
    // localhost origin.
    EXPECT_EQ((*get)["error"], "Keep awake is unavailable for this page");
    // Named "os" but calling get_command_stdin_support: other commands keep answering the
    // untrusted page, so only keep-awake is gated by the host list.
    EXPECT_EQ((*web.wait_report("os"))["value"], true);
}

TEST_F(DesktopTest, RefusesThePagesOfAnOriginOutsideTheCapability)
{
    web.page("/os", OS_INFO_PAGE);
    // Same server reached through the loopback IP instead of localhost, so the page has a
    // different origin and the capability does not grant it the command.
    Desktop desktop(home.path(), { .dev_url = web.loopback_ip_url("/os") });

    auto report = web.wait_report("os");
    ASSERT_TRUE(report) << desktop.log_text();
    EXPECT_FALSE((*report)["ok"].get<bool>());
    // The refusal returns as an ordinary rejected invoke carrying this message.
    EXPECT_EQ((*report)["error"], "Command get_desktop_os_info not allowed by ACL");
}

TEST_F(DesktopTest, CrossOriginFrameCannotInvokeAnything)
{
    // Child page, loaded in an iframe from the loopback-IP origin, reports whether the bridge
    // object was injected. It then tries a raw POST to the ipc endpoint with an invoke header,
    // reporting the HTTP status, or "network-error" if the fetch throws.
    web.page("/child", R"(
        await report("child-bridge", typeof window.__VANTORIX__);
        let status = "network-error";
        try {
            const response = await fetch("ipc://localhost/prepare_desktop_auth_state",
                { method: "POST", headers: { "Content-Type": "application/json", "Vantorix-Invoke": "7" }, body: "{}" });
            status = response.status;
        } catch (error) {}
        await report("child-fetch", status);
    )");
    // Host page on localhost waits for the frame's load event before its own call, so that call
    // comes after the child was loaded. This shows the child's refusal leaves the host bridge
    // working.
    web.page("/host", R"(
        await new Promise((resolve) => { document.getElementById("frame").onload = resolve; });
        await attempt("host", () => window.__VANTORIX__.invoke("get_command_stdin_support"));
    )",
        "<iframe id=\"frame\" src=\"" + web.loopback_ip_url("/child") + "\"></iframe>");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/host") });

    auto bridge = web.wait_report("child-bridge");
    ASSERT_TRUE(bridge) << desktop.log_text();
    // typeof gives the string "undefined" when no bridge was injected into the cross-origin frame.
    EXPECT_EQ(*bridge, "undefined");
    auto fetched = web.wait_report("child-fetch");
    ASSERT_TRUE(fetched);
    // Either a non-200 status or the "network-error" string passes, since both differ from 200.
    EXPECT_NE(*fetched, 200);
    // The refusal is also logged on the native side.
    EXPECT_TRUE(desktop.wait_log("Desktop bridge refused a request from another origin"));
    auto host = web.wait_report("host");
    ASSERT_TRUE(host);
    EXPECT_EQ((*host)["value"], true);
}

TEST_F(DesktopTest, ReloadAdvancesThePageGeneration)
{
    // sessionStorage survives location.reload() in the same window. The first run stores its
    // generation and reloads; the second run finds the key and reports instead.
    web.page("/reload", R"(
        const info = await window.__VANTORIX__.invoke("get_desktop_os_info");
        const generation = info.lifecycle.pageGeneration;
        if (!sessionStorage.getItem("first")) {
            sessionStorage.setItem("first", String(generation));
            await report("first", generation);
            location.reload();
        } else {
            await report("second", generation);
        }
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/reload") });

    auto first = web.wait_report("first");
    auto second = web.wait_report("second");
    ASSERT_TRUE(first && second) << desktop.log_text();
    // One reload advances the generation by exactly one, e.g. first 1, second 2.
    EXPECT_EQ(second->get<int>(), first->get<int>() + 1);
    // The log names the new generation and reports that no streamed commands from the previous
    // page were stopped.
    EXPECT_TRUE(desktop.wait_log("Desktop page generation " + std::to_string(second->get<int>())
        + " after main page load; stopping 0 streamed command(s) from the previous page"));
}

TEST_F(DesktopTest, RejectsMalformedInvocationsWithClearMessages)
{
    // raw() calls fetch directly rather than the invoke helper, so the body can be text that is
    // not JSON.
    web.page("/bad", R"(
        const raw = async (method, body) => {
            const response = await fetch("ipc://localhost/get_desktop_os_info",
                { method, headers: { "Vantorix-Invoke": "900" }, body });
            return { status: response.status, text: await response.text() };
        };
        await attempt("not-json", () => raw("POST", "{not json"));
        await attempt("not-object", () => window.__VANTORIX__.invoke("get_desktop_os_info", [1, 2]));
        await attempt("missing-key", () => window.__VANTORIX__.invoke("plugin:opener|open_url", {}));
        await attempt("wrong-type", () => window.__VANTORIX__.invoke("plugin:path|normalize", { path: 5 }));
        await attempt("unknown", () => window.__VANTORIX__.invoke("no_such_command"));
        await attempt("scheme", () => window.__VANTORIX__.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }));
        await attempt("still-works", () => window.__VANTORIX__.invoke("get_command_stdin_support"));
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/bad") });

    auto not_json = web.wait_report("not-json");
    ASSERT_TRUE(not_json) << desktop.log_text();
    // Bad JSON gets HTTP 400, and the body is the error message encoded as a JSON string, hence
    // the surrounding quotes.
    EXPECT_EQ((*not_json)["value"]["status"], 400);
    EXPECT_EQ((*not_json)["value"]["text"], "\"Invalid invocation of get_desktop_os_info: the arguments are not JSON\"");
    // An array is valid JSON but not an object, so it fails with a different message than bad
    // JSON.
    EXPECT_EQ((*web.wait_report("not-object"))["error"], "Invalid invocation of get_desktop_os_info: the arguments must be a JSON object");
    EXPECT_EQ((*web.wait_report("missing-key"))["error"], "command plugin:opener|open_url missing required key url");
    EXPECT_EQ((*web.wait_report("wrong-type"))["error"],
        "invalid args `path` for command `plugin:path|normalize`: invalid type: integer `5`, expected a string");
    EXPECT_EQ((*web.wait_report("unknown"))["error"], "Command no_such_command not found");
    // The opener refuses a file: URL even though url is present and is a string.
    EXPECT_EQ((*web.wait_report("scheme"))["error"], "Not allowed to open url file:///etc/passwd");
    // After the refused calls above, the bridge still answers normally.
    EXPECT_EQ((*web.wait_report("still-works"))["value"], true);
}

TEST_F(DesktopTest, EventsReachListenersBeforeTheAnswerThatFollowsThem)
{
    // The listener is registered before the first emit and removed before the second, so only the
    // payload with n 1 should be seen.
    web.page("/events", R"(
        const seen = [];
        const unlisten = await window.__VANTORIX__.listen("ping", (event) => seen.push(event.payload));
        await window.__VANTORIX__.invoke("plugin:event|emit", { event: "ping", payload: { n: 1 } });
        const afterFirst = seen.length;
        await unlisten();
        await window.__VANTORIX__.invoke("plugin:event|emit", { event: "ping", payload: { n: 2 } });
        await report("events", { afterFirst, seen });
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/events") });

    auto events = web.wait_report("events");
    ASSERT_TRUE(events) << desktop.log_text();
    // afterFirst is read right after the first emit resolves, so 1 means the event reached the
    // listener before the emit's answer did.
    EXPECT_EQ((*events)["afterFirst"], 1);
    // The second emit comes after unlisten, so its payload must not appear.
    EXPECT_EQ((*events)["seen"], ordered_json::parse(R"([{"n":1}])"));
}

TEST_F(DesktopTest, SecondLaunchWithASignInLinkNavigatesTheFirstInstanceToTheCallback)
{
    // prepare_desktop_auth_state issues a state that the first instance remembers; a sign-in link
    // must carry it back.
    web.page("/signin", R"(await attempt("state", () => window.__VANTORIX__.invoke("prepare_desktop_auth_state"));)");
    LaunchOptions options { .dev_url = web.localhost_url("/signin"), .env = { { "VANTORIX_ALLOWED_HOSTS", "vantorix.com, localhost" } } };
    Desktop first(home.path(), options);
    auto state = web.wait_report("state");
    ASSERT_TRUE(state) << first.log_text();
    std::string state_text = (*state)["value"].get<std::string>();
    // The issued state is 64 characters long.
    ASSERT_EQ(state_text.size(), 64u);

    std::string token(64, 'a');
    // origin points the callback at the test server; the expected callback target below keeps only
    // token and desktop_state.
    std::string link = "vantorix://auth?token=" + token + "&desktop_state=" + state_text + "&origin=" + web.localhost_url("");
    LaunchOptions second_options = options;
    second_options.args = { link };
    // Same home and options plus the link: this launch reaches the running first instance, hands
    // over its arguments and exits with 0.
    Desktop second(home.path(), second_options);
    EXPECT_EQ(second.wait_exit(), 0);

    // The first instance navigates its window to /desktop-callback on the test server, and this
    // waits for that request.
    ASSERT_TRUE(web.wait_request("/desktop-callback")) << first.log_text();
    auto targets = web.requests_for("/desktop-callback");
    // Exactly one navigation happens, and origin is not in its query.
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0], "/desktop-callback?token=" + token + "&desktop_state=" + state_text);
    EXPECT_TRUE(first.wait_log("Single instance callback with 2 argument(s)"));
    EXPECT_TRUE(first.wait_log("Processing deep link from CLI arg: vantorix://auth"));
    EXPECT_TRUE(first.wait_log("Navigating to desktop callback"));
    // Neither the token nor the state may appear anywhere in the first instance's log.
    EXPECT_EQ(first.log_text().find(token), std::string::npos);
    EXPECT_EQ(first.log_text().find(state_text), std::string::npos);

    // The state is used up: the same link again is refused.
    Desktop third(home.path(), second_options);
    // The third launch also exits 0; the refusal shows only in the first instance's log.
    EXPECT_EQ(third.wait_exit(), 0);
    EXPECT_TRUE(first.wait_log("Auth deep link missing valid desktop auth state"));
}

TEST_F(DesktopTest, FirstLaunchWithADeepLinkDeliversItThroughTheDeepLinkService)
{
    // get_current returns the deep links this process was started with.
    web.page("/current", R"(await attempt("current", () => window.__VANTORIX__.invoke("plugin:deep-link|get_current"));)");
    std::string token(64, 'b');
    // The state is an arbitrary 64-character value this process never issued.
    std::string link = "vantorix://auth?token=" + token + "&desktop_state=" + std::string(64, 'c');
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/current"), .args = { link } });

    auto current = web.wait_report("current");
    ASSERT_TRUE(current) << desktop.log_text();
    // The link comes back unchanged as a one-element array.
    EXPECT_EQ((*current)["value"], ordered_json::array({ link }));
    EXPECT_TRUE(desktop.wait_log("Deep link callback received with 1 URL(s)"));
    EXPECT_TRUE(desktop.wait_log("Processing deep link: vantorix://auth"));
    // The state was never issued by this process, so the link is refused.
    EXPECT_TRUE(desktop.wait_log("Auth deep link missing valid desktop auth state"));
    // The token stays out of the log even though the link is refused.
    EXPECT_EQ(desktop.log_text().find(token), std::string::npos);
}

TEST_F(DesktopTest, QuittingRecordsACleanExitAndAKillLeavesAnUncleanOne)
{
    // The three launches share one home, so each sees the lifecycle record left by the one before,
    // while each gets its own WebApp and page.
    web.page("/os", OS_INFO_PAGE);
    {
        Desktop desktop(home.path(), { .dev_url = web.localhost_url("/os") });
        ASSERT_TRUE(web.wait_report("os")) << desktop.log_text();
        // SIGTERM is handled as a quit: the process exits 0 and records cleanExit true in
        // native-lifecycle.json.
        desktop.signal(SIGTERM);
        EXPECT_EQ(desktop.wait_exit(), 0) << desktop.log_text();
    }
    // Read after the process has exited, so the file holds its final state.
    auto receipt = ordered_json::parse(read_text(data_dir() / "native-lifecycle.json"));
    EXPECT_EQ(receipt["cleanExit"], true);

    WebApp second_web;
    second_web.page("/os", OS_INFO_PAGE);
    {
        Desktop desktop(home.path(), { .dev_url = second_web.localhost_url("/os") });
        auto report = second_web.wait_report("os");
        ASSERT_TRUE(report) << desktop.log_text();
        EXPECT_EQ((*report)["value"]["lifecycle"]["previousExit"], "clean");
        // The previous run recorded no web process termination.
        EXPECT_EQ((*report)["value"]["lifecycle"]["previousWebProcessTermination"], "none");
        desktop.signal(SIGKILL);
        // SIGKILL cannot be handled. wait_exit reports death by signal as 128 plus the signal
        // number, so 137 for SIGKILL on Linux.
        EXPECT_EQ(desktop.wait_exit(), 128 + SIGKILL);
    }

    WebApp third_web;
    third_web.page("/os", OS_INFO_PAGE);
    Desktop desktop(home.path(), { .dev_url = third_web.localhost_url("/os") });
    auto report = third_web.wait_report("os");
    ASSERT_TRUE(report) << desktop.log_text();
    // The killed run never marked its exit clean, so the next launch reports "unclean".
    EXPECT_EQ((*report)["value"]["lifecycle"]["previousExit"], "unclean");
}

TEST_F(DesktopTest, GivesTheSameEnvironmentIdAcrossLaunches)
{
    web.page("/id", R"(await attempt("id", () => window.__VANTORIX__.invoke("get_environment_id"));)");
    std::string first_id;
    {
        // The first launch lives in its own scope, so the process is gone before the file is read
        // and before the second launch.
        Desktop desktop(home.path(), { .dev_url = web.localhost_url("/id") });
        auto report = web.wait_report("id");
        ASSERT_TRUE(report) << desktop.log_text();
        first_id = (*report)["value"].get<std::string>();
    }
    // The id is stored as a single line ending in a newline.
    EXPECT_EQ(read_text(data_dir() / "environment-id"), first_id + "\n");

    WebApp second_web;
    second_web.page("/id", R"(await attempt("id", () => window.__VANTORIX__.invoke("get_environment_id"));)");
    Desktop desktop(home.path(), { .dev_url = second_web.localhost_url("/id") });
    auto report = second_web.wait_report("id");
    ASSERT_TRUE(report) << desktop.log_text();
    // The second launch reads back the stored id instead of making a new one.
    EXPECT_EQ((*report)["value"], first_id);
}

TEST_F(DesktopTest, AnUpdateThatTookEffectIsVerifiedAndItsReceiptRemoved)
{
    // Seeds a receipt before launch, as if an update to 1.0.4 had been installed. That target
    // matches the version that plugin:app|version reports, so the update counts as having taken
    // effect.
    std::filesystem::create_directories(data_dir());
    {
        // The stream closes at the end of the block, so the file is complete on disk before the
        // program starts.
        std::ofstream receipt(data_dir() / "pending-desktop-update.json");
        receipt << R"({"from":"1.0.3","target":"1.0.4"})";
    }
    web.page("/os", OS_INFO_PAGE);
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/os") });
    EXPECT_TRUE(desktop.wait_log("Desktop update verified after restart: 1.0.4")) << desktop.log_text();
    // After verification the receipt is deleted.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "pending-desktop-update.json"));
}

TEST_F(DesktopTest, RegistersTheDeepLinkSchemeWithTheDesktop)
{
    web.page("/os", OS_INFO_PAGE);
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/os") });
    ASSERT_TRUE(desktop.wait_log("Deep links registered successfully")) << desktop.log_text();
    // Registration writes a desktop entry declaring the vantorix scheme handler and a default
    // association in mimeapps.list, both under the temp home.
    auto entry = read_text(home.path() / ".local/share/applications/com.vantorix.desktop.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/vantorix;"), std::string::npos);
    EXPECT_NE(read_text(home.path() / ".config/mimeapps.list").find("x-scheme-handler/vantorix=com.vantorix.desktop.desktop"),
        std::string::npos);
}

} // namespace
} // namespace vantorix::e2e

namespace vantorix::e2e {
namespace {

TEST_F(DesktopTest, AWebProcessCrashIsRecordedAndReportedAfterACleanQuit)
{
    web.page("/os", OS_INFO_PAGE);
    {
        Desktop desktop(home.path(), { .dev_url = web.localhost_url("/os") });
        ASSERT_TRUE(web.wait_report("os")) << desktop.log_text();
        // web_process_of finds the web content process belonging to the desktop process. Killing
        // it makes a crash while the main process keeps running.
        auto web_process = web_process_of(desktop.pid());
        ASSERT_TRUE(web_process);
        ::kill(*web_process, SIGKILL);
        EXPECT_TRUE(desktop.wait_log("Desktop web process terminated: Crashed")) << desktop.log_text();
        // The page is loaded again in a new generation, with the web process termination given as
        // the reason.
        EXPECT_TRUE(desktop.wait_log("after web process termination; stopping 0 streamed command(s) from the previous page"));
        // The crash is written to the lifecycle file while the program is still running, with
        // cleanExit still false.
        EXPECT_NE(read_text(data_dir() / "native-lifecycle.json").find("\"cleanExit\":false,\"webProcessTermination\":\"crashed\""),
            std::string::npos);
        // A normal quit follows the crash.
        desktop.signal(SIGTERM);
        EXPECT_EQ(desktop.wait_exit(), 0);
    }

    WebApp second_web;
    second_web.page("/os", OS_INFO_PAGE);
    Desktop desktop(home.path(), { .dev_url = second_web.localhost_url("/os") });
    auto report = second_web.wait_report("os");
    ASSERT_TRUE(report) << desktop.log_text();
    EXPECT_EQ((*report)["value"]["lifecycle"]["previousExit"], "clean");
    // The next launch sees both the clean quit and the earlier crash, so a crash record survives a
    // clean exit.
    EXPECT_EQ((*report)["value"]["lifecycle"]["previousWebProcessTermination"], "crashed");
}

} // namespace
} // namespace vantorix::e2e
