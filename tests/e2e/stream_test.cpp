// Streamed commands from a page in the real window, authorized by the test's web app.

#include <cerrno>
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"

namespace vantorix::e2e {
namespace {

// Runs one authorized command from the page; reports its events ("events") and its answer ("result").
std::string run_command_script(const std::string& message_json, const std::string& extra = "")
{
    // message_json is pasted into the script as JavaScript source, not quoted, so it must be a
    // valid expression; extra runs after the channel is set up and before the invoke. An undefined
    // answer becomes the string "undefined", so it stays distinct from null once reported as JSON.
    // The report holds both the outcome and every event in arrival order.
    return R"(
        const events = [];
        const channel = new window.__VANTORIX__.Channel();
        let reportedStart = false;
        channel.onmessage = (event) => {
            events.push(event);
            if (!reportedStart && event.type === "stdout") { reportedStart = true; report("first-output", event.data); }
        };
        )"
        + extra + R"(
        let result;
        try {
            const value = await window.__VANTORIX__.invoke("execute_authorized_stream_command", {
                authorizationId: "ab".repeat(32), message: )"
        + message_json + R"(, onEvent: channel });
            result = { ok: true, value: value === undefined ? "undefined" : value };
        } catch (error) {
            result = { ok: false, error };
        }
        await report("result", { result, events });
    )";
}

// These launches pass no extra environment, only the localhost dev URL of each page.
class StreamTest : public ::testing::Test {
protected:
    TempDir home;
    WebApp web;
};

TEST_F(StreamTest, AnAuthorizedEchoStreamsItsOutputThenExitsAndResolvesNull)
{
    web.page("/echo", run_command_script(R"({ type: "command", commandId: "c-1", command: "echo hi" })"));
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/echo") });

    auto report = web.wait_report("result");
    ASSERT_TRUE(report) << desktop.log_text();
    // The invoke resolves to null only after the channel has seen the stdout chunk and then the
    // exit event with code 0.
    EXPECT_EQ((*report)["result"], ordered_json::parse(R"({"ok":true,"value":null})")) << report->dump();
    EXPECT_EQ((*report)["events"], ordered_json::parse(R"([{"type":"stdout","data":"hi\n"},{"type":"exit","exitCode":0}])"));
    // The web app must have been asked to redeem the authorization exactly once, with the id the
    // page sent ("ab" repeated 32 times, 64 characters) and a digest of 64 characters.
    auto redemptions = web.redemptions();
    ASSERT_EQ(redemptions.size(), 1u);
    std::string id;
    for (int i = 0; i < 32; ++i)
        id += "ab";
    EXPECT_EQ(redemptions[0]["id"], id);
    EXPECT_EQ(redemptions[0]["digest"].get<std::string>().size(), 64u);
}

TEST_F(StreamTest, RefusesMalformedRequestsBeforeAnythingRuns)
{
    // Each request is refused in turn, and none of the commands may run.
    web.page("/bad", R"(
        await attempt("no-channel", () => window.__VANTORIX__.invoke("execute_authorized_stream_command",
            { authorizationId: "ab".repeat(32), message: { type: "command", commandId: "x", command: "echo no" } }));
        await attempt("bad-channel", () => window.__VANTORIX__.invoke("execute_authorized_stream_command",
            { authorizationId: "ab".repeat(32), message: {}, onEvent: 5 }));
        const channel = new window.__VANTORIX__.Channel();
        await attempt("wrong-type", () => window.__VANTORIX__.invoke("execute_authorized_stream_command",
            { authorizationId: "ab".repeat(32), message: { type: "file", commandId: "x", command: "echo no" }, onEvent: channel }));
        await attempt("not-a-command", () => window.__VANTORIX__.invoke("execute_authorized_stream_command",
            { authorizationId: "ab".repeat(32), message: { type: "command", commandId: "x" }, onEvent: channel }));
        await attempt("cancel-unknown", () => window.__VANTORIX__.invoke("cancel_stream_command", { commandId: "never" }));
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/bad") });

    auto no_channel = web.wait_report("no-channel");
    ASSERT_TRUE(no_channel) << desktop.log_text();
    // The first two errors come from argument checking: one request has no onEvent at all, and the
    // other has a number where a channel string is expected.
    EXPECT_EQ((*no_channel)["error"], "command execute_authorized_stream_command missing required key onEvent");
    EXPECT_EQ((*web.wait_report("bad-channel"))["error"],
        "invalid args `onEvent` for command `execute_authorized_stream_command`: invalid type: integer `5`, expected a string");
    // A message of type file is refused for its type, and a command message without its command
    // text is refused as invalid.
    EXPECT_EQ((*web.wait_report("wrong-type"))["error"], "Desktop operation type is not allowed here");
    EXPECT_EQ((*web.wait_report("not-a-command"))["error"], "Invalid authorized command");
    // Cancelling a command id that never ran resolves to true.
    EXPECT_EQ((*web.wait_report("cancel-unknown"))["value"], true);
}

TEST_F(StreamTest, AReloadStopsARunningCommandAndLeavesNoProcessBehind)
{
    // On the first load the page starts a shell that prints its own pid and waits on a 30-second
    // background sleep. The page reports that pid at the first stdout and reloads at once. The
    // invoke is not awaited, so the page can reload while the command still runs.
    web.page("/reload", R"(
        if (sessionStorage.getItem("started")) {
            await report("reloaded", true);
            return;
        }
        sessionStorage.setItem("started", "1");
        const channel = new window.__VANTORIX__.Channel();
        channel.onmessage = async (event) => {
            if (event.type === "stdout") {
                await report("pid", event.data.trim());
                location.reload();
            }
        };
        window.__VANTORIX__.invoke("execute_authorized_stream_command", { authorizationId: "cd".repeat(32),
            message: { type: "command", commandId: "sleeper", command: "echo $$; sleep 30 & wait" }, onEvent: channel });
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/reload") });

    auto pid_report = web.wait_report("pid");
    ASSERT_TRUE(pid_report) << desktop.log_text();
    // The shell's pid is used as a process group id, so the test expects the shell to lead its own
    // group.
    pid_t group = std::stoi(pid_report->get<std::string>());
    ASSERT_TRUE(web.wait_report("reloaded"));
    EXPECT_TRUE(desktop.wait_log("stopping 1 streamed command(s) from the previous page")) << desktop.log_text();
    // The whole process group (the shell and its background sleep) is gone soon after.
    bool gone = false;
    // kill with a negative pid and signal 0 only probes the group, and ESRCH means no process in
    // it is left; this is checked up to 100 times 50 ms apart.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(-group, 0) != 0 && errno == ESRCH;
        if (!gone)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone);
}

TEST_F(StreamTest, QuittingStopsRunningCommandsAndStillRecordsACleanExit)
{
    // The shell ignores SIGTERM, so a plain TERM sent to it would not end it.
    web.page("/quit", R"(
        const channel = new window.__VANTORIX__.Channel();
        channel.onmessage = (event) => { if (event.type === "stdout") report("pid", event.data.trim()); };
        window.__VANTORIX__.invoke("execute_authorized_stream_command", { authorizationId: "ef".repeat(32),
            message: { type: "command", commandId: "stubborn", command: "trap '' TERM; echo $$; sleep 30 & wait" }, onEvent: channel });
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/quit") });
    auto pid_report = web.wait_report("pid");
    ASSERT_TRUE(pid_report) << desktop.log_text();
    pid_t group = std::stoi(pid_report->get<std::string>());

    // Exit with status 0 must come within six seconds of the SIGTERM, and the whole group must
    // already be gone right after, with no further polling.
    auto asked = std::chrono::steady_clock::now();
    desktop.signal(SIGTERM);
    EXPECT_EQ(desktop.wait_exit(10s), 0) << desktop.log_text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 6s);
    EXPECT_TRUE(::kill(-group, 0) != 0 && errno == ESRCH);
    // The lifecycle receipt under the home directory must record the exit as clean, even though a
    // running command had to be stopped.
    std::ifstream receipt(home.path() / ".local/share/com.vantorix.desktop/native-lifecycle.json");
    std::string text((std::istreambuf_iterator<char>(receipt)), {});
    EXPECT_NE(text.find("\"cleanExit\":true"), std::string::npos) << text;
    // That log line would mean shutdown went ahead without knowing that the streamed command had
    // stopped.
    EXPECT_EQ(desktop.log_text().find("Desktop could not confirm streamed commands stopped before exit"), std::string::npos);
}

} // namespace
} // namespace vantorix::e2e
