// The activity log: one line per operation, through the real command bodies against a loopback
// authorization endpoint; no content in the file; rotation; whole lines under concurrency; a log
// that cannot be written; and the pause that refuses authorized operations before redemption.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "activity/activity.h"
#include "app/agent_work_switch.h"
#include "app/command_table.h"
#include "app/wiring.h"
#include "authorization/agent_work.h"
#include "pty/pty_manager.h"
#include "runtime/runtime.h"
#include "shell/command.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

namespace vantorix::activity {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeAppHandle;
using testing::LogCapture;

// Every authorized call in these tests carries this 64-character id. The loopback endpoint
// approves a redemption without reading the request, so the value's content never matters.
const std::string AUTHORIZATION_ID(64, 'a');

// Makes a fresh directory under /tmp when constructed and removes it, with everything in it, when
// destroyed.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/vantorix-activity-XXXXXX";
        // mkdtemp fills in the X's of the local buffer in place and returns that buffer. m_path
        // copies it before the buffer goes out of scope.
        m_path = ::mkdtemp(pattern);
    }
    ~TempDir()
    {
        std::error_code ignored;
        // The error_code overloads keep a cleanup failure from throwing out of the destructor.
        // Resetting the owner bits first lets remove_all proceed even if the directory's own mode
        // was narrowed.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Reads the file byte for byte in binary mode. A file that cannot be opened yields an empty
// string.
std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parses each newline-ended line as its own JSON document. ordered_json keeps the key order as
// written, so a dump can be compared with an expected line as text. A line that is not JSON throws
// and fails the test.
std::vector<ordered_json> read_lines(const std::filesystem::path& path)
{
    std::vector<ordered_json> lines;
    std::istringstream text(read_text(path));
    for (std::string line; std::getline(text, line);)
        lines.push_back(ordered_json::parse(line));
    return lines;
}

// A loopback authorization endpoint that approves every redemption and counts them.
class Endpoint {
public:
    Endpoint()
    {
        // Binding to a free loopback port before the listening thread starts means m_port is known
        // when the constructor returns, so page_url and origin can use it at once. The handler
        // ignores the request body and always answers approved.
        m_server.Post("/api/desktop/authorized-operation", [this](const httplib::Request&, httplib::Response& response) {
            ++redemptions;
            // The person pauses while this redemption is on its way.
            if (pause_during_redemption)
                agent_work::set_paused(true);
            response.set_content(R"({"approved":true})", "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~Endpoint()
    {
        // stop makes listen_after_bind return; without it, join would block forever.
        m_server.stop();
        m_thread.join();
    }
    // The fixture points the webview at this URL. origin() is the same address without the path,
    // and it is what every expected log line records as its origin.
    std::string page_url() const { return "http://localhost:" + std::to_string(m_port) + "/chat"; }
    std::string origin() const { return "http://localhost:" + std::to_string(m_port); }

    // These are atomic because the server thread writes them while the test thread reads or sets
    // them.
    std::atomic<int> redemptions { 0 };
    std::atomic<bool> pause_during_redemption { false };

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

// Builds a fake app with its data directory and registered states, an ActivityLog in its own state
// folder, and a main webview on the endpoint's page. Commands dispatched here therefore come from
// the endpoint's origin, and their lines land in this log.
class ActivityTest : public ::testing::Test {
protected:
    ActivityTest()
    {
        app.data_directory = data.path();
        app::register_builder_states(app);
        log = std::make_shared<ActivityLog>(Settings { .directory = state.path() / "com.vantorix.desktop" });
        // Putting the log in app state is what the tests rely on: the commands they dispatch write
        // their lines into log->file().
        app.manage(log);
        view = app.add_webview("main", endpoint.page_url());
    }
    ~ActivityTest() override
    {
        // The pause is process-wide state in agent_work, so it is cleared here to keep a paused
        // test from leaking into the next one. Terminals a test opened are killed, with up to 5 s
        // to exit, so no pty child outlives the fixture's temporary folders.
        agent_work::set_paused(false);
        if (auto* terminals = app.state<pty::PtyManager>(); terminals && terminals->kill_all() > 0)
            terminals->wait_until_empty(std::chrono::seconds(5));
    }

    // Runs the command's row and waits for its answer: (ok, JSON text).
    std::pair<bool, std::string> invoke(const std::string& command, json args)
    {
        // The promise is held through a shared_ptr that the callback copies. It therefore stays
        // alive even if invoke has already returned on timeout and the answer arrives later.
        auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = answer->get_future();
        auto invocation = std::make_shared<shell::Invocation>(command, std::move(args), view,
            [answer](bool ok, std::string text) { answer->set_value({ ok, std::move(text) }); });
        // dispatch_invocation returns false for a name with no row, so this catches a misspelt
        // command at once.
        EXPECT_TRUE(app::dispatch_invocation(context, invocation)) << command;
        // After 20 s without an answer, the call counts as a failure with the text "no answer"
        // instead of hanging the test.
        if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return { false, "no answer" };
        return future.get();
    }
    // The authorization id and the message become top-level arguments. Extra keys, such as a
    // channel for events or data, sit beside them.
    std::pair<bool, std::string> authorized(const std::string& command, json message, json extra = json::object())
    {
        extra["authorizationId"] = AUTHORIZATION_ID;
        extra["message"] = std::move(message);
        return invoke(command, std::move(extra));
    }
    std::vector<ordered_json> lines()
    {
        // The log is flushed first so that entries still buffered reach the file before it is
        // read.
        log->flush();
        return read_lines(log->file());
    }

    // The temporary folders are declared first, so they are destroyed last, after the log, app and
    // endpoint that use paths inside them.
    TempDir state;
    TempDir data;
    TempDir work;
    Endpoint endpoint;
    FakeAppHandle app;
    runtime::Runtime runtime;
    // This is declared after app and runtime, so both exist before the context takes references to
    // them.
    shell::CommandContext context { app, runtime };
    std::shared_ptr<ActivityLog> log;
    std::shared_ptr<testing::FakeWebview> view;
};

TEST_F(ActivityTest, EveryKindOfOperationLeavesOneLineThatNamesItAndNeverItsContent)
{
    auto file = (work.path() / "notes.txt").string();
    // The fake save dialog returns this path, which is why the save row expects it in its line.
    app.fake_dialogs.save_answer = (work.path() / "report.txt").string();
    struct Case {
        std::string command;
        json message; // null for the commands without authorization
        json extra;
        ordered_json expected; // the line without its time
    };
    const std::string origin = endpoint.origin();
    // The digest is not known in advance. This placeholder only marks that a line must have one,
    // and the loop swaps in the real value.
    const std::string digest_placeholder = "<digest>";
    // The cases run in order and depend on one another: pty_create opens session t1, which the
    // input, resize and kill rows then use, and file_write creates notes.txt before file_read
    // reads it. Each SECRET value goes into the input only and never into an expected line. The
    // sizes are counted from those inputs: "echo SECRET-INPUT\n" is 4 + 1 + 12 + 1 = 18 input
    // bytes, "SECRET-INPUT" is 12, and "SECRET-CONTENT" is 14 bytes.
    std::vector<Case> cases = {
        { "execute_authorized_stream_command",
            { { "type", "command" }, { "commandId", "c1" }, { "command", "cat >/dev/null; echo done" }, { "cwd", work.path().string() },
                { "stdin", "SECRET-STDIN" }, { "env", { { "API_TOKEN", "SECRET-ENV" } } } },
            { { "onEvent", "vantorix-channel:1" } },
            { { "origin", origin }, { "operation", "stream_command" }, { "command", "cat >/dev/null; echo done" }, { "cwd", work.path().string() },
                { "commandId", "c1" }, { "authorizationId", AUTHORIZATION_ID }, { "digest", digest_placeholder }, { "outcome", "exited" },
                { "exitCode", 0 } } },
        { "execute_authorized_pty_create",
            { { "type", "pty_create" }, { "sessionId", "t1" }, { "command", "" }, { "cols", 100 }, { "rows", 30 },
                { "env", { { "API_TOKEN", "SECRET-ENV" } } } },
            { { "onData", "vantorix-channel:2" } },
            { { "origin", origin }, { "operation", "pty_create" }, { "sessionId", "t1" }, { "cols", 100 }, { "rows", 30 },
                { "authorizationId", AUTHORIZATION_ID }, { "digest", digest_placeholder }, { "outcome", "approved" } } },
        { "execute_authorized_pty_input", { { "type", "pty_input" }, { "sessionId", "t1" }, { "data", "echo SECRET-INPUT\n" } }, json::object(),
            { { "origin", origin }, { "operation", "pty_input" }, { "sessionId", "t1" }, { "inputBytes", 18 },
                { "authorizationId", AUTHORIZATION_ID }, { "digest", digest_placeholder }, { "outcome", "approved" } } },
        { "execute_authorized_pty_resize", { { "type", "pty_resize" }, { "sessionId", "t1" }, { "cols", 90 }, { "rows", 20 } }, json::object(),
            { { "origin", origin }, { "operation", "pty_resize" }, { "sessionId", "t1" }, { "cols", 90 }, { "rows", 20 },
                { "authorizationId", AUTHORIZATION_ID }, { "digest", digest_placeholder }, { "outcome", "approved" } } },
        { "execute_authorized_pty_kill", { { "type", "pty_kill" }, { "sessionId", "t1" } }, json::object(),
            { { "origin", origin }, { "operation", "pty_kill" }, { "sessionId", "t1" }, { "authorizationId", AUTHORIZATION_ID },
                { "digest", digest_placeholder }, { "outcome", "approved" } } },
        // The kill a page may send without authorization is logged too.
        { "execute_pty_kill", nullptr, { { "sessionId", "t1" } },
            { { "origin", origin }, { "operation", "pty_kill" }, { "sessionId", "t1" }, { "outcome", "approved" } } },
        { "authorized_desktop_file_request",
            { { "type", "file_write" }, { "path", file }, { "content", "SECRET-CONTENT" }, { "allowedRoot", work.path().string() } },
            json::object(),
            { { "origin", origin }, { "operation", "file_write" }, { "path", file }, { "bytes", 14 }, { "authorizationId", AUTHORIZATION_ID },
                { "digest", digest_placeholder }, { "outcome", "approved" } } },
        { "authorized_desktop_file_request", { { "type", "file_read" }, { "path", file } }, json::object(),
            { { "origin", origin }, { "operation", "file_read" }, { "path", file }, { "authorizationId", AUTHORIZATION_ID },
                { "digest", digest_placeholder }, { "outcome", "approved" } } },
        // Approved, then refused: the message's type is not this command's.
        { "execute_authorized_pty_kill", { { "type", "pty_input" }, { "sessionId", "t1" }, { "data", "SECRET-INPUT" } }, json::object(),
            { { "origin", origin }, { "operation", "pty_kill" }, { "sessionId", "t1" }, { "inputBytes", 12 },
                { "authorizationId", AUTHORIZATION_ID }, { "digest", digest_placeholder }, { "outcome", "refused" },
                { "message", "Desktop operation type is not allowed here" } } },
        { "save_file_with_dialog", nullptr, { { "filename", "report.txt" }, { "content", "SECRET-CONTENT" } },
            { { "origin", origin }, { "operation", "save" }, { "filename", "report.txt" }, { "path", (work.path() / "report.txt").string() },
                { "bytes", 14 }, { "outcome", "approved" } } },
        { "write_generated_text_attachment", nullptr, { { "attachmentId", "a1" }, { "fileName", "paste.txt" }, { "content", "SECRET-CONTENT" } },
            { { "origin", origin }, { "operation", "attachment_write" }, { "attachmentId", "a1" }, { "fileName", "paste.txt" }, { "bytes", 14 },
                { "path", "<path>" }, { "outcome", "approved" } } },
        { "remove_generated_text_attachment", nullptr, { { "attachmentId", "a1" }, { "fileName", "paste.txt" } },
            { { "origin", origin }, { "operation", "attachment_remove" }, { "attachmentId", "a1" }, { "fileName", "paste.txt" },
                { "outcome", "approved" } } },
    };

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& row = cases[i];
        // Counting the lines before each call lets the test require exactly one new line per
        // operation.
        auto before = lines().size();
        // A null message marks a command that needs no authorization, so its extra object is
        // passed as the whole argument set.
        auto [ok, text] = row.message.is_null() ? invoke(row.command, row.extra) : authorized(row.command, row.message, row.extra);
        // Refused rows answer with ok false, so ok is checked only for the rest.
        if (row.expected["outcome"] != "refused")
            EXPECT_TRUE(ok) << row.command << ": " << text;
        auto now = lines();
        ASSERT_EQ(now.size(), before + 1) << "case " << i << " " << row.command;
        auto line = now.back();
        ASSERT_TRUE(line["time"].is_string());
        // The time must be UTC with millisecond precision and a trailing Z.
        EXPECT_TRUE(std::regex_match(line["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << line.dump();
        // Removing the time leaves only fields whose values can be predicted, so the rest can be
        // compared exactly.
        line.erase("time");
        auto expected = row.expected;
        if (expected.contains("digest")) {
            ASSERT_TRUE(line["digest"].is_string()) << line.dump();
            EXPECT_EQ(line["digest"].get<std::string>().size(), 64u) << line.dump();
            // Once the digest is checked to be 64 characters, it is copied into the expected line.
            // The comparison then ignores its value but still checks its position among the keys.
            expected["digest"] = line["digest"];
        }
        // An attachment's stored path cannot be predicted, so the real one is copied across. If
        // the line has no path, "missing" makes the comparison fail.
        if (expected.contains("path") && expected["path"] == "<path>")
            expected["path"] = line.value("path", std::string("missing"));
        // Comparing the dumps of ordered_json values checks key order as well as the values.
        EXPECT_EQ(line.dump(), expected.dump()) << "case " << i;
    }

    auto whole = read_text(log->file());
    // The whole file, across all twelve operations, must contain no stdin, environment, input or
    // file content.
    EXPECT_EQ(whole.find("SECRET"), std::string::npos) << whole;
    struct stat status { };
    ASSERT_EQ(::stat(log->file().c_str(), &status), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so the file must be
    // exactly owner read and write.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(ActivityTest, WhilePausedAuthorizedOperationsAreRefusedBeforeRedemptionAndResumeLetsThemRun)
{
    auto file = work.path() / "paused.txt";
    // This one write message is reused: refused while paused, accepted after resume, and refused
    // again when the pause begins mid-redemption.
    json write { { "type", "file_write" }, { "path", file.string() }, { "content", "x" }, { "allowedRoot", work.path().string() } };

    app::AgentWorkSwitch toggle(runtime, {});
    // Stopping sends exactly one event, to the main window, carrying paused true.
    toggle.stop_and_pause(app);
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].event, "desktop-agent-work");
    EXPECT_EQ(app.events[0].payload.dump(), R"({"paused":true})");
    EXPECT_EQ(app.events[0].target, "main");
    // The command answers with JSON text, so the paused flag comes back as the string "true".
    EXPECT_EQ(invoke("get_agent_work_paused", json::object()), std::pair(true, std::string("true")));

    // One row for each kind of authorized operation: a file write, a streamed command and a pty
    // session.
    for (const auto& [command, message, extra] : std::vector<std::tuple<std::string, json, json>> {
             { "authorized_desktop_file_request", write, json::object() },
             { "execute_authorized_stream_command", { { "type", "command" }, { "commandId", "p1" }, { "command", "true" } },
                 { { "onEvent", "vantorix-channel:1" } } },
             { "execute_authorized_pty_create", { { "type", "pty_create" }, { "sessionId", "p" }, { "command", "" } },
                 { { "onData", "vantorix-channel:2" } } },
         }) {
        auto [ok, text] = authorized(command, message, extra);
        EXPECT_FALSE(ok) << command;
        // The answer text is a JSON-encoded string, hence the surrounding quotes.
        EXPECT_EQ(text, "\"Agent work is paused on this desktop\"") << command;
        // Each refusal still leaves a line, with outcome refused and the same message.
        auto line = lines().back();
        EXPECT_EQ(line["outcome"], "refused") << line.dump();
        EXPECT_EQ(line["message"], "Agent work is paused on this desktop") << line.dump();
    }
    // Zero redemptions shows the refusals happened before the endpoint was ever contacted.
    EXPECT_EQ(endpoint.redemptions.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(file));

    // Resuming sends a second event with paused false.
    toggle.resume(app);
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[1].payload.dump(), R"({"paused":false})");
    EXPECT_EQ(invoke("get_agent_work_paused", json::object()), std::pair(true, std::string("false")));
    auto [ok, text] = authorized("authorized_desktop_file_request", write);
    EXPECT_TRUE(ok) << text;
    // Exactly one redemption shows that only this call, after resume, reached the endpoint.
    EXPECT_EQ(endpoint.redemptions.load(), 1);
    EXPECT_TRUE(std::filesystem::exists(file));

    // A pause that begins while the redemption is on its way: the approval arrives, the write does not happen.
    std::filesystem::remove(file);
    endpoint.pause_during_redemption = true;
    std::tie(ok, text) = authorized("authorized_desktop_file_request", write);
    // The endpoint approved, but the pause set during redemption still turns the answer into a
    // refusal, and the file is not written.
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "\"Agent work is paused on this desktop\"");
    EXPECT_FALSE(std::filesystem::exists(file));

    auto all = lines();
    std::vector<std::string> operations;
    for (const auto& line : all)
        operations.push_back(line["operation"]);
    // Nothing before the stop logged a line in this test, so stopping must have produced the first
    // line; resuming leaves one too.
    EXPECT_EQ(operations.front(), "stop_all_agent_work");
    EXPECT_NE(std::find(operations.begin(), operations.end(), "resume_agent_work"), operations.end());
}

TEST(ActivityLog, RotatesAtTheLimitKeepingOneOlderFile)
{
    TempDir state;
    auto directory = state.path() / "log";
    // The limit is 8 KiB. The 400 lines must together exceed it for an older file to exist at all.
    constexpr std::uint64_t LIMIT = 8 * 1024;
    {
        // The inner scope destroys the log before its files are inspected.
        ActivityLog log(Settings { .directory = directory, .rotate_at = LIMIT });
        for (int i = 0; i < 400; ++i) {
            Entry entry;
            entry.operation = "stream_command";
            entry.details = { { "command", "echo " + std::to_string(i) } };
            entry.outcome = "exited";
            entry.exit_code = 0;
            log.record(std::move(entry));
        }
        log.flush();
    }
    auto current = directory / FILE_NAME;
    auto older = directory / OLDER_FILE_NAME;
    ASSERT_TRUE(std::filesystem::exists(older));
    // Neither file may exceed the limit, so rotation must happen before a line would push the
    // current file over.
    EXPECT_LE(std::filesystem::file_size(current), LIMIT);
    EXPECT_LE(std::filesystem::file_size(older), LIMIT);
    // The older file was filled almost to the limit before rotating, so it lost less than 200
    // bytes to the line that did not fit.
    EXPECT_GT(std::filesystem::file_size(older), LIMIT - 200);
    // Only one older generation is kept; a second rotation replaces it instead of shifting it to a
    // .2 file.
    EXPECT_FALSE(std::filesystem::exists(directory / "activity.jsonl.2"));
    // The two files hold the newest lines, in order, ending with the last one recorded.
    auto newer = read_lines(current);
    auto before = read_lines(older);
    ASSERT_FALSE(newer.empty());
    EXPECT_EQ(newer.back()["command"], "echo 399");
    // No line may be lost across the boundary. For example, if the current file holds 50 lines
    // (echo 350 to echo 399), the older one must end with echo 349, which is 399 minus 50.
    EXPECT_EQ(before.back()["command"].get<std::string>(), "echo " + std::to_string(399 - newer.size()));
    struct stat status { };
    ASSERT_EQ(::stat(current.c_str(), &status), 0);
    // The file recreated by rotation keeps the owner-only 0600 mode.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST(ActivityLog, ConcurrentWritersNeverInterleaveInsideALine)
{
    TempDir state;
    auto directory = state.path() / "log";
    // Six threads of 300 lines each make 1800 lines in all.
    constexpr int THREADS = 6;
    constexpr int PER_THREAD = 300;
    {
        // Two logs on one file stand in for two writers that share nothing but the file.
        ActivityLog first(Settings { .directory = directory });
        // Both instances use the same directory, so they append to the same file name.
        ActivityLog second(Settings { .directory = directory });
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < PER_THREAD; ++i) {
                    Entry entry;
                    entry.operation = "stream_command";
                    // Long lines: several pages each, so a torn write would show.
                    entry.details = { { "command", std::string(5000 + i, static_cast<char>('a' + t)) }, { "thread", t }, { "index", i } };
                    entry.outcome = "exited";
                    (t % 2 ? first : second).record(std::move(entry));
                }
            });
        // All threads are joined inside the scope, so both logs are destroyed, with every line
        // recorded, before the file is read.
        for (auto& thread : threads)
            thread.join();
    }
    std::istringstream text(read_text(directory / FILE_NAME));
    int count = 0;
    std::vector<int> next(THREADS, 0);
    for (std::string line; std::getline(text, line); ++count) {
        // Parsing without exceptions returns a non-object value for a torn line, so the assertion
        // can name the line number.
        auto parsed = ordered_json::parse(line, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << "line " << count << " is torn";
        int t = parsed["thread"];
        int i = parsed["index"];
        // The command text must arrive whole, with the length and letter that thread and index
        // predict.
        EXPECT_EQ(parsed["command"], std::string(5000 + i, static_cast<char>('a' + t)));
        // next[t] holds the index expected next from thread t. Each thread records its lines one
        // after another, so they must appear in that order even though they went through two logs.
        EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
    }
    // The count must be exactly 6 times 300, so no line was lost or split into two.
    EXPECT_EQ(count, THREADS * PER_THREAD);
}

TEST_F(ActivityTest, ALogThatCannotBeWrittenCostsAWarningNeverAnOperation)
{
    LogCapture logs;
    // A folder the log cannot write in: read-only, or (for root, who writes anywhere) a file in the folder's place.
    auto blocked = state.path() / "blocked";
    // Root ignores permission bits, so for root a regular file takes the folder's place and the
    // log's folder cannot be created beneath it.
    if (::geteuid() == 0)
        std::ofstream(blocked) << "not a folder";
    else {
        std::filesystem::create_directory(blocked);
        // Read and exec without write leave the folder listable, but nothing can be created inside
        // it.
        std::filesystem::permissions(blocked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    auto unwritable = std::make_shared<ActivityLog>(Settings { .directory = blocked / "com.vantorix.desktop" });
    // A second fake app holds the unwritable log, leaving the fixture's working log out of this
    // test.
    FakeAppHandle other;
    other.data_directory = data.path();
    app::register_builder_states(other);
    other.manage(unwritable);
    auto page = other.add_webview("main", endpoint.page_url());
    shell::CommandContext other_context { other, runtime };

    auto file = work.path() / "still-written.txt";
    // Three writes go through the full authorized path. Each must succeed even though its log line
    // cannot reach the disk.
    for (int i = 0; i < 3; ++i) {
        auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
        auto future = answer->get_future();
        json args { { "authorizationId", AUTHORIZATION_ID },
            { "message", { { "type", "file_write" }, { "path", file.string() }, { "content", "ok" }, { "allowedRoot", work.path().string() } } } };
        auto invocation = std::make_shared<shell::Invocation>("authorized_desktop_file_request", args, page,
            [answer](bool ok, std::string text) { answer->set_value({ ok, std::move(text) }); });
        ASSERT_TRUE(app::dispatch_invocation(other_context, invocation));
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto [ok, text] = future.get();
        EXPECT_TRUE(ok) << text;
    }
    unwritable->flush();
    // The file holds "ok" because each write replaced the content with the same two bytes.
    EXPECT_EQ(read_text(file), "ok");
    int warnings = 0;
    for (const auto& record : logs.records())
        if (record.level == spdlog::level::warn && record.target == "vantorix_desktop_lib::activity")
            ++warnings;
    // Three failed lines produce a single warning, so a broken log does not flood the application
    // log.
    EXPECT_EQ(warnings, 1) << logs.all_text();
    // The viewer still has the lines.
    EXPECT_EQ(unwritable->recent().size(), 3u);
}

} // namespace
} // namespace vantorix::activity
