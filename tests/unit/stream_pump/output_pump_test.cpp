/*
 * Runs stream_until_exit against real /bin/sh children and checks what reaches a RecordingSink:
 * stdout and stderr events in order, UTF-8 characters kept whole across reads, and a PumpResult of
 * PumpExited, PumpProcessError or PumpDeliveryFailed. Each test builds a command with shell_line,
 * spawns it with start, and runs the pump on the fixture's runtime through run_async, which fails
 * the test instead of hanging. A test that leaves the child alive, by abandoning the pump or
 * stopping it on a failed send, ends with kill_and_reap, because the pump never signals the child
 * itself.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "stream/command_stdin.h"
#include "stream/output_pump.h"
#include "stream_pump/pump_support.h"
#include "util/utf8.h"

using namespace vantorix;
using namespace vantorix::stream_lifecycle;
using nlohmann::json;
using vantorix::testing::RecordingSink;
using vantorix::testing::run_async;

namespace {

// Wraps the text in sh -c with the environment built from child_environment::Keep. Stdin is
// inherited unless a test asks for a pipe, which is needed before a payload can be written.
platform::Command shell_line(std::string text, platform::StdinMode stdin_mode = platform::StdinMode::Inherit)
{
    platform::Command command;
    command.program = "/bin/sh";
    command.argv = { "/bin/sh", "-c", std::move(text) };
    command.environment = child_environment::build(child_environment::Keep {}, nullptr);
    command.stdin_mode = stdin_mode;
    return command;
}

OwnedChild start(std::string text, platform::StdinMode stdin_mode = platform::StdinMode::Inherit)
{
    // A failed spawn throws its error text, so the test stops at once instead of pumping a child
    // that does not exist.
    auto child = spawn_owned(shell_line(std::move(text), stdin_mode));
    if (!child)
        throw std::runtime_error(child.error());
    return std::move(*child);
}

// Ends whatever is left of the child's group (tests that abandon a pump).
void kill_and_reap(OwnedChild& child)
{
    ::kill(-child.pid, SIGKILL);
    // The negative pid signals the whole group first. waitpid then runs only when no exit status
    // was recorded, so a child the pump already reaped is not waited on a second time.
    if (!child.exit_status)
        ::waitpid(child.pid, nullptr, 0);
}

class OutputPump : public ::testing::Test {
protected:
    // Runs stream_until_exit to completion on the fixture's runtime. A payload, when given, is
    // written to the child's stdin while its output is being read.
    PumpResult pump(OwnedChild& child, RecordingSink& sink, std::optional<std::string> payload = std::nullopt)
    {
        return run_async(runtime, stream_until_exit(child, std::move(payload), sink));
    }

    runtime::Runtime runtime { 2 };
};

// Unwraps a PumpExited result into its exit code; any other outcome throws, which fails the
// calling test. A death by signal reads as -1, as the kill -9 case shows.
int exit_code_of(const PumpResult& result)
{
    auto* exited = std::get_if<PumpExited>(&result);
    if (!exited)
        throw std::runtime_error("the pump did not end with an exit");
    return exit_code(exited->status);
}

TEST_F(OutputPump, ForwardsOutputThenReportsTheExit)
{
    auto child = start("echo hi");
    RecordingSink sink;
    auto result = pump(child, sink);
    EXPECT_EQ(exit_code_of(result), 0);
    EXPECT_EQ(sink.texts(), std::vector<std::string> { R"({"type":"stdout","data":"hi\n"})" });
}

TEST_F(OutputPump, ReportsExitCodesAndSignals)
{
    struct Case {
        const char* line;
        int code;
    };
    // kill -9 $$ kills the shell itself, so -1 is how a signal death is reported; ':' is the
    // shell's no-op and exits with 0.
    for (auto c : { Case { "exit 3", 3 }, Case { "kill -9 $$", -1 }, Case { ":", 0 } }) {
        SCOPED_TRACE(c.line);
        auto child = start(c.line);
        RecordingSink sink;
        EXPECT_EQ(exit_code_of(pump(child, sink)), c.code);
        EXPECT_TRUE(sink.texts().empty()) << "a silent child sends no output events";
    }
}

TEST_F(OutputPump, KeepsStdoutAndStderrApartAndCharactersWhole)
{
    // The é is written in two halves with a pause between, so it arrives in two reads.
    auto child = start(R"(printf 'out'; printf 'err' >&2; printf '\303'; sleep 0.1; printf '\251\n'; printf 'cut\342\202' >&2)");
    RecordingSink sink;
    EXPECT_EQ(exit_code_of(pump(child, sink)), 0);
    // The first read ends on the lead byte of é. It is held back until the next read completes it,
    // so stdout holds the character whole.
    EXPECT_EQ(sink.data_of("stdout"), "out\xC3\xA9\n");
    // stderr ends inside a three-byte character when the child exits, so the final flush turns the
    // two cut bytes into one U+FFFD after errcut.
    EXPECT_EQ(sink.data_of("stderr"), "errcut\xEF\xBF\xBD");
    // No stdout event may hold U+FFFD: flushing the held lead byte early would have put a
    // replacement at the end of one event.
    for (const auto& event : sink.events())
        if (event["type"] == "stdout")
            EXPECT_EQ(event["data"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << "the cut é was replaced";
}

TEST_F(OutputPump, WritesALargeInputWhileReadingALargeOutput)
{
    // cat echoes its input: a pump that wrote all input before reading would deadlock on the full
    // output pipe. Bytes that are not UTF-8 come back repaired, exactly as a whole-stream decode.
    std::string payload;
    // Builds a payload of exactly MAX_PAYLOAD_BYTES. Every seventh piece puts a byte that is not
    // UTF-8 after é, so the echoed text needs repair, and the resize may cut the last piece in the
    // middle.
    for (int i = 0; payload.size() < command_stdin::MAX_PAYLOAD_BYTES; ++i)
        payload += (i % 7 == 0) ? std::string("\xC3\xA9\xFF", 3) : std::string("line ") + std::to_string(i) + "\n";
    payload.resize(command_stdin::MAX_PAYLOAD_BYTES);
    // cat copies stdin to stdout until the payload ends. The echo to stderr runs only after that,
    // so its arrival proves the pump closed stdin.
    auto child = start("cat; echo done >&2", platform::StdinMode::Pipe);
    RecordingSink sink;
    EXPECT_EQ(exit_code_of(pump(child, sink, payload)), 0);
    // The joined stdout must equal utf8_lossy of the whole payload, however the reads happened to
    // split it.
    EXPECT_EQ(sink.data_of("stdout"), util::utf8_lossy(payload));
    EXPECT_EQ(sink.data_of("stderr"), "done\n");
    EXPECT_LE(sink.max_event(), 6 * READ_BUFFER_BYTES + 64) << "one event per read";
}

TEST_F(OutputPump, AnEmptyInputIsEndOfFileAtOnce)
{
    auto child = start("cat; echo eof", platform::StdinMode::Pipe);
    RecordingSink sink;
    // An empty payload closes stdin at once. cat exits on end of file and only then does echo run,
    // so the single stdout event proves the close.
    EXPECT_EQ(exit_code_of(pump(child, sink, std::string())), 0);
    EXPECT_EQ(sink.data_of("stdout"), "eof\n");
}

TEST_F(OutputPump, AChildThatLeavesItsInputUnreadEndsAsAProcessError)
{
    auto child = start("exit 0", platform::StdinMode::Pipe);
    RecordingSink sink;
    // The shell exits without reading its stdin, so the write meets a closed read end and fails
    // with EPIPE. The pump reports that as a PumpProcessError carrying the system's text for
    // EPIPE.
    auto result = pump(child, sink, std::string(command_stdin::MAX_PAYLOAD_BYTES, 'x'));
    auto* error = std::get_if<PumpProcessError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, std::error_code(EPIPE, std::system_category()).message());
    kill_and_reap(child);
}

TEST_F(OutputPump, ReportsMissingPipesAsProcessErrors)
{
    {
        auto child = start("exit 0");
        // Dropping the stderr pipe before the pump starts makes it refuse to run with "Failed to
        // capture output".
        child.stderr_pipe.reset();
        RecordingSink sink;
        auto result = pump(child, sink);
        ASSERT_TRUE(std::holds_alternative<PumpProcessError>(result));
        EXPECT_EQ(std::get<PumpProcessError>(result).message, "Failed to capture output");
        kill_and_reap(child);
    }
    {
        auto child = start("exit 0"); // no stdin pipe, yet a payload
        RecordingSink sink;
        // Without StdinMode::Pipe the child has no stdin pipe, so any payload, even a short one,
        // is a process error.
        auto result = pump(child, sink, std::string("data"));
        ASSERT_TRUE(std::holds_alternative<PumpProcessError>(result));
        EXPECT_EQ(std::get<PumpProcessError>(result).message, "Command stdin unavailable");
        kill_and_reap(child);
    }
}

TEST_F(OutputPump, ABackgroundChildHoldingStdoutKeepsThePumpOpen)
{
    // The background subshell inherits stdout, so the pipe stays open after the shell exits. The
    // pump waits for end of output as well as the exit, which takes about 0.4 s; the 300 ms bound
    // leaves slack below that.
    auto child = start("(sleep 0.4; echo late) & echo early");
    RecordingSink sink;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(exit_code_of(pump(child, sink)), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
    EXPECT_EQ(sink.data_of("stdout"), "early\nlate\n");
}

TEST_F(OutputPump, StopsAtTheFirstFailedDelivery)
{
    // yes writes without end, and the closed sink refuses the very first send. One attempt shows
    // the pump stopped at that failure instead of retrying or reading on.
    auto child = start("yes");
    RecordingSink sink;
    sink.close();
    EXPECT_TRUE(std::holds_alternative<PumpDeliveryFailed>(pump(child, sink)));
    EXPECT_EQ(sink.attempts(), 1u);
    EXPECT_FALSE(child.exit_status) << "the pump never stops the child itself";
    kill_and_reap(child);
}

TEST_F(OutputPump, ASlowReceiverHoldsTheChildBackWithoutLosingOutput)
{
    // 8 MiB through a receiver that keeps at most 64 KiB and takes one event per 20 us.
    constexpr std::size_t total = 8 * 1024 * 1024;
    constexpr std::size_t high_water = 64 * 1024;
    // head -c cuts the endless yes output at exactly total bytes, so the last line is partial; the
    // comparison below allows for that.
    auto child = start("yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c " + std::to_string(total));
    RecordingSink sink(high_water, std::chrono::microseconds(20));
    EXPECT_EQ(exit_code_of(pump(child, sink)), 0);
    // drain lets the consumer thread take every queued event before the checks run.
    sink.drain();

    auto data = sink.data_of("stdout");
    ASSERT_EQ(data.size(), total);
    std::string line = "0123456789abcdefghijklmnopqrstuvwxyz\n";
    // Compares one 37-byte line at a time and clips the last comparison to the bytes left, because
    // 8 MiB is not a multiple of 37.
    for (std::size_t i = 0; i < total; i += line.size())
        ASSERT_EQ(data.compare(i, std::min(line.size(), total - i), line, 0, std::min(line.size(), total - i)), 0)
            << "order broken at byte " << i;
    EXPECT_GT(sink.room_waits(), 0u) << "the receiver was never full; the test proves nothing";
    // Below the mark before each read; each read adds at most one event per stream.
    EXPECT_LE(sink.max_queued(), high_water + 2 * sink.max_event());
}

TEST_F(OutputPump, ServesStderrWhileStdoutKeepsStreaming)
{
    // stdout never blocks while yes runs; the stderr line must still come through before the
    // stream of stdout ends.
    auto child = start("(sleep 0.05; echo marker >&2) & yes | head -c 67108864; wait");
    RecordingSink sink;
    EXPECT_EQ(exit_code_of(pump(child, sink)), 0);
    auto texts = sink.texts();
    // Matching on the text's start works because every event puts its type first.
    auto is_stderr = [](const std::string& text) { return text.starts_with(R"({"type":"stderr")"); };
    auto marker = std::find_if(texts.begin(), texts.end(), is_stderr);
    ASSERT_NE(marker, texts.end());
    EXPECT_EQ(*marker, R"({"type":"stderr","data":"marker\n"})");
    // Counts the stdout events after the stderr marker. More than 100 means stderr was read while
    // stdout was still flowing.
    auto stdout_after = std::count_if(marker, texts.end(), [&](const std::string& text) { return !is_stderr(text); });
    EXPECT_GT(stdout_after, 100) << "stderr waited for stdout to finish";
}

TEST_F(OutputPump, CanBeAbandonedWhileWaitingWithoutTouchingTheChild)
{
    using namespace asio::experimental::awaitable_operators;
    // sleep 5 leaves the pump waiting for output or exit. yes makes it wait for room, because any
    // event passes a high water of 1 and the consumer pauses for an hour between events.
    for (std::string line : { "sleep 5", "yes" }) {
        SCOPED_TRACE(line);
        auto child = start(line);
        // A receiver that never has room keeps the pump waiting for room in the second case.
        RecordingSink sink(1, std::chrono::hours(1));
        auto race = [&]() -> asio::awaitable<bool> {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
            // || runs both operations and cancels the loser. When the 200 ms timer wins, the pump
            // coroutine is destroyed in the middle of its wait.
            auto winner = co_await (stream_until_exit(child, std::nullopt, sink) || timer.async_wait(asio::use_awaitable));
            // || flattens the pump's variant: the timer's win is the trailing monostate.
            co_return std::holds_alternative<std::monostate>(winner);
        };
        auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(run_async(runtime, race()));
        // Two seconds is the bound: the cancelled pump must return long before sleep 5 would end.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
        EXPECT_EQ(::kill(child.pid, 0), 0) << "abandoning the pump must not stop the child";
        EXPECT_FALSE(child.stdout_pipe) << "the pump took the pipes and closed them";
        kill_and_reap(child);
    }
}

} // namespace
