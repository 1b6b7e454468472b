// Many streamed commands at once, reloads under traffic, and a quit with commands running.

#include <cerrno>
#include <csignal>
#include <sstream>

#include <gtest/gtest.h>

#include "soak.h"

namespace vantorix::soak {
namespace {

// Same fixture shape as the bridge soak: a private home and a page server for each test case.
class StreamsSoak : public ::testing::Test {
protected:
    TempDir home;
    WebApp web;
};

// Every command prints numbered fixed-width lines; the page checks each line in order as it
// arrives and counts the terminal events of each channel.
TEST_F(StreamsSoak, ConcurrentCommandsDeliverEveryByteInOrderAndOneTerminalEventEach)
{
    const int commands = sized(8, 50);
    const long bytes_each = sized(1L << 20, 10L << 20);
    // Each line is 12 digits plus a newline, 13 bytes, so 1 MiB gives 1048576 / 13 = 80659 lines,
    // or 1048567 bytes per command in ordinary runs.
    const long lines = bytes_each / 13; // "%012.0f\n"
    // partial keeps the text after the last newline, so a line split across two stdout events is
    // checked whole once its newline arrives. Each line must be exactly 12 characters and equal to
    // the next expected number, starting at 1. Any event after the first terminal event counts as
    // late, and text still in partial at the terminal event counts as bad.
    web.page("/streams", "const COMMANDS = " + std::to_string(commands) + ", LINES = " + std::to_string(lines) + R"(;
        const started = performance.now();
        const stats = [];
        const runs = [];
        for (let i = 0; i < COMMANDS; ++i) {
            const s = { bytes: 0, next: 1, bad: 0, terminals: 0, late: 0, terminal: null, answer: null, stderr: 0 };
            stats.push(s);
            let partial = "";
            const channel = new window.__VANTORIX__.Channel();
            channel.onmessage = (event) => {
                if (s.terminals > 0) { s.late++; return; }
                if (event.type === "stdout") {
                    s.bytes += event.data.length;
                    const text = partial + event.data;
                    const end = text.lastIndexOf("\n");
                    partial = text.slice(end + 1);
                    if (end < 0) return;
                    for (const line of text.slice(0, end).split("\n")) {
                        if (line.length !== 12 || Number(line) !== s.next) s.bad++;
                        s.next++;
                    }
                } else if (event.type === "stderr") {
                    s.stderr += event.data.length;
                } else {
                    s.terminals++;
                    s.terminal = event;
                    if (partial.length) s.bad++;
                }
            };
            runs.push(window.__VANTORIX__.invoke("execute_authorized_stream_command", {
                authorizationId: "ab".repeat(32),
                message: { type: "command", commandId: "soak-" + i, command: "seq -f %012.0f 1 " + LINES },
                onEvent: channel,
            }).then((value) => { s.answer = { ok: true, value }; }, (error) => { s.answer = { ok: false, error }; }));
        }
        await Promise.all(runs);
        // A late event would arrive after the answer; give it the time to show.
        await new Promise((resolve) => setTimeout(resolve, 500));
        await report("done", { elapsedMs: performance.now() - started, stats });
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/streams") });

    // 120 s or 900 s; the full run moves 50 commands of about 10 MiB each.
    auto done = web.wait_report("done", sized(120s, 900s));
    ASSERT_TRUE(done) << desktop.log_text();
    const auto& stats = (*done)["stats"];
    ASSERT_EQ(stats.size(), static_cast<std::size_t>(commands));
    long total = 0;
    for (std::size_t i = 0; i < stats.size(); ++i) {
        const auto& s = stats[i];
        SCOPED_TRACE("command " + std::to_string(i) + ": " + s.dump());
        // With the reduced sizes, this is 80659 * 13 = 1048567 bytes per command.
        EXPECT_EQ(s["bytes"], lines * 13);
        // next starts at 1 and advances once per line, so a complete stream leaves it at lines +
        // 1.
        EXPECT_EQ(s["next"], lines + 1);
        EXPECT_EQ(s["bad"], 0);
        EXPECT_EQ(s["stderr"], 0);
        EXPECT_EQ(s["terminals"], 1);
        EXPECT_EQ(s["late"], 0);
        // The one terminal event must be a normal exit with code 0, not an error or a
        // cancellation.
        EXPECT_EQ(s["terminal"], ordered_json::parse(R"({"type":"exit","exitCode":0})"));
        // The invocation itself must fulfil with null, separately from the exit event on its
        // channel.
        EXPECT_EQ(s["answer"], ordered_json::parse(R"({"ok":true,"value":null})"));
        total += s["bytes"].get<long>();
    }
    // The page server must have recorded exactly one redemption per command, neither a lost one
    // nor a repeated one.
    EXPECT_EQ(web.redemptions().size(), static_cast<std::size_t>(commands));
    // After every stream has answered, no seq process with this format may remain.
    EXPECT_EQ(wait_none_with("seq -f %012.0f", 5s), std::vector<pid_t> {});
    const double seconds = (*done)["elapsedMs"].get<double>() / 1000;
    // Throughput is counted in decimal megabytes, 1e6 bytes.
    figure("streams: %d commands x %ld bytes, %ld bytes checked in order in %.1f s (%.1f MB/s to the page)", commands,
        lines * 13, total, seconds, total / seconds / 1e6);
}

// Each document starts commands that keep printing lines tagged with its cycle, reloads while more
// are being started, and counts any event or answer that is not its own.
TEST_F(StreamsSoak, ReloadsUnderTrafficLeaveNoProcessAndDeliverNothingToTheWrongDocument)
{
    // 3 cycles with 20 commands each in ordinary runs, and 20 cycles with 200 each under the full
    // soak; both counts are even, so PER_CYCLE / 2 is a whole number in the page.
    const int cycles = sized(3, 20);
    const int per_cycle = sized(20, 200);
    // sessionStorage survives location.reload, so the cycle number and the saved counts pass to
    // the next document. Each document tags its lines "c<cycle>-", and any untagged stdout line or
    // any stderr counts as wrong. Each non-last document starts half its commands, waits 300 ms,
    // starts the other half and reloads at once, so commands are mid-start during the reload. The
    // last document starts only the first half, waits for each to print, cancels them, and reports
    // once every start has answered.
    web.page("/reloads", "const CYCLES = " + std::to_string(cycles) + ", PER_CYCLE = " + std::to_string(per_cycle) + R"(;
        const cycle = Number(sessionStorage.getItem("cycle") || "0");
        const tag = "c" + cycle + "-";
        const counts = { cycle, events: 0, wrong: 0, answers: 0, wrongAnswers: 0, started: 0 };
        const running = new Set();
        const start = (i) => {
            const channel = new window.__VANTORIX__.Channel();
            channel.onmessage = (event) => {
                counts.events++;
                if (event.type === "stdout") {
                    running.add(i);
                    for (const line of event.data.split("\n")) if (line && !line.startsWith(tag)) counts.wrong++;
                } else if (event.type === "stderr") {
                    counts.wrong++;
                }
            };
            counts.started++;
            window.__VANTORIX__.invoke("execute_authorized_stream_command", {
                authorizationId: "cd".repeat(32),
                message: { type: "command", commandId: tag + i,
                    command: ": vxsoak-reload; while :; do echo " + tag + i + "; sleep 0.05; done" },
                onEvent: channel,
            }).then(() => { counts.answers++; }, () => { counts.answers++; });
        };
        // Plain invocations alongside: each answer must be the one asked for.
        let traffic = true;
        (async () => {
            while (traffic) {
                const [stdin, paused] = await Promise.all([window.__VANTORIX__.invoke("get_command_stdin_support"),
                    window.__VANTORIX__.invoke("get_agent_work_paused")]);
                if (stdin !== true || paused !== false) counts.wrongAnswers++;
            }
        })();
        const saved = JSON.parse(sessionStorage.getItem("counts") || "[]");
        for (let i = 0; i < PER_CYCLE / 2; ++i) start(i);
        await new Promise((resolve) => setTimeout(resolve, 300));
        if (cycle + 1 < CYCLES) {
            for (let i = PER_CYCLE / 2; i < PER_CYCLE; ++i) start(i);
            saved.push(counts);
            sessionStorage.setItem("counts", JSON.stringify(saved));
            sessionStorage.setItem("cycle", String(cycle + 1));
            location.reload();
            return;
        }
        // The last document: once all its commands run, they end by cancellation, then the tally.
        const until = async (predicate, ms) => {
            const deadline = performance.now() + ms;
            while (!predicate() && performance.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
        };
        await until(() => running.size === PER_CYCLE / 2, 20000);
        for (let i = 0; i < PER_CYCLE / 2; ++i)
            await window.__VANTORIX__.invoke("cancel_stream_command", { commandId: tag + i });
        await until(() => counts.answers === counts.started, 20000);
        traffic = false;
        saved.push(counts);
        await report("done", saved);
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/reloads") });

    auto done = web.wait_report("done", sized(90s, 600s));
    ASSERT_TRUE(done) << desktop.log_text();
    // Each document pushes exactly one counts entry, so there must be one per cycle.
    ASSERT_EQ(done->size(), static_cast<std::size_t>(cycles));
    long events = 0;
    for (const auto& counts : *done) {
        SCOPED_TRACE(counts.dump());
        EXPECT_EQ(counts["wrong"], 0);
        EXPECT_EQ(counts["wrongAnswers"], 0);
        events += counts["events"].get<long>();
    }
    // The last document's own commands all answered once cancelled.
    EXPECT_EQ(done->back()["answers"], per_cycle / 2) << done->back().dump();
    // Earlier documents never cancel their commands, so an empty result means the desktop stopped
    // them without the page asking.
    EXPECT_EQ(wait_none_with("vxsoak-reload", 10s), std::vector<pid_t> {}) << desktop.log_text();
    // The desktop must log that it dealt with streamed commands left by the previous page.
    EXPECT_TRUE(desktop.wait_log("streamed command(s) from the previous page", 1s));
    std::string unconfirmed;
    std::istringstream lines(desktop.log_text());
    for (std::string line; std::getline(lines, line);)
        if (line.find("Desktop could not confirm") != std::string::npos)
            unconfirmed += line + "\n";
    // Collects every log line saying the desktop could not confirm a stop; the expected result is
    // none.
    EXPECT_EQ(unconfirmed, "");
    if (HasFailure())
        std::cerr << desktop.log_text();
    figure("reloads: %d cycles x %d commands (half started just before each reload), %ld events, nothing misdelivered, "
           "no process left",
        cycles, per_cycle, events);
}

// Twenty streams are started, with the odd-indexed shells ignoring SIGTERM. The page reports
// "running" once twenty stdout events have arrived, and then the desktop is sent SIGTERM and must
// exit with status 0 within 20 s, write a clean receipt and leave no marked process.
TEST_F(StreamsSoak, SigtermWithTwentyRunningStreamsExitsCleanlyAndLeavesNoProcess)
{
    web.page("/term", R"(
        let started = 0;
        for (let i = 0; i < 20; ++i) {
            const channel = new window.__VANTORIX__.Channel();
            channel.onmessage = (event) => { if (event.type === "stdout" && ++started === 20) report("running", true); };
            // Half of them ignore the polite signal.
            const trap = i % 2 ? "trap '' TERM; " : "";
            window.__VANTORIX__.invoke("execute_authorized_stream_command", { authorizationId: "ef".repeat(32),
                message: { type: "command", commandId: "t" + i, command: trap + ": vxsoak-term; echo up; sleep 600 & wait" },
                onEvent: channel });
        }
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/term") });
    ASSERT_TRUE(web.wait_report("running", 60s)) << desktop.log_text();
    // Only the shells carry the marker; each backgrounded sleep's command line is "sleep 600", so
    // exactly 20 matches are expected.
    EXPECT_EQ(processes_with("vxsoak-term").size(), 20u);

    auto asked = std::chrono::steady_clock::now();
    desktop.signal(SIGTERM);
    // The 20 s wait must cover stopping the ten shells that ignore SIGTERM.
    auto status = desktop.wait_exit(20s);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    // Exit status 0 means the desktop ended by its own shutdown path, not by the signal.
    EXPECT_EQ(status, 0) << desktop.log_text();
    // Polls for up to 2 s, so a shell that outlives the desktop fails here.
    EXPECT_EQ(wait_none_with("vxsoak-term", 2s), std::vector<pid_t> {});
    auto receipt = read_text(data_dir(home.path()) / "native-lifecycle.json");
    // The clean-exit flag must be in the lifecycle receipt file in the data directory under the
    // private home.
    EXPECT_NE(receipt.find("\"cleanExit\":true"), std::string::npos) << receipt;
    // The desktop must not log that it could not confirm the streams stopped before exiting.
    EXPECT_EQ(desktop.log_text().find("Desktop could not confirm streamed commands stopped before exit"), std::string::npos);
    figure("quit: SIGTERM with 20 running streams (10 ignoring SIGTERM) exited with status %d in %.2f s, clean receipt, "
           "no process left",
        status.value_or(-1), took);
}

} // namespace
} // namespace vantorix::soak
