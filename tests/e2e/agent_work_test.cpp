// Stopping and pausing all agent work from the menu in the real window, the activity log it
// leaves behind, and the Agent Activity window.

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"

namespace vantorix::e2e {
namespace {

// Equal to the id the page uses for its file write ("cc" repeated 32 times), so only that write's
// approval is held back.
const std::string HELD_ID(64, 'c');

// Two long streamed commands, a terminal and a file write whose approval the test holds back;
// then, once the desktop says it paused, what the page sees; then, after the resume, one more run.
const char* PAGE = R"(
    const paused = [];
    await window.__VANTORIX__.listen("desktop-agent-work", (event) => { paused.push(event.payload); });
    const until = (predicate) => new Promise((resolve) => {
        const check = () => predicate() ? resolve() : setTimeout(check, 20);
        check();
    });
    const authorized = (command, message, extra = {}, id = "ab".repeat(32)) =>
        window.__VANTORIX__.invoke(command, { authorizationId: id, message, ...extra });
    const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));

    const runs = {};
    const stream = (id) => {
        const channel = new window.__VANTORIX__.Channel();
        runs[id] = { events: [] };
        channel.onmessage = (event) => runs[id].events.push(event);
        runs[id].answer = settle(authorized("execute_authorized_stream_command",
            { type: "command", commandId: id, command: "echo pid $$; sleep 7171", timeout: 600000 }, { onEvent: channel }));
    };
    stream("s1");
    stream("s2");
    const terminal = [];
    const terminalChannel = new window.__VANTORIX__.Channel();
    terminalChannel.onmessage = (message) => terminal.push(message);
    await authorized("execute_authorized_pty_create", { type: "pty_create", sessionId: "t1", command: "echo tpid $$; sleep 7171" },
        { onData: terminalChannel });
    const pidOf = (text) => (text.match(/pid (\d+)/) || [])[1];
    await until(() => ["s1", "s2"].every((id) => runs[id].events.some((event) => event.type === "stdout" && pidOf(event.data)))
        && pidOf(terminal.join("")));
    const write = settle(authorized("authorized_desktop_file_request",
        { type: "file_write", path: "__FILE__", content: "written", allowedRoot: "__ROOT__" }, {}, "cc".repeat(32)));
    await report("running", {
        streams: ["s1", "s2"].map((id) => pidOf(runs[id].events.find((event) => event.type === "stdout").data)),
        terminal: pidOf(terminal.join("")),
        paused: await window.__VANTORIX__.invoke("get_agent_work_paused", {}) });

    await until(() => paused.length >= 1);
    const answers = await Promise.all(["s1", "s2"].map((id) => runs[id].answer));
    await until(() => terminal.some((message) => message.startsWith('{"exitCode":')));
    const refused = {};
    for (const [name, attempt] of Object.entries({
        stream: () => authorized("execute_authorized_stream_command", { type: "command", commandId: "s3", command: "echo no" },
            { onEvent: new window.__VANTORIX__.Channel() }),
        terminal: () => authorized("execute_authorized_pty_create", { type: "pty_create", sessionId: "t2", command: "" },
            { onData: new window.__VANTORIX__.Channel() }),
        input: () => authorized("execute_authorized_pty_input", { type: "pty_input", sessionId: "t1", data: "x" }),
        file: () => authorized("authorized_desktop_file_request", { type: "file_read", path: "__FILE__" }),
    }))
        refused[name] = await settle(attempt());
    await report("paused", {
        events: paused.slice(),
        answers,
        exits: ["s1", "s2"].map((id) => runs[id].events[runs[id].events.length - 1]),
        terminalExit: terminal[terminal.length - 1],
        write: await write,
        refused,
        paused: await window.__VANTORIX__.invoke("get_agent_work_paused", {}) });

    await until(() => paused.length >= 2);
    const again = new window.__VANTORIX__.Channel();
    const events = [];
    again.onmessage = (event) => events.push(event);
    const answer = await settle(authorized("execute_authorized_stream_command", { type: "command", commandId: "s4", command: "echo again" },
        { onEvent: again }));
    await report("resumed", { events: paused.slice(), answer, output: events,
        paused: await window.__VANTORIX__.invoke("get_agent_work_paused", {}) });
)";

// Polls /proc/<pid> up to 100 times, 50 ms apart, which allows about 5 seconds for the process to
// disappear.
bool gone(const std::string& pid)
{
    for (int i = 0; i < 100; ++i) {
        if (!std::filesystem::exists("/proc/" + pid))
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The activity log has one JSON object per line. A malformed line makes parse throw, and the test
// fails.
std::vector<ordered_json> activity_lines(const std::filesystem::path& home)
{
    std::vector<ordered_json> lines;
    std::istringstream text(read_text(home / ".local/state/com.vantorix.desktop/activity.jsonl"));
    for (std::string line; std::getline(text, line);)
        lines.push_back(ordered_json::parse(line));
    return lines;
}

TEST(AgentWork, TheMenuStopsEverythingPausesUntilResumedAndTheLogShowsIt)
{
    TempDir home;
    WebApp web;
    auto root = home.path() / "project";
    std::filesystem::create_directories(root);
    auto file = root / "held.txt";
    std::string page = PAGE;
    // Each search starts again from the beginning after a replacement, so a replacement value must
    // not contain its own key.
    for (auto [key, value] : { std::pair { std::string("__FILE__"), file.string() }, std::pair { std::string("__ROOT__"), root.string() } })
        for (auto at = page.find(key); at != std::string::npos; at = page.find(key))
            page.replace(at, key.size(), value);
    web.page("/work", page);
    web.hold_redemptions_of(HELD_ID);
    // SHELL is set to /bin/sh so the commands and the terminal run under a known shell.
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/work"), .env = { { "SHELL", "/bin/sh" } } });

    // This report comes only after both streams and the terminal have printed their pids and the
    // file write has been requested.
    auto running = web.wait_report("running", 30s);
    ASSERT_TRUE(running) << desktop.log_text();
    EXPECT_EQ((*running)["paused"], false);
    // Two streams, the terminal and the held file write have reached the endpoint.
    ASSERT_TRUE(web.wait_redemptions(4)) << desktop.log_text();
    // The pattern "[7]171" matches "sleep 7171" but not pgrep's own command line, which contains
    // the brackets.
    EXPECT_NE(shell_output("pgrep -c -f 'sleep [7]171'"), "0");

    ASSERT_TRUE(activate_menu_item("stop-agent-work")) << desktop.log_text();
    // The log line counts what the pause stopped: the two streams s1 and s2 and the terminal t1.
    ASSERT_TRUE(desktop.wait_log("Agent work paused from the menu; stopping 2 streamed command(s) and 1 terminal session(s)")) << desktop.log_text();
    // The approval of the write arrives only now, during the pause: it is not carried out.
    web.release_held_redemptions();

    auto paused = web.wait_report("paused", 30s);
    ASSERT_TRUE(paused) << desktop.log_text();
    // So far the page has received exactly one event, the pause.
    EXPECT_EQ((*paused)["events"].dump(), R"([{"paused":true}])");
    // Streams stopped by the pause settle normally with null; they are not rejected.
    EXPECT_EQ((*paused)["answers"].dump(), R"([{"ok":true,"value":null},{"ok":true,"value":null}])");
    for (const auto& exit : (*paused)["exits"])
        EXPECT_EQ(exit["type"], "exit") << paused->dump();
    // The terminal session ends with exit code -1.
    EXPECT_EQ((*paused)["terminalExit"], R"({"exitCode":-1,"sessionId":"t1","type":"exit"})") << paused->dump();
    const std::string refusal = "Agent work is paused on this desktop";
    EXPECT_EQ((*paused)["write"].dump(), R"({"ok":false,"error":")" + refusal + R"("})");
    for (const auto& [name, answer] : (*paused)["refused"].items())
        EXPECT_EQ(answer.dump(), R"({"ok":false,"error":")" + refusal + R"("})") << name;
    EXPECT_EQ((*paused)["paused"], true);
    // The write was refused, so the file was never created.
    EXPECT_FALSE(std::filesystem::exists(file));
    // Refused before redemption: the endpoint saw nothing new.
    EXPECT_EQ(web.redemptions().size(), 4u);
    // The pids come from the "running" report and belong to the shells that ran the long sleep.
    for (const auto& pid : (*running)["streams"])
        EXPECT_TRUE(gone(pid.get<std::string>())) << pid;
    EXPECT_TRUE(gone((*running)["terminal"].get<std::string>()));
    // No "sleep 7171" process survives the stop.
    EXPECT_EQ(shell_output("pgrep -c -f 'sleep [7]171'"), "0");
    EXPECT_TRUE(desktop.wait_log("Agent work stopped: 2 streamed command(s) confirmed stopped")) << desktop.log_text();
    // The menu item now offers the resume.
    auto menus = shell_output("gdbus call --session --dest com.vantorix.desktop --object-path /com/vantorix/desktop/menus/menubar "
                              "--method org.gtk.Menus.Start '[0,1,2,3,4,5,6,7,8,9,10,11,12]' 2>&1");
    // The gdbus Start call subscribes to menu groups 0 to 12 and prints their items, so the labels
    // can be searched as text.
    EXPECT_NE(menus.find("Resume Agent Work"), std::string::npos) << menus;
    EXPECT_EQ(menus.find("Stop All Agent Work"), std::string::npos) << menus;

    // Resume from the keyboard shortcut, as a person would.
    std::string window = shell_output("timeout 30 xdotool search --sync --onlyvisible --name '^Vantorix$' 2>/dev/null | head -n 1");
    ASSERT_FALSE(window.empty()) << "main window not found";
    shell_output("xdotool windowactivate --sync " + window + " 2>/dev/null; xdotool windowfocus --sync " + window);
    // ctrl+shift+Escape toggles the pause; here it resumes, which produces the page's second
    // event.
    shell_output("xdotool key --clearmodifiers ctrl+shift+Escape");
    auto resumed = web.wait_report("resumed", 30s);
    ASSERT_TRUE(resumed) << desktop.log_text();
    // The page has now seen the pause and then the resume.
    EXPECT_EQ((*resumed)["events"].dump(), R"([{"paused":true},{"paused":false}])");
    EXPECT_EQ((*resumed)["answer"].dump(), R"({"ok":true,"value":null})");
    EXPECT_EQ((*resumed)["output"].dump(), R"([{"type":"stdout","data":"again\n"},{"type":"exit","exitCode":0}])");
    EXPECT_EQ((*resumed)["paused"], false);
    // The fifth redemption is the s4 run; the attempts refused during the pause never reached the
    // endpoint.
    EXPECT_EQ(web.redemptions().size(), 5u);

    // Help → Agent Activity… opens its window.
    ASSERT_TRUE(activate_menu_item("agent-activity"));
    EXPECT_FALSE(shell_output("timeout 20 xdotool search --sync --onlyvisible --name '^Agent Activity$' 2>/dev/null | head -n 1").empty());

    // The log: each stream stopped, the held write and every later attempt refused with the pause.
    auto lines = activity_lines(home.path());
    // Groups outcomes by operation in log order as "outcome" or "outcome: message".
    std::map<std::string, std::vector<std::string>> outcomes;
    for (const auto& line : lines)
        outcomes[line["operation"].get<std::string>()].push_back(line["outcome"].get<std::string>() + (line.contains("message") ? ": " + line["message"].get<std::string>() : ""));
    // s1 and s2 stopped, s3 refused during the pause, s4 exited after the resume.
    EXPECT_EQ(outcomes["stream_command"], (std::vector<std::string> { "stopped", "stopped", "refused: " + refusal, "exited" }));
    // t1 was approved before the pause and t2 was refused during it.
    EXPECT_EQ(outcomes["pty_create"], (std::vector<std::string> { "approved", "refused: " + refusal }));
    // Only the held write appears, refused once its approval arrived during the pause.
    EXPECT_EQ(outcomes["file_write"], (std::vector<std::string> { "refused: " + refusal }));
    EXPECT_EQ(outcomes["stop_all_agent_work"], (std::vector<std::string> { "approved" }));
    EXPECT_EQ(outcomes["resume_agent_work"], (std::vector<std::string> { "approved" }));
}

} // namespace
} // namespace vantorix::e2e
