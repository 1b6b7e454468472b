// Floods of plain invocations, terminal sessions created and killed in bulk, and project file
// writes racing removals.

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "soak.h"

namespace vantorix::soak {
namespace {

namespace fs = std::filesystem;

// Each test case gets a fresh fixture, so no home directory or page server is shared between
// tests; the desktop is started inside each test body, pointed at a page registered on this
// server.
class BridgeSoak : public ::testing::Test {
protected:
    TempDir home;
    WebApp web;
};

// Rounds of invocations all in flight at once; the page counts the right answers, and the
// program's memory is sampled between rounds, once the page has settled.
TEST_F(BridgeSoak, TenThousandInvocationsInFlightAllAnswerAndMemoryReturns)
{
    // Gives 2000 in ordinary runs and 10000 under the full soak; the page alternates commands by
    // index, so half of each round goes to each of the two commands.
    const int in_flight = sized(2000, 10000);
    const int rounds = 4;
    // The counts are spliced into the script as source text. A right answer is true for
    // get_command_stdin_support (odd indices) and false for get_agent_work_paused (even indices).
    // For example, i = 3 must fulfil with true and i = 4 with false, so a swapped, rejected or
    // lost answer lowers the count below IN_FLIGHT.
    web.page("/flood", "const IN_FLIGHT = " + std::to_string(in_flight) + ", ROUNDS = " + std::to_string(rounds) + R"(;
        const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        await pause(1500);
        await report("baseline", true);
        await pause(1500);
        for (let round = 0; round < ROUNDS; ++round) {
            const started = performance.now();
            const answers = [];
            for (let i = 0; i < IN_FLIGHT; ++i)
                answers.push(i % 2 ? window.__VANTORIX__.invoke("get_command_stdin_support")
                                   : window.__VANTORIX__.invoke("get_agent_work_paused"));
            const values = await Promise.allSettled(answers);
            let right = 0;
            values.forEach((v, i) => { if (v.status === "fulfilled" && v.value === (i % 2 === 1)) right++; });
            await report("round-" + round, { right, ms: performance.now() - started });
            await pause(2500);
        }
        await report("done", true);
    )");
    // The page is registered before the desktop is started with its URL, so the script is in place
    // when the URL is requested.
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/flood") });

    ASSERT_TRUE(web.wait_report("baseline", 30s)) << desktop.log_text();
    // Sampled after the page's first 1.5 s idle pause and before any invocation; the page waits
    // another 1.5 s before round 0, so the sample does not overlap the flood.
    const long baseline = rss_kib(desktop.pid());
    std::vector<long> after;
    for (int round = 0; round < rounds; ++round) {
        // Each round gets its own 120 s budget, because the page reports only after every
        // invocation in the round has settled.
        auto result = web.wait_report("round-" + std::to_string(round), 120s);
        ASSERT_TRUE(result) << desktop.log_text();
        // Equality needs every one of the in-flight invocations to be fulfilled with its expected
        // value; a rejection or a wrong value each counts as one missing.
        EXPECT_EQ((*result)["right"], in_flight) << result->dump();
        // The page pauses after each report; sample once the answers have been released.
        std::this_thread::sleep_for(1500ms);
        // One sample per round, so after.front() follows round 0 and after.back() follows the last
        // of the four rounds.
        after.push_back(rss_kib(desktop.pid()));
        figure("invocations: round %d, %d in flight, all answered in %.0f ms; desktop RSS %ld KiB (baseline %ld KiB)", round,
            in_flight, (*result)["ms"].get<double>(), after.back(), baseline);
    }
    ASSERT_TRUE(web.wait_report("done", 30s));
    // What the first round leaves is the allocator's high-water mark; later rounds reuse it.
    EXPECT_LT(after.back() - after.front(), 8 * 1024) << "memory keeps growing round after round";
    // 64 * 1024 KiB allows 64 MiB above the idle baseline taken before the first round.
    EXPECT_LT(after.back() - baseline, 64 * 1024) << "memory far above its baseline after the flood";
}

// Terminal sessions created and killed in bulk: one exit message each, no shell left, and the
// program's descriptors back where they were.
TEST_F(BridgeSoak, TerminalSessionsCreatedAndKilledInBulkLeaveNothingBehind)
{
    // 30 sessions per round in ordinary runs and 100 under the full soak; the page runs two
    // rounds, so 60 or 200 sessions in all.
    const int sessions = sized(30, 100);
    // Each session has its own channel, and exits[i] counts the messages that start with the
    // exit-code prefix for that index only. Session ids carry the round, for example "s1-7", so
    // round 1 never reuses an id from round 0. The kill loop waits up to 10 s for every session's
    // count to leave zero, then waits another 500 ms so that a duplicate exit message can still
    // show as a 2.
    web.page("/terminals", "const SESSIONS = " + std::to_string(sessions) + R"(;
        const invoke = (command, message, extra = {}) =>
            window.__VANTORIX__.invoke(command, { authorizationId: "ab".repeat(32), message, ...extra });
        const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        await pause(1000);
        await report("baseline", true);
        await pause(1000);
        for (let round = 0; round < 2; ++round) {
            const exits = new Array(SESSIONS).fill(0);
            const pids = [];
            const created = [];
            for (let i = 0; i < SESSIONS; ++i) {
                const channel = new window.__VANTORIX__.Channel();
                channel.onmessage = (message) => { if (message.startsWith('{"exitCode":')) exits[i]++; };
                created.push(invoke("execute_authorized_pty_create",
                    { type: "pty_create", sessionId: "s" + round + "-" + i, command: "sleep 9001" },
                    { onData: channel }).then((facts) => pids.push(facts.pid)));
            }
            const made = await Promise.allSettled(created);
            const failed = made.filter((r) => r.status === "rejected").map((r) => String(r.reason));
            await report("created-" + round, { pids, failed });
            await pause(500);
            const kills = [];
            for (let i = 0; i < SESSIONS; ++i)
                kills.push(invoke("execute_authorized_pty_kill", { type: "pty_kill", sessionId: "s" + round + "-" + i }));
            const killed = await Promise.allSettled(kills);
            const deadline = performance.now() + 10000;
            while (exits.some((n) => n === 0) && performance.now() < deadline) await pause(50);
            await pause(500);
            await report("killed-" + round, { exits, killFailures: killed.filter((r) => r.status === "rejected").length });
            await pause(1500);
        }
    )");
    // The desktop runs with SHELL set to /bin/sh in its environment.
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/terminals"), .env = { { "SHELL", "/bin/sh" } } });

    ASSERT_TRUE(web.wait_report("baseline", 30s)) << desktop.log_text();
    // Counted at the baseline report, before the page has created any session, so both rounds are
    // compared against an idle count.
    const int descriptors_before = session_descriptors(desktop.pid());
    for (int round = 0; round < 2; ++round) {
        auto created = web.wait_report("created-" + std::to_string(round), 60s);
        ASSERT_TRUE(created) << desktop.log_text();
        // Any rejected create shows as its reason text in "failed"; the page records a pid only
        // for fulfilled creates.
        EXPECT_EQ((*created)["failed"].size(), 0u) << created->dump();
        EXPECT_EQ((*created)["pids"].size(), static_cast<std::size_t>(sessions));
        auto killed = web.wait_report("killed-" + std::to_string(round), 60s);
        ASSERT_TRUE(killed) << desktop.log_text();
        EXPECT_EQ((*killed)["killFailures"], 0);
        // A 0 means no exit message arrived within the page's 10 s wait, and a 2 means a session's
        // exit was delivered twice.
        for (const auto& exits : (*killed)["exits"])
            EXPECT_EQ(exits, 1) << killed->dump();
        // The sessions' command line carries "sleep 9001", so any process still holding it after
        // up to 5 s of polling is a session shell left running.
        EXPECT_EQ(wait_none_with("sleep 9001", 5s), std::vector<pid_t> {});
        // A short settle before counting, so descriptors still being closed after the kills are
        // not counted.
        std::this_thread::sleep_for(500ms);
        const int descriptors_after = session_descriptors(desktop.pid());
        // On a mismatch, the listing of the desktop's fd directory shows which terminal, pipe or
        // pidfd entries remain.
        EXPECT_EQ(descriptors_after, descriptors_before) << shell_output("ls -l /proc/" + std::to_string(desktop.pid()) + "/fd");
        figure("terminals: round %d, %d sessions created and killed, one exit message each, no process left; "
               "desktop terminal, pipe and pidfd descriptors %d before, %d after",
            round, sessions, descriptors_before, descriptors_after);
    }
}

// Writes of distinct whole contents race removals of the same few paths. Every answer is a
// success or a clear error, and every file left holds exactly one of the contents written.
TEST_F(BridgeSoak, FileWritesRacingRemovalsLeaveWholeFilesOrNone)
{
    // The project sits alone in its own parent directory, so the final listing of that parent can
    // detect anything a write or removal created beside the project.
    TempDir project_parent;
    fs::path project = project_parent.path() / "project";
    fs::create_directories(project);
    // 400 operations in ordinary runs and 3000 under the full soak.
    const int operations = sized(400, 3000);
    // Dumping the path as a JSON string yields a quoted, escaped JavaScript literal to splice into
    // the script.
    const std::string root = ordered_json(project.string()).dump();
    // Operation i targets f(i % 5).txt. When i % 3 === 2 it is a removal, and when i % 6 === 5
    // that removal targets the whole race directory. For example, i = 2 removes f2.txt, i = 5
    // removes race/, and i = 4 writes f4.txt with "write 4 " repeated 200 + 4 * 500 = 2200 times,
    // then "end 4\n". Contents range from 200 to 3200 repetitions, so concurrent writes differ in
    // both text and length.
    web.page("/files", "const root = " + root + ", OPERATIONS = " + std::to_string(operations) + R"(;
        const request = (message) => window.__VANTORIX__.invoke("authorized_desktop_file_request",
            { authorizationId: "ef".repeat(32), message });
        const content = (i) => ("write " + i + " ").repeat(200 + (i % 7) * 500) + "end " + i + "\n";
        const tally = { written: 0, removed: 0, errors: {} };
        const operation = (i) => {
            const path = root + "/race/f" + (i % 5) + ".txt";
            const op = (i % 3 === 2)
                ? request({ type: "file_remove", path: i % 6 === 5 ? root + "/race" : path }).then(() => tally.removed++)
                : request({ type: "file_write", path, content: content(i), allowedRoot: root }).then(() => tally.written++);
            return op.catch((error) => { tally.errors[String(error)] = (tally.errors[String(error)] || 0) + 1; });
        };
        // 32 in flight at any moment: a race on the files, not a flood of redemptions.
        let next = 0;
        const worker = async () => { while (next < OPERATIONS) await operation(next++); };
        await Promise.all(Array.from({ length: 32 }, worker));
        await report("done", tally);
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/files") });

    // 120 s or 600 s, scaled with the operation count.
    auto done = web.wait_report("done", sized(120s, 600s));
    ASSERT_TRUE(done) << desktop.log_text();
    int errors = 0;
    // Errors are keyed by their message text, each with the number of operations that failed with
    // it.
    for (const auto& [message, count] : (*done)["errors"].items()) {
        errors += count.get<int>();
        // Racing a removal may fail an operation, always with an operating-system text.
        EXPECT_TRUE(message.find("error: ") != std::string::npos || message.find("Error: ") != std::string::npos)
            << message << " x" << count.dump();
    }
    // Every operation is counted exactly once, as a write, a removal or an error, so a lost or
    // doubly counted answer breaks the sum.
    EXPECT_EQ((*done)["written"].get<int>() + (*done)["removed"].get<int>() + errors, operations);
    int whole = 0;
    // The race directory may be absent at the end if a directory removal was among the last
    // operations to finish.
    if (fs::exists(project / "race")) {
        for (const auto& entry : fs::directory_iterator(project / "race")) {
            std::string name = entry.path().filename();
            // Only f0.txt to f4.txt are six characters long with this shape; any leftover
            // temporary or other name fails here.
            EXPECT_TRUE(name.size() == 6 && name.starts_with('f') && name.ends_with(".txt")) << "left behind: " << name;
            std::string text = read_text(entry.path());
            auto end = text.rfind("end ");
            ASSERT_NE(end, std::string::npos) << name;
            // Takes the digits between the last "end " and the final newline. For text ending "end
            // 4\n", the length size - end - 5 drops the four characters of "end " and the newline,
            // leaving "4".
            std::string number = text.substr(end + 4, text.size() - end - 5);
            int i = std::stoi(number);
            std::string expected;
            // Rebuilds the page's content(i) from the parsed number; for example, i = 4 needs 2200
            // repetitions, so a file mixing two writes or cut short fails the comparison.
            for (int k = 0; k < 200 + (i % 7) * 500; ++k)
                expected += "write " + number + " ";
            EXPECT_EQ(text, expected + "end " + number + "\n") << name << " is not one whole write";
            ++whole;
        }
    }
    std::set<std::string> outside;
    for (const auto& entry : fs::directory_iterator(project_parent.path()))
        outside.insert(entry.path().filename());
    // Anything beside "project" in the parent means an operation wrote outside the project.
    EXPECT_EQ(outside, std::set<std::string> { "project" });
    figure("files: %d writes and removals raced on 5 paths, 32 at a time: %d written, %d removed, %d failed with an error "
           "(%s); %d files left, each one whole write",
        operations, (*done)["written"].get<int>(), (*done)["removed"].get<int>(), errors, (*done)["errors"].dump().c_str(), whole);
}

} // namespace
} // namespace vantorix::soak
