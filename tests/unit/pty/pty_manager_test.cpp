// Terminal sessions on real terminals with a real /bin/sh.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "pty/pty_manager.h"
#include "pty/pty_messages.h"
#include "pty/pty_process.h"
#include "shell/shell.h"
#include "stream/termination.h"
#include "updates/update_safety.h"

namespace vantorix::pty {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Records the onData messages (each a JSON string). The room can be withheld to act as a page
// that does not keep up.
class PageSink final : public stream_lifecycle::EventSink {
public:
    // After go_away, this returns false as a failing channel would. Each accepted message is a
    // JSON string, stored decoded, and waiters are woken.
    bool send(std::string json_text) override
    {
        std::lock_guard lock(m_mutex);
        if (m_gone)
            return false;
        m_messages.push_back(json::parse(json_text).get<std::string>());
        m_changed.notify_all();
        return true;
    }
    bool has_room() override { return m_room.load(); }
    // Polls every millisecond on the caller's executor, so set_room needs to signal nothing.
    asio::awaitable<void> wait_for_room() override
    {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!m_room.load()) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    // m_room is atomic, so the test thread can flip it while the manager's coroutines read it
    // without the mutex.
    void set_room(bool room) { m_room = room; }
    void go_away()
    {
        std::lock_guard lock(m_mutex);
        m_gone = true;
    }
    std::vector<std::string> messages() const
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    // The concatenated output so far (without the exit message).
    std::string output() const
    {
        std::lock_guard lock(m_mutex);
        std::string text;
        for (const auto& message : m_messages)
            if (!is_exit(message))
                text += message;
        return text;
    }
    // Searches the concatenation of all messages, so a needle split across two reads is still
    // found. Unlike output(), this includes the exit message.
    bool wait_for_output(const std::string& needle, std::chrono::seconds limit = 10s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            std::string text;
            for (const auto& message : m_messages)
                text += message;
            return text.find(needle) != std::string::npos;
        });
    }
    // The exit message, once it came.
    std::optional<json> wait_for_exit(std::chrono::seconds limit = 15s)
    {
        std::unique_lock lock(m_mutex);
        // Only the newest message is checked, so this waits until the exit message is the last one
        // sent.
        bool came = m_changed.wait_for(lock, limit, [&] { return !m_messages.empty() && is_exit(m_messages.back()); });
        if (!came)
            return std::nullopt;
        return json::parse(m_messages.back());
    }
    // The exit message is a JSON object whose first key is exitCode, while output messages are
    // plain terminal text, so this prefix tells the two apart.
    static bool is_exit(const std::string& message) { return message.starts_with("{\"exitCode\":"); }

private:
    // mutable so the const readers can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_messages;
    std::atomic<bool> m_room { true };
    bool m_gone = false;
};

class PtyManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Fast shells, a private home, and orphans handed to this process as they are to the desktop.
        static std::filesystem::path home = std::filesystem::temp_directory_path() / ("pty-test-home-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home);
        ::setenv("SHELL", "/bin/sh", 1);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("ENV");
        (void)stream_lifecycle::termination::become_child_subreaper();
    }

    void SetUp() override
    {
        // Two threads run the io_context, so session coroutines progress while a test thread
        // blocks on a sink. m_work keeps run() from returning while no work is queued.
        for (int i = 0; i < 2; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
    }
    // The order matters. Sessions are killed and drained first, then the work guard is dropped so
    // run() can return, and only then are the threads joined. Joining before the reset would block
    // for ever.
    void TearDown() override
    {
        m_manager.kill_all();
        EXPECT_TRUE(m_manager.wait_until_empty(5000ms));
        m_work.reset();
        for (auto& thread : m_threads)
            thread.join();
    }

    struct Started {
        std::shared_ptr<PageSink> sink;
        std::expected<PtyCreateResult, std::string> result;
    };
    // The sink stays alive with the test; the session owns a forwarding sink.
    Started create(std::string id, std::string command, std::optional<std::uint16_t> cols = {}, std::optional<std::uint16_t> rows = {},
        std::optional<std::map<std::string, std::string>> env = {})
    {
        // The same JSON a page would send goes through parse_create_message, so parsing is
        // exercised too. Fields that are not given stay absent so the defaults apply.
        json message = { { "type", "pty_create" }, { "sessionId", id }, { "command", command } };
        if (cols)
            message["cols"] = *cols;
        if (rows)
            message["rows"] = *rows;
        if (env)
            message["env"] = *env;
        auto parsed = parse_create_message(message);
        EXPECT_TRUE(parsed.has_value());
        auto sink = std::make_shared<PageSink>();
        // The current generation makes the create count as coming from the live page.
        // APageThatIsGoneEndsItsSessions passes a stale one instead.
        auto result = m_manager.create(std::move(*parsed), std::make_unique<Forward>(sink), m_io.get_executor(), m_manager.page_generation());
        return { sink, std::move(result) };
    }

    void input(const std::string& id, std::string_view data)
    {
        // A writer is a separate handle that can outlive its session, as
        // IdsAreUniqueWhileLiveAndReusableOnceEnded shows.
        auto writer = m_manager.writer(id);
        ASSERT_TRUE(writer.has_value()) << writer.error();
        auto written = (*writer)->write_all(data);
        ASSERT_TRUE(written.has_value()) << written.error();
    }

    // The manager takes ownership of its sink. Forwarding to a shared PageSink lets the test keep
    // reading messages after the session and its sink are gone.
    class Forward final : public stream_lifecycle::EventSink {
    public:
        explicit Forward(std::shared_ptr<PageSink> to)
            : m_to(std::move(to))
        {
        }
        bool send(std::string text) override { return m_to->send(std::move(text)); }
        bool has_room() override { return m_to->has_room(); }
        asio::awaitable<void> wait_for_room() override { return m_to->wait_for_room(); }

    private:
        std::shared_ptr<PageSink> m_to;
    };

    update_safety::UpdateGate m_gate;
    // The manager is built with a reference to m_gate, which is therefore declared before it.
    PtyManager m_manager { m_gate };
    asio::io_context m_io;
    // Engaged from construction, so the threads started in SetUp keep running until TearDown
    // resets it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work { m_io.get_executor() };
    std::vector<std::thread> m_threads;
};

// A zombie still has a /proc entry, so an exited but unreaped process counts as existing.
bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

std::size_t open_descriptors()
{
    std::size_t count = 0;
    // The iterator's own descriptor appears in the listing, so it is counted alike on every call.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Field 7 of /proc/<pid>/stat: the controlling terminal's device number, 0 for none.
long controlling_terminal(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces or parentheses, so parsing starts two
    // characters after the last ')'. The fields that follow are state, ppid, pgrp, session and
    // tty_nr.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    long ppid, pgrp, session, tty;
    fields >> state >> ppid >> pgrp >> session >> tty;
    return tty;
}

TEST_F(PtyManagerTest, InteractiveShellEchoesInputSeesItsSizeAndResizesAndExitsWithItsCode)
{
    // An empty command starts an interactive shell.
    auto started = create("t1", "");
    ASSERT_TRUE(started.result.has_value()) << started.result.error();
    ASSERT_TRUE(started.result->pid.has_value());
    EXPECT_EQ(shell::to_json_text(to_json(*started.result)), "{\"pid\":" + std::to_string(*started.result->pid) + ",\"session_id\":\"t1\"}");
    pid_t pid = static_cast<pid_t>(*started.result->pid);
    EXPECT_NE(controlling_terminal(pid), 0) << "the terminal is the shell's controlling terminal";
    EXPECT_EQ(::getsid(pid), pid) << "the shell leads its own session";

    // The line discipline echoes what was typed; the shell answers with the size.
    input("t1", "echo typed-$((40+2))\n");
    // The first wait sees the echoed line and the second sees 42, which the echo cannot contain,
    // so this proves both echo and execution.
    EXPECT_TRUE(started.sink->wait_for_output("echo typed-$((40+2))"));
    EXPECT_TRUE(started.sink->wait_for_output("typed-42"));
    input("t1", "stty size\n");
    // Without a size in the create message, the terminal is 24 rows by 80 columns, which stty
    // prints rows first.
    EXPECT_TRUE(started.sink->wait_for_output("24 80"));

    // Columns come before rows here: 100 and 30 come back from stty as 30 100.
    auto resized = m_manager.resize(PtyResizeMessage { "t1", 100, 30 });
    ASSERT_TRUE(resized.has_value()) << resized.error();
    input("t1", "stty size; echo $TERM; exit 3\n");
    auto exit = started.sink->wait_for_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_NE(started.sink->output().find("30 100"), std::string::npos);
    // TERM is xterm-256color when the create message gives no environment.
    EXPECT_NE(started.sink->output().find("xterm-256color"), std::string::npos);
    EXPECT_EQ(started.sink->messages().back(), "{\"exitCode\":3,\"sessionId\":\"t1\",\"type\":\"exit\"}");
    EXPECT_TRUE(m_manager.wait_until_empty(2000ms));
}

TEST_F(PtyManagerTest, CreateWithSizeAndEnvironment)
{
    // Cols 120 and rows 40 show up as 40 120. The supplied TERM replaces the default, and a value
    // with a space arrives unsplit.
    auto started = create("sized", "stty size; echo \"$TERM/$EXTRA\"", 120, 40, std::map<std::string, std::string> { { "TERM", "vt100" }, { "EXTRA", "x y" } });
    ASSERT_TRUE(started.result.has_value()) << started.result.error();
    ASSERT_TRUE(started.sink->wait_for_exit().has_value());
    EXPECT_NE(started.sink->output().find("40 120"), std::string::npos);
    EXPECT_NE(started.sink->output().find("vt100/x y"), std::string::npos);
}

TEST_F(PtyManagerTest, ExitCodes)
{
    struct Case {
        std::string command;
        int code;
    };
    // Death by signal is reported as -1, and 255 shows the full exit byte passes through. Reusing
    // the id "code" works only because wait_until_empty confirms the previous session is gone.
    for (const auto& [command, code] : std::vector<Case> { { "true", 0 }, { "exit 3", 3 }, { "exit 255", 255 }, { "kill -9 $$", -1 } }) {
        auto started = create("code", command);
        ASSERT_TRUE(started.result.has_value()) << started.result.error();
        auto exit = started.sink->wait_for_exit();
        ASSERT_TRUE(exit.has_value()) << command;
        EXPECT_EQ(exit->at("exitCode"), code) << command;
        EXPECT_TRUE(m_manager.wait_until_empty(2000ms));
    }
}

TEST_F(PtyManagerTest, OutputCutInsideACharacterArrivesWhole)
{
    // The first byte of é, a pause so it is read alone, then the rest: and a four-byte character
    // across the 4096-byte read size.
    auto started = create("utf8", "printf '\\303'; sleep 0.2; printf '\\251|'; head -c 4094 /dev/zero | tr '\\0' a; printf '\\360\\237\\230\\200|'");
    ASSERT_TRUE(started.result.has_value()) << started.result.error();
    ASSERT_TRUE(started.sink->wait_for_exit().has_value());
    auto messages = started.sink->messages();
    std::string text;
    // The last message is the exit message and is left out. Every other message must hold only
    // whole characters, and together they must rebuild the exact bytes.
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        EXPECT_EQ(messages[i].find("\xEF\xBF\xBD"), std::string::npos) << "no replacement character in message " << i;
        text += messages[i];
    }
    EXPECT_EQ(text, "\xC3\xA9|" + std::string(4094, 'a') + "\xF0\x9F\x98\x80|");
}

TEST_F(PtyManagerTest, EveryByteArrivesBeforeTheExitMessage)
{
    std::string expected;
    // The terminal turns each newline from seq into CR LF, so the expected text uses \r\n.
    for (int i = 1; i <= 200000; ++i)
        expected += std::to_string(i) + "\r\n";
    // PTY_DRAIN_RUNS overrides the default of 200 runs. Repetition exposes output that is lost
    // only under some timings between the exit and the last read.
    int runs = std::getenv("PTY_DRAIN_RUNS") ? std::atoi(std::getenv("PTY_DRAIN_RUNS")) : 200;
    for (int run = 0; run < runs; ++run) {
        auto started = create("seq", "seq 1 200000");
        ASSERT_TRUE(started.result.has_value()) << started.result.error();
        auto exit = started.sink->wait_for_exit(30s);
        ASSERT_TRUE(exit.has_value()) << "run " << run;
        EXPECT_EQ(exit->at("exitCode"), 0);
        auto output = started.sink->output();
        // Size is compared first, so a mismatch reports two numbers. ASSERT_TRUE on == keeps
        // megabytes of text out of the failure message.
        ASSERT_EQ(output.size(), expected.size()) << "run " << run;
        ASSERT_TRUE(output == expected) << "run " << run;
        ASSERT_TRUE(m_manager.wait_until_empty(2000ms));
    }
}

TEST_F(PtyManagerTest, IdsAreUniqueWhileLiveAndReusableOnceEnded)
{
    auto first = create("dup", "sleep 30");
    ASSERT_TRUE(first.result.has_value()) << first.result.error();
    auto second = create("dup", "true");
    ASSERT_FALSE(second.result.has_value());
    EXPECT_EQ(second.result.error(), "Session 'dup' already exists");

    EXPECT_EQ(m_manager.writer("nope").error(), "Session 'nope' not found");
    EXPECT_EQ(m_manager.resize(PtyResizeMessage { "nope", 10, 10 }).error(), "Session 'nope' not found");
    m_manager.kill("nope"); // not an error

    auto writer = m_manager.writer("dup");
    ASSERT_TRUE(writer.has_value());
    m_manager.kill("dup");
    auto exit = first.sink->wait_for_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->at("exitCode"), -1);
    // A writer taken before the end fails with the stopped text.
    auto written = (*writer)->write_all("echo late\n");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Failed to write to PTY: PTY session stopped");

    // Once the killed session has ended, its id can be used again.
    auto again = create("dup", "true");
    EXPECT_TRUE(again.result.has_value());
}

TEST_F(PtyManagerTest, KillEndsTheWholeSessionBackgroundJobsIncluded)
{
    // An interactive shell with two background jobs, one ignoring SIGHUP, and a stopped job.
    auto started = create("jobs", "");
    ASSERT_TRUE(started.result.has_value()) << started.result.error();
    pid_t pid = static_cast<pid_t>(*started.result->pid);
    // One job ignores SIGHUP, so a hangup alone would not end it, and another stops itself. The
    // quotes in started-''jobs keep the echoed input from matching the needle.
    input("jobs", "sleep 1000 & (trap '' HUP; exec sleep 1001) & sh -c 'kill -STOP $$; sleep 1002' & echo started-''jobs\n");
    ASSERT_TRUE(started.sink->wait_for_output("started-jobs\r\n"));
    std::vector<pid_t> members;
    // Polls up to 200 times at 10 ms, about two seconds, until at least four members are listed:
    // the shell and its three jobs.
    for (int attempt = 0; attempt < 200 && members.size() < 4; ++attempt) {
        members = session_members(pid);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(members.size(), 4u);

    m_manager.kill("jobs");
    auto exit = started.sink->wait_for_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->at("exitCode"), -1);
    EXPECT_TRUE(session_members(pid).empty());
    // Every process seen before the kill must be gone, the stopped one and the one ignoring SIGHUP
    // included.
    for (pid_t member : members)
        EXPECT_FALSE(process_exists(member)) << member << " remains";
}

TEST_F(PtyManagerTest, AShellThatExitsTakesItsLeftoverJobsWithIt)
{
    // The background job's pid is the only output, so stoi can read it. The job ignores SIGHUP,
    // yet it must be gone once the shell exits with 4.
    auto started = create("leftover", "(trap '' HUP; exec sleep 1003) & echo $!; exit 4");
    ASSERT_TRUE(started.result.has_value()) << started.result.error();
    auto exit = started.sink->wait_for_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->at("exitCode"), 4);
    pid_t job = std::stoi(started.sink->output());
    EXPECT_FALSE(process_exists(job));
}

TEST_F(PtyManagerTest, CreateKillCyclesLeaveNoZombieAndNoDescriptor)
{
    // One cycle first, so lazily created runtime descriptors are counted in the baseline.
    {
        auto warm = create("cycle", "sleep 30");
        ASSERT_TRUE(warm.result.has_value());
        m_manager.kill("cycle");
        ASSERT_TRUE(warm.sink->wait_for_exit().has_value());
        ASSERT_TRUE(m_manager.wait_until_empty(2000ms));
    }
    auto descriptors = open_descriptors();
    for (int cycle = 0; cycle < 100; ++cycle) {
        // Odd cycles run a command and even cycles an interactive shell, so both kinds are checked
        // for leaks.
        auto started = create("cycle", cycle % 2 ? "sleep 30" : "");
        ASSERT_TRUE(started.result.has_value()) << started.result.error();
        m_manager.kill("cycle");
        ASSERT_TRUE(started.sink->wait_for_exit().has_value()) << cycle;
        ASSERT_TRUE(m_manager.wait_until_empty(2000ms));
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    siginfo_t info {};
    // WNOWAIT leaves a found child unreaped, and WNOHANG returns at once. waitid gives 0 with
    // si_pid 0 when no child has exited, and fails when there are no children, so either outcome
    // means no zombie.
    int waited = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    EXPECT_TRUE(waited != 0 || info.si_pid == 0) << "zombie " << info.si_pid;
    // A live session holds one active operation in the gate, so the count must be back to zero.
    EXPECT_EQ(m_gate.snapshot().active_operations, 0u);
}

TEST_F(PtyManagerTest, APageThatIsGoneEndsItsSessions)
{
    // A new document: an idle shell of the old one ends at once, and its id is free again.
    auto idle = create("idle", "");
    ASSERT_TRUE(idle.result.has_value()) << idle.result.error();
    pid_t pid = static_cast<pid_t>(*idle.result->pid);
    auto stale_generation = m_manager.page_generation();
    // The count is of sessions ended, here only the idle shell. The generation read just before
    // now belongs to the old page.
    EXPECT_EQ(m_manager.end_previous_page_sessions(), 1u);
    ASSERT_TRUE(idle.sink->wait_for_exit().has_value());
    EXPECT_TRUE(m_manager.wait_until_empty(2000ms));
    EXPECT_FALSE(process_exists(pid));

    // A create that the old document asked for is refused.
    auto parsed = parse_create_message(json { { "sessionId", "late" }, { "command", "" } });
    auto late = m_manager.create(std::move(*parsed), std::make_unique<Forward>(std::make_shared<PageSink>()), m_io.get_executor(), stale_generation);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), PAGE_REPLACED);

    // A channel that fails on output stops its session.
    auto talking = create("talking", "");
    ASSERT_TRUE(talking.result.has_value());
    // The quotes keep the echoed input from matching; the prompt may come between the two.
    input("talking", "echo rea''dy\n");
    ASSERT_TRUE(talking.sink->wait_for_output("ready\r\n"));
    // After go_away, send fails, so the shell's next output makes the manager stop the session
    // without any kill.
    talking.sink->go_away();
    input("talking", "echo hello\n");
    EXPECT_TRUE(m_manager.wait_until_empty(3000ms));
}

TEST_F(PtyManagerTest, ASlowPageHoldsOutputBackAndInputStillInterrupts)
{
    auto started = create("flood", "yes");
    ASSERT_TRUE(started.result.has_value()) << started.result.error();
    ASSERT_TRUE(started.sink->wait_for_output("y\r\ny\r\n"));
    // Once room is withheld and 50 ms have passed, one message already in flight may still arrive,
    // but no more in the next 100 ms.
    started.sink->set_room(false);
    std::this_thread::sleep_for(50ms);
    auto held = started.sink->messages().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(started.sink->messages().size(), held + 1) << "no reads while the page has no room";

    // Ctrl-C reaches the terminal while its output is held back.
    input("flood", "\x03");
    started.sink->set_room(true);
    auto exit = started.sink->wait_for_exit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->at("exitCode"), -1);
}

TEST_F(PtyManagerTest, TheGateRefusesInstallationWhileASessionLives)
{
    auto started = create("gate", "sleep 30");
    ASSERT_TRUE(started.result.has_value());
    // A live session counts as one active operation, which makes admit_installation refuse.
    EXPECT_EQ(m_gate.snapshot().active_operations, 1u);
    auto refused = m_gate.admit_installation();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), update_safety::INSTALL_REFUSED_ACTIVE_WORK);
    m_manager.kill("gate");
    ASSERT_TRUE(started.sink->wait_for_exit().has_value());
    EXPECT_EQ(m_gate.snapshot().active_operations, 0u);

    // Once an installation is admitted, no new session starts.
    ASSERT_TRUE(m_gate.admit_installation().has_value());
    auto refused_create = create("gate", "true");
    ASSERT_FALSE(refused_create.result.has_value());
    EXPECT_EQ(refused_create.result.error(), update_safety::OPERATION_REFUSED_INSTALLING);
    m_gate.installation_failed();
}

TEST_F(PtyManagerTest, KillAllEmptiesTheTableForExit)
{
    std::vector<Started> sessions;
    for (int i = 0; i < 4; ++i) {
        // Odd sessions ignore SIGHUP, yet they must still be gone after kill_all.
        sessions.push_back(create("exit" + std::to_string(i), i % 2 ? "trap '' HUP; sleep 100" : ""));
        ASSERT_TRUE(sessions.back().result.has_value());
    }
    // kill_all returns the number of sessions it ended.
    EXPECT_EQ(m_manager.kill_all(), 4u);
    EXPECT_TRUE(m_manager.wait_until_empty(2000ms));
    for (auto& session : sessions) {
        ASSERT_TRUE(session.sink->wait_for_exit().has_value());
        EXPECT_FALSE(process_exists(static_cast<pid_t>(*session.result->pid)));
    }
}

TEST_F(PtyManagerTest, ASpawnFailureRegistersNothing)
{
    // A cwd that does not exist makes the spawn fail. The message has no type field, which
    // parse_create_message does not need.
    json message = { { "sessionId", "bad" }, { "command", "true" }, { "cwd", "/nonexistent/dir" } };
    auto parsed = parse_create_message(message);
    auto result = m_manager.create(std::move(*parsed), std::make_unique<Forward>(std::make_shared<PageSink>()), m_io.get_executor(), m_manager.page_generation());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("Failed to spawn command: ")) << result.error();
    // Neither the table nor the gate keeps anything from the failed create.
    EXPECT_EQ(m_manager.size(), 0u);
    EXPECT_EQ(m_gate.snapshot().active_operations, 0u);
}

} // namespace
} // namespace vantorix::pty
