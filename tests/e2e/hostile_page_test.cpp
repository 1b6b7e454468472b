// Pages that misbehave: nesting and size at and beyond the gate's limits, and a web content
// process that dies. The program must answer, stay up and exit cleanly.

#include <csignal>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace vantorix::e2e {
namespace {

class HostilePageTest : public ::testing::Test {
protected:
    TempDir home;
    WebApp web;
};

// The bridge hands the page its batches through calls the engine makes; a page whose policy
// forbids eval and inline handlers must still get every answer, message and event.
TEST_F(HostilePageTest, APageThatForbidsEvalStillGetsAnswersMessagesAndEvents)
{
    web.page("/strict", R"(
        let eventValue = null;
        await window.__VANTORIX__.listen("strict", (event) => { eventValue = event.payload; });
        await window.__VANTORIX__.invoke("plugin:event|emit", { event: "strict", payload: { deep: [[["yes"]]] } });
        const events = [];
        const channel = new window.__VANTORIX__.Channel();
        channel.onmessage = (event) => events.push(event);
        const result = await window.__VANTORIX__.invoke("execute_authorized_stream_command", { authorizationId: "ab".repeat(32),
            message: { type: "command", commandId: "strict", command: "printf 'caf\\303\\251\\n'" }, onEvent: channel });
        let evalBlocked = false;
        try { eval("1"); } catch (error) { evalBlocked = true; }
        await report("done", { stdin: await window.__VANTORIX__.invoke("get_command_stdin_support"), result, events, eventValue, evalBlocked });
    )",
        "", { { "Content-Security-Policy", "default-src 'self'; script-src 'self' 'unsafe-inline'; connect-src 'self' ipc:" } });
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/strict") });

    auto done = web.wait_report("done");
    ASSERT_TRUE(done) << desktop.log_text();
    EXPECT_EQ(done->dump(), R"({"stdin":true,"result":null,"events":[{"type":"stdout","data":"café\n"},{"type":"exit","exitCode":0}],)"
                            R"("eventValue":{"deep":[[["yes"]]]},"evalBlocked":true})");
    desktop.signal(SIGTERM);
    EXPECT_EQ(desktop.wait_exit(10s), 0);
}

TEST_F(HostilePageTest, NestingAndSizeBeyondTheLimitsAreRefusedAndEverythingElseIsAnswered)
{
    // Each invocation reports its outcome; the plain command after them shows the bridge still works.
    web.page("/deep", R"(
const nested = (depth) => { let value = 1; for (let i = 0; i < depth; i++) value = [value]; return value; };
const invoke = window.__VANTORIX__.invoke;
let deepEvents = 0;
await window.__VANTORIX__.listen("deep", () => deepEvents++);
await attempt("event-at-limit", () => invoke("plugin:event|emit", { event: "deep", payload: nested(999) }));
await attempt("event-beyond", () => invoke("plugin:event|emit", { event: "deep", payload: nested(1000) }));
await attempt("stream-beyond", () => invoke("execute_authorized_stream_command",
  { authorizationId: "a".repeat(64), message: nested(5000), onEvent: new window.__VANTORIX__.Channel() }));
await attempt("args-beyond", () => invoke("get_desktop_os_info", { junk: nested(2000) }));
await attempt("too-large", () => invoke("get_desktop_os_info", { junk: "x".repeat(40 * 1024 * 1024) }));
// Hundreds of invocations in flight around a refused one: every answer arrives.
const many = [];
for (let i = 0; i < 300; i++) many.push(invoke("get_command_stdin_support"));
const refused = invoke("plugin:event|emit", { event: "deep", payload: nested(3000) }).catch((error) => error);
for (let i = 0; i < 300; i++) many.push(invoke("get_command_stdin_support"));
const answers = await Promise.all(many);
await report("flood", { answered: answers.filter((value) => value === true).length, refused: await refused, deepEvents });
await attempt("after", () => invoke("get_command_stdin_support"));
)");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/deep") });

    auto at_limit = web.wait_report("event-at-limit");
    ASSERT_TRUE(at_limit) << desktop.log_text();
    EXPECT_TRUE((*at_limit)["ok"].get<bool>()) << at_limit->dump();
    const std::string too_deep = "nest deeper than 1000 levels";
    for (const char* key : { "event-beyond", "stream-beyond", "args-beyond" }) {
        auto report = web.wait_report(key);
        ASSERT_TRUE(report) << key << desktop.log_text();
        EXPECT_FALSE((*report)["ok"].get<bool>()) << key;
        EXPECT_NE((*report)["error"].dump().find(too_deep), std::string::npos) << key << ": " << report->dump();
    }
    auto too_large = web.wait_report("too-large", std::chrono::seconds(60));
    ASSERT_TRUE(too_large) << desktop.log_text();
    EXPECT_NE((*too_large)["error"].dump().find("larger than 33554432 bytes"), std::string::npos) << too_large->dump();

    auto flood = web.wait_report("flood", std::chrono::seconds(60));
    ASSERT_TRUE(flood) << desktop.log_text();
    EXPECT_EQ((*flood)["answered"], 600);
    // The event at the limit reached the listener through the same batches as the answers.
    EXPECT_EQ((*flood)["deepEvents"], 1);
    EXPECT_NE((*flood)["refused"].dump().find(too_deep), std::string::npos);
    auto after = web.wait_report("after");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["value"], true);

    desktop.signal(SIGTERM);
    EXPECT_EQ(desktop.wait_exit(), 0);
}

TEST_F(HostilePageTest, AnEventThePageCannotRunFailsAloneAmidHundredsOfAnswers)
{
    // The page breaks a builtin that its bridge needs to run an event (a buggy page can), while
    // 600 invocations and the event's own emit are in flight: the event fails by itself and is
    // logged, every answer arrives, and the bridge works on once the builtin is back.
    web.page("/poison", R"(
const invoke = window.__VANTORIX__.invoke;
let good = 0;
await window.__VANTORIX__.listen("bad", () => {});
await window.__VANTORIX__.listen("good", () => good++);
const forEach = Map.prototype.forEach;
const many = [];
for (let i = 0; i < 300; i++) many.push(invoke("get_command_stdin_support"));
Map.prototype.forEach = function () { throw new Error("broken builtin"); };
const emitted = invoke("plugin:event|emit", { event: "bad", payload: { n: 1 } });
for (let i = 0; i < 300; i++) many.push(invoke("get_command_stdin_support"));
const answers = await Promise.all(many);
const emitAnswer = await emitted;
Map.prototype.forEach = forEach;
await invoke("plugin:event|emit", { event: "good", payload: 2 });
await new Promise((resolve) => setTimeout(resolve, 200));
await report("poison", { answered: answers.filter((value) => value === true).length, emitAnswer, good });
)");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/poison") });
    auto poison = web.wait_report("poison", std::chrono::seconds(60));
    ASSERT_TRUE(poison) << desktop.log_text();
    EXPECT_EQ((*poison)["answered"], 600);
    EXPECT_TRUE((*poison)["emitAnswer"].is_null()) << poison->dump();
    EXPECT_EQ((*poison)["good"], 1);
    EXPECT_TRUE(desktop.wait_log("Desktop bridge: the page could not run the event \"bad\" (Error: broken builtin); it was dropped"))
        << desktop.log_text();

    desktop.signal(SIGTERM);
    EXPECT_EQ(desktop.wait_exit(), 0);
}

TEST_F(HostilePageTest, HugeBodiesDoNotHoldUpTheMainLoop)
{
    // Once the page has sent a 64 MiB body (refused) and a 30 MiB one (read and parsed), a timer in
    // the page keeps invoking a plain command: each round trip crosses the desktop's main loop,
    // which must never stall for the time it takes to read or parse a body.
    web.page("/huge", R"(
const invoke = window.__VANTORIX__.invoke;
const settle = (promise) => promise.then(() => "answered", (error) => String(error));
const refused = settle(invoke("get_desktop_os_info", { junk: "x".repeat(64 * 1024 * 1024) }));
const accepted = settle(invoke("get_desktop_os_info", { junk: "y".repeat(30 * 1024 * 1024) }));
let running = true;
let longest = 0;
let probes = 0;
const probe = (async () => {
  while (running) {
    const before = performance.now();
    await invoke("get_command_stdin_support");
    longest = Math.max(longest, performance.now() - before);
    probes++;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
})();
const outcomes = await Promise.all([refused, accepted]);
running = false;
await probe;
await report("huge", { outcomes, longest, probes });
)");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/huge") });
    auto huge = web.wait_report("huge", std::chrono::seconds(90));
    ASSERT_TRUE(huge) << desktop.log_text();
    EXPECT_NE((*huge)["outcomes"][0].dump().find("larger than 33554432 bytes"), std::string::npos) << huge->dump();
    EXPECT_EQ((*huge)["outcomes"][1], "answered") << huge->dump();
    EXPECT_GE((*huge)["probes"].get<int>(), 3) << huge->dump();
    // Reading and parsing these on the main loop stalled it for seconds. The round trip also holds
    // the page's own pauses (collecting its 64 MiB string) and the engine's copy of the body, which
    // reach a few hundred milliseconds on a busy machine; the bench measures the loop itself.
    EXPECT_LT((*huge)["longest"].get<double>(), 750.0) << huge->dump();
    std::printf("huge bodies: %d probes, longest round trip %.1f ms\n", (*huge)["probes"].get<int>(), (*huge)["longest"].get<double>());

    desktop.signal(SIGTERM);
    EXPECT_EQ(desktop.wait_exit(), 0);
}

// The number of times the page was requested, once it reaches at least count (or the time is up).
std::size_t wait_requests(WebApp& web, const std::string& path, std::size_t count)
{
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (web.requests_for(path).size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    return web.requests_for(path).size();
}

TEST_F(HostilePageTest, AKilledWebProcessBringsThePageBackAndASecondKillSoonAfterShowsTheRecoveryPage)
{
    // Every load of the page runs a streamed command; the first is killed mid-stream.
    web.page("/live", R"(
await report("live", true);
const channel = new window.__VANTORIX__.Channel();
let streaming = false;
channel.onmessage = (event) => {
  if (!streaming && event.type === "stdout") { streaming = true; report("streaming", true); }
};
window.__VANTORIX__.invoke("execute_authorized_stream_command", { authorizationId: "ab".repeat(32),
  message: { type: "command", commandId: "tick-" + Date.now(), command: "while :; do echo tick; sleep 0.05; done" },
  onEvent: channel }).catch(() => {});
)");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/live") });
    ASSERT_TRUE(web.wait_report("live")) << desktop.log_text();
    ASSERT_TRUE(web.wait_report("streaming")) << desktop.log_text();

    auto first = web_process_of(desktop.pid());
    ASSERT_TRUE(first);
    ::kill(*first, SIGKILL);
    EXPECT_EQ(wait_requests(web, "/live", 2), 2u) << desktop.log_text();
    EXPECT_TRUE(desktop.wait_log("The page stopped unexpectedly; reloading it"));
    // The reloaded page is a new document: the stream of the one that died is stopped.
    EXPECT_TRUE(desktop.wait_log("stopping 1 streamed command(s) from the previous page")) << desktop.log_text();

    std::optional<pid_t> second;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((!(second = web_process_of(desktop.pid())) || *second == *first) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(second && *second != *first);
    ::kill(*second, SIGKILL);
    EXPECT_TRUE(desktop.wait_log("The page stopped again within 10 s; showing the recovery page")) << desktop.log_text();
    // The recovery page is shown instead of a third load of the page.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(web.requests_for("/live").size(), 2u);
    // Both terminations were recorded as before.
    EXPECT_TRUE(desktop.wait_log("Desktop web process terminated: Crashed"));

    desktop.signal(SIGTERM);
    EXPECT_EQ(desktop.wait_exit(), 0);
}

} // namespace
} // namespace vantorix::e2e
