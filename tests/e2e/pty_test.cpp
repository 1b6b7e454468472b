// Terminal sessions from a page in the real window, authorized by the test's web app.

#include <cerrno>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "harness.h"

namespace vantorix::e2e {
namespace {

// Page helpers: one onData channel, its messages, and waits on them.
const char* TERMINAL_PAGE_PRELUDE = R"(
    const messages = [];
    let waiters = [];
    const channel = new window.__VANTORIX__.Channel();
    channel.onmessage = (message) => { messages.push(message); for (const check of waiters) check(); };
    const isExit = (message) => message.startsWith('{"exitCode":');
    const text = () => messages.filter((message) => !isExit(message)).join("");
    const until = (predicate) => new Promise((resolve) => {
        const check = () => { if (predicate()) resolve(); };
        waiters.push(check);
        check();
    });
    const invoke = (command, message, extra = {}) =>
        window.__VANTORIX__.invoke(command, { authorizationId: "ab".repeat(32), message, ...extra });
)";

// True once /proc holds no entry for pid, checked up to 100 times 50 ms apart, so about five
// seconds at most; a killed process that has not been reaped yet keeps its /proc entry as a
// zombie, so this also waits for the reap.
bool process_gone(pid_t pid)
{
    for (int i = 0; i < 100; ++i) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid)))
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// Each test gets a fresh home directory and its own web app serving the page scripts, and the
// window loads the page from a localhost dev URL.
class PtyTest : public ::testing::Test {
protected:
    LaunchOptions launch(const std::string& path)
    {
        // The page scripts rely on POSIX sh syntax (trap, $$, $!), and the launched program gets
        // SHELL=/bin/sh in its environment.
        return { .dev_url = web.localhost_url(path), .env = { { "SHELL", "/bin/sh" } } };
    }
    TempDir home;
    WebApp web;
};

TEST_F(PtyTest, APageTypesIntoATerminalResizesItKillsItAndGetsTheExitMessageLast)
{
    // One session, term-1, is driven through its whole life: the first stty size must show the
    // starting 24 rows and 80 columns, and after the resize it must show 30 and 100. Each refused
    // request is tried while term-1 is still alive. After the kill, the page waits a further 300
    // ms, so any message that arrives after the exit message would still be counted.
    web.page("/terminal", std::string(TERMINAL_PAGE_PRELUDE) + R"(
        const created = await invoke("execute_authorized_pty_create", { type: "pty_create", sessionId: "term-1", command: "" },
            { onData: channel });
        await report("created", JSON.stringify(created));
        await invoke("execute_authorized_pty_input", { type: "pty_input", sessionId: "term-1", data: "stty size\n" });
        await until(() => text().includes("24 80"));
        await report("resized", await invoke("execute_authorized_pty_resize",
            { type: "pty_resize", sessionId: "term-1", cols: 100, rows: 30 }));
        await invoke("execute_authorized_pty_input", { type: "pty_input", sessionId: "term-1", data: "stty size\n" });
        await until(() => text().includes("30 100"));

        await attempt("duplicate", () => invoke("execute_authorized_pty_create",
            { type: "pty_create", sessionId: "term-1", command: "" }, { onData: new window.__VANTORIX__.Channel() }));
        await attempt("unknown-input", () => invoke("execute_authorized_pty_input", { type: "pty_input", sessionId: "nope", data: "x" }));
        await attempt("resize-without-rows", () => invoke("execute_authorized_pty_resize",
            { type: "pty_resize", sessionId: "term-1", cols: 10 }));
        await attempt("wrong-type", () => invoke("execute_authorized_pty_kill", { type: "pty_input", sessionId: "term-1" }));
        await attempt("bad-create", () => invoke("execute_authorized_pty_create", { type: "pty_create", sessionId: 7 },
            { onData: new window.__VANTORIX__.Channel() }));
        await attempt("kill-unknown", () => window.__VANTORIX__.invoke("execute_pty_kill", { sessionId: "nope" }));

        await attempt("kill", () => invoke("execute_authorized_pty_kill", { type: "pty_kill", sessionId: "term-1" }));
        await until(() => messages.length > 0 && isExit(messages[messages.length - 1]));
        await new Promise((resolve) => setTimeout(resolve, 300));
        await report("done", { last: messages[messages.length - 1], exits: messages.filter(isExit).length, output: text() });
    )");
    Desktop desktop(home.path(), launch("/terminal"));

    auto created = web.wait_report("created");
    ASSERT_TRUE(created) << desktop.log_text();
    // The page reported the answer as a JSON string, so it is parsed here to read the pid, then
    // compared as text to pin both keys and their order.
    auto answer = ordered_json::parse(created->get<std::string>());
    ASSERT_TRUE(answer["pid"].is_number_unsigned()) << answer.dump();
    EXPECT_EQ(created->get<std::string>(), "{\"pid\":" + answer["pid"].dump() + ",\"session_id\":\"term-1\"}");
    pid_t pid = answer["pid"].get<pid_t>();

    auto resized = web.wait_report("resized");
    ASSERT_TRUE(resized) << desktop.log_text();
    // A successful resize resolves to null.
    EXPECT_TRUE(resized->is_null());
    EXPECT_EQ((*web.wait_report("duplicate"))["error"], "Session 'term-1' already exists");
    EXPECT_EQ((*web.wait_report("unknown-input"))["error"], "Session 'nope' not found");
    EXPECT_EQ((*web.wait_report("resize-without-rows"))["error"], "Invalid authorized PTY resize");
    EXPECT_EQ((*web.wait_report("wrong-type"))["error"], "Desktop operation type is not allowed here");
    EXPECT_EQ((*web.wait_report("bad-create"))["error"], "Invalid authorized PTY");
    // Killing an unknown session through the plain execute_pty_kill resolves to null rather than
    // failing.
    EXPECT_EQ((*web.wait_report("kill-unknown"))["value"], nullptr);
    EXPECT_EQ((*web.wait_report("kill"))["value"], nullptr);

    auto done = web.wait_report("done");
    ASSERT_TRUE(done) << desktop.log_text();
    // The exit message must be the last one on the channel, and a killed shell reports exit code
    // -1.
    EXPECT_EQ((*done)["last"], "{\"exitCode\":-1,\"sessionId\":\"term-1\",\"type\":\"exit\"}");
    // Exactly one exit message, even after the extra 300 ms wait.
    EXPECT_EQ((*done)["exits"], 1);
    // The terminal echoes the typed command and turns each newline into CR LF, which is why the
    // expected text has \r\n.
    EXPECT_NE((*done)["output"].get<std::string>().find("stty size\r\n24 80\r\n"), std::string::npos) << done->dump();
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(PtyTest, AReloadEndsAnIdleShellAndItsJobs)
{
    // sessionStorage survives the reload, so the setup runs only on the first load and the second
    // load just reports. The background job ignores SIGHUP and replaces itself with sleep, so $!
    // is the sleep's pid. That job would outlive a hangup of the terminal, yet both it and the
    // shell ($$) must end.
    web.page("/reload", std::string(TERMINAL_PAGE_PRELUDE) + R"(
        if (sessionStorage.getItem("started")) {
            await report("reloaded", true);
            return;
        }
        sessionStorage.setItem("started", "1");
        await invoke("execute_authorized_pty_create", { type: "pty_create", sessionId: "idle", command: "" }, { onData: channel });
        await invoke("execute_authorized_pty_input", { type: "pty_input", sessionId: "idle",
            data: "(trap '' HUP; exec sleep 1000) & echo pids $$ $!\n" });
        await until(() => /pids \d+ \d+/.test(text()));
        await report("pids", text().match(/pids (\d+) (\d+)/).slice(1));
        location.reload();
    )");
    Desktop desktop(home.path(), launch("/reload"));

    auto pids = web.wait_report("pids");
    ASSERT_TRUE(pids) << desktop.log_text();
    ASSERT_TRUE(web.wait_report("reloaded"));
    // The program logs how many sessions it ends when the page reloads; here there is exactly one.
    EXPECT_TRUE(desktop.wait_log("ending 1 PTY session(s) from the previous page")) << desktop.log_text();
    // pids holds the two captured numbers as strings, the shell's first, then the background
    // job's.
    for (const auto& pid : *pids)
        EXPECT_TRUE(process_gone(std::stoi(pid.get<std::string>()))) << pid;
}

TEST_F(PtyTest, QuittingKillsEverySession)
{
    // The command ignores both SIGHUP and SIGTERM and loops forever, so neither a hangup nor a
    // TERM ends it.
    web.page("/quit", std::string(TERMINAL_PAGE_PRELUDE) + R"(
        await invoke("execute_authorized_pty_create", { type: "pty_create", sessionId: "stubborn",
            command: "trap '' HUP TERM; echo pid $$; while :; do sleep 1; done" }, { onData: channel });
        await until(() => /pid \d+/.test(text()));
        await report("pid", text().match(/pid (\d+)/)[1]);
    )");
    Desktop desktop(home.path(), launch("/quit"));
    auto pid = web.wait_report("pid");
    ASSERT_TRUE(pid) << desktop.log_text();

    // The timer starts just before the signal: the program must exit with status 0 within three
    // seconds, well inside the ten-second wait.
    auto asked = std::chrono::steady_clock::now();
    desktop.signal(SIGTERM);
    EXPECT_EQ(desktop.wait_exit(10s), 0) << desktop.log_text();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    EXPECT_TRUE(process_gone(std::stoi(pid->get<std::string>())));
    // That log line would mean shutdown went ahead without knowing that the sessions had ended.
    EXPECT_EQ(desktop.log_text().find("Desktop could not confirm PTY sessions ended before exit"), std::string::npos);
}

} // namespace
} // namespace vantorix::e2e
