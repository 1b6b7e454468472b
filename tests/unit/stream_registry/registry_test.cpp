// The stream lifecycle registry with real processes: admission, the owner task's outcomes,
// cancellation, page replacement and the session fence.

#include <csignal>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/runtime.h"
#include "stream/stream_lifecycle.h"
#include "updates/update_safety.h"

namespace vantorix::stream_lifecycle {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Root's login files make a bash login shell slow here; the user's shell is chosen once per process.
const bool SHELL_SET = (setenv("SHELL", "/bin/sh", 1), true);
// As the desktop does at start-up: orphaned members of a stopped group become ours to reap, so a
// stop is confirmed without waiting for the session's init.
const bool SUBREAPER_SET = (termination::become_child_subreaper(), true);

// Parses each text on arrival and always reports room. Once capacity events are stored, every
// further send fails, which the registry treats as a lost receiver.
class RecordingSink final : public EventSink {
public:
    // Accepts this many events, then reports the receiver gone.
    explicit RecordingSink(std::size_t capacity = SIZE_MAX)
        : m_capacity(capacity)
    {
    }
    bool send(std::string text) override
    {
        std::lock_guard lock(m_mutex);
        // A refused send is not stored, so events() holds only what was delivered.
        if (m_events.size() >= m_capacity)
            return false;
        m_events.push_back(json::parse(text));
        return true;
    }
    bool has_room() override { return true; }
    asio::awaitable<void> wait_for_room() override { co_return; }
    json events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::string first_output() const
    {
        std::lock_guard lock(m_mutex);
        // value gives an empty string when the first event has no data field, such as an exit
        // event.
        return m_events.empty() ? std::string() : m_events.front().value("data", "");
    }

private:
    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    json m_events = json::array();
};

template <class T>
std::future<T> launch(runtime::Runtime& runtime, asio::awaitable<T> work)
{
    // Shares the promise with the completion handler. An exception from the coroutine is stored in
    // it, and the future's get rethrows it.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(runtime.executor(), std::move(work), [promise](std::exception_ptr error, T value) {
        if (error)
            promise->set_exception(error);
        else
            promise->set_value(std::move(value));
    });
    return future;
}

StreamStart command(std::string id, std::string text, std::uint64_t generation = 0, std::optional<std::uint64_t> timeout = std::nullopt)
{
    // No stdin payload and stdin inherited. The timeout is in milliseconds, as the timed-out
    // messages show.
    return StreamStart { std::move(id), generation, platform::build_command(std::move(text), std::nullopt, std::nullopt, platform::StdinMode::Inherit),
        std::nullopt, timeout };
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 5 ms. After the deadline it checks once more, so a condition that turns true
    // right at the limit still counts.
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// Signal 0 only probes. Only ESRCH counts as gone; another error such as EPERM means processes are
// still there.
bool group_gone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

class Registry : public ::testing::Test {
protected:
    runtime::Runtime runtime { 2 };
    update_safety::UpdateGate gate;
    // The registry reports unconfirmed stops to gate, which the fence test then reads back.
    std::shared_ptr<StreamLifecycle> registry = std::make_shared<StreamLifecycle>(termination::Settings { .gate = &gate });

    std::expected<void, std::string> run(StreamStart start, RecordingSink& sink)
    {
        // Blocks until start's coroutine finishes, which for an admitted command is after it has
        // ended, so every event is already recorded. An error value is a refusal.
        return launch(runtime, registry->start(std::move(start), sink)).get();
    }
};

TEST_F(Registry, RunsACommandAndReportsHowItEnded)
{
    struct Case {
        const char* text;
        json events;
    };
    // A signal death reads as -1, and stderr output comes before the exit event.
    const Case cases[] = {
        { "echo hi", json::parse(R"([{"type":"stdout","data":"hi\n"},{"type":"exit","exitCode":0}])") },
        { "exit 3", json::parse(R"([{"type":"exit","exitCode":3}])") },
        { "kill -9 $$", json::parse(R"([{"type":"exit","exitCode":-1}])") },
        { "echo oops >&2; exit 1", json::parse(R"([{"type":"stderr","data":"oops\n"},{"type":"exit","exitCode":1}])") },
    };
    for (const auto& c : cases) {
        RecordingSink sink;
        EXPECT_TRUE(run(command("run", c.text), sink).has_value()) << c.text;
        EXPECT_EQ(sink.events(), c.events) << c.text;
    }
    // Every run ended normally, so nothing is running and no fence was raised.
    EXPECT_EQ(registry->running_count(), 0u);
    EXPECT_FALSE(registry->fence());
}

TEST_F(Registry, ATimeoutKillsTheWholeGroupIncludingAChildThatIgnoresTerm)
{
    RecordingSink sink;
    auto started = std::chrono::steady_clock::now();
    // The shell and its background child both ignore TERM, so only a kill of the whole group ends
    // the sleep. The shell first echoes the background child's pid.
    auto result = run(command("slow", "trap '' TERM; (trap '' TERM; sleep 30) & echo $!; wait", 0, 1000), sink);
    ASSERT_TRUE(result.has_value());
    auto events = sink.events();
    ASSERT_EQ(events.size(), 2u) << events.dump();
    EXPECT_EQ(events[1], json::parse(R"({"type":"error","message":"Command timed out after 1000ms"})"));
    pid_t background = std::stoi(events[0]["data"].get<std::string>());
    // The background child must be gone within 2 s of the run returning.
    EXPECT_TRUE(wait_for([&] { return ::kill(background, 0) != 0; }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
    EXPECT_FALSE(registry->fence());
}

TEST_F(Registry, ALostReceiverStopsTheCommandWithoutATerminalEvent)
{
    // The first echo is stored. "more" is refused after one second, so the registry stops the
    // group with no exit or error event, long before the 30-second sleep would end.
    RecordingSink sink(1);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run(command("deaf", "echo $$; sleep 1; echo more; sleep 30"), sink).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    auto events = sink.events();
    ASSERT_EQ(events.size(), 1u) << events.dump();
    // The shell's pid, from echo $$, is used as its group id here.
    EXPECT_TRUE(group_gone(std::stoi(events[0]["data"].get<std::string>())));
    EXPECT_FALSE(registry->fence());
}

TEST_F(Registry, AProcessErrorKillsTheGroupAndReportsTheError)
{
    // A payload the child never reads makes the stdin writer fail once the child closes its end.
    RecordingSink sink;
    // exec 0<&- closes the shell's stdin, so the megabyte payload has no reader. The error event's
    // message starts with "Process error: ".
    auto start = command("stdin", "exec 0<&-; sleep 30");
    start.command.stdin_mode = platform::StdinMode::Pipe;
    start.stdin_payload = std::string(1 << 20, 'x');
    ASSERT_TRUE(run(std::move(start), sink).has_value());
    auto events = sink.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "error");
    EXPECT_EQ(events.back()["message"].get<std::string>().rfind("Process error: ", 0), 0u) << events.dump();
    EXPECT_FALSE(registry->fence());
}

TEST_F(Registry, ABackgroundChildHoldingOutputKeepsTheRunOpenUntilTheLimit)
{
    RecordingSink sink;
    auto started = std::chrono::steady_clock::now();
    // The background sleep keeps output open, so the run lasts until the 700 ms limit and ends
    // with a timeout error instead of an exit.
    ASSERT_TRUE(run(command("held", "sleep 30 & echo started", 0, 700), sink).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
    EXPECT_EQ(sink.events().back(), json::parse(R"({"type":"error","message":"Command timed out after 700ms"})"));
}

TEST_F(Registry, ACancelledIdNeverStarts)
{
    // A cancel for an id that has not started yet still returns true.
    EXPECT_TRUE(launch(runtime, registry->cancel("early")).get());
    // Two starts of the cancelled id each end at once with exit code 130 and no output.
    for (int attempt = 0; attempt < 2; ++attempt) {
        RecordingSink sink;
        EXPECT_TRUE(run(command("early", "touch /nonexistent/should-not-run"), sink).has_value());
        EXPECT_EQ(sink.events(), json::parse(R"([{"type":"exit","exitCode":130}])"));
    }
}

TEST_F(Registry, RefusesASecondRunOfTheSameIdAndCancelsTheFirst)
{
    RecordingSink first_sink;
    auto first = launch(runtime, registry->start(command("dup", "echo up; sleep 30"), first_sink));
    // Waits for the first output so the first run is known to be running before the duplicate
    // arrives.
    ASSERT_TRUE(wait_for([&] { return !first_sink.first_output().empty(); }));

    RecordingSink second_sink;
    EXPECT_EQ(run(command("dup", "echo second"), second_sink).error(), "Command is already running");
    EXPECT_EQ(second_sink.events(), json::array());

    // The streamed text prints the first run's events and, when there is a fence, its origin and
    // cleanup failure, to show why a cancel failed.
    EXPECT_TRUE(launch(runtime, registry->cancel("dup")).get()) << first_sink.events().dump() << " " << (registry->fence() ? std::string(name(registry->fence()->origin)) + " " + (registry->fence()->cleanup_failure ? std::string(termination::name(*registry->fence()->cleanup_failure)) : "") : "no fence");
    EXPECT_TRUE(first.get().has_value());
    // A cancelled run ends with exit code -1, like a signal death.
    EXPECT_EQ(first_sink.events().back(), json::parse(R"({"type":"exit","exitCode":-1})"));
    EXPECT_EQ(registry->running_count(), 0u);
}

TEST_F(Registry, ACommandOfAReplacedPageDoesNotStart)
{
    // The command keeps the generation from before the invalidation, so it is refused.
    auto generation = registry->generation();
    registry->invalidate_requested_by(StopRequestSource::DocumentInvalidation);
    RecordingSink sink;
    EXPECT_EQ(run(command("late", "echo no", generation), sink).error(), "Desktop page was replaced before this command started");
}

TEST_F(Registry, ANewPageWaitsForTheCommandsOfThePreviousOneToStop)
{
    RecordingSink old_sink;
    // The shell ignores TERM, so stopping it takes more than a TERM.
    auto old_run = launch(runtime, registry->start(command("old", "trap '' TERM; echo $$; sleep 30"), old_sink));
    ASSERT_TRUE(wait_for([&] { return !old_sink.first_output().empty(); }));
    pid_t old_group = std::stoi(old_sink.first_output());

    // invalidate returns the new generation and, with one command running, one entry in readers.
    auto [generation, readers] = registry->invalidate_requested_by(StopRequestSource::DocumentInvalidation);
    EXPECT_EQ(readers.size(), 1u);
    RecordingSink new_sink;
    // The new command is admitted only after the old group is gone, which the next check confirms.
    ASSERT_TRUE(run(command("new", "echo fresh", generation), new_sink).has_value());
    // The old group was gone before the new command ran.
    EXPECT_TRUE(group_gone(old_group));
    EXPECT_TRUE(old_run.get().has_value());
    EXPECT_EQ(new_sink.events().front(), json::parse(R"({"type":"stdout","data":"fresh\n"})"));
}

TEST_F(Registry, AnUnconfirmedStopFencesTheSessionAndBlocksUpdates)
{
    // A probe that never sees the group gone: the stop cannot be confirmed.
    registry = std::make_shared<StreamLifecycle>(
        termination::Settings { .probe = [](pid_t) { return termination::ProbeResult::Alive; }, .gate = &gate, .probe_interval = 5ms });
    RecordingSink sink;
    auto running = launch(runtime, registry->start(command("stuck", "echo up; sleep 30"), sink));
    ASSERT_TRUE(wait_for([&] { return !sink.first_output().empty(); }));

    // With the group never seen gone, cancel returns false, yet the run still ends with exit code
    // -1.
    EXPECT_FALSE(launch(runtime, registry->cancel("stuck")).get());
    EXPECT_TRUE(running.get().has_value());
    EXPECT_EQ(sink.events().back(), json::parse(R"({"type":"exit","exitCode":-1})"));

    RecordingSink blocked_sink;
    // The fence now refuses every start, even one with the current generation.
    auto refused = run(command("next", "echo no", registry->generation()), blocked_sink);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SESSION_BLOCKED_TEXT);
    EXPECT_EQ(refused.error().size(), 151u);
    // With the first flag false the value is the bare message. With it true, an object adds
    // streamFence, and here streamFenceCleanup appears only when the other two flags are true.
    EXPECT_EQ(registry->error_value(refused.error(), false, true, true), json(std::string(SESSION_BLOCKED_TEXT)));
    EXPECT_EQ(registry->error_value(refused.error(), true, true, true), json::parse(std::string(R"({"message":")") + std::string(SESSION_BLOCKED_TEXT) + R"(","streamFence":{"origin":"owner_stop_requested","version":1},"streamFenceCleanup":{"failure":"tree_unconfirmed","version":1}})"));
    EXPECT_EQ(registry->error_value(refused.error(), true, false, false), json::parse(std::string(R"({"message":")") + std::string(SESSION_BLOCKED_TEXT) + R"(","streamFence":{"origin":"owner_stop_requested","version":1}})"));

    // The gate records the unconfirmed stop and refuses to admit an installation.
    EXPECT_TRUE(gate.snapshot().unconfirmed_stop);
    EXPECT_FALSE(gate.admit_installation().has_value());
}

TEST(OwnerPhase, ReportsThePhaseByteByItsName)
{
    // Bytes 3, 5 and 8 all map to terminal_delivery, so several bytes can share one name.
    const std::pair<std::uint8_t, std::string_view> cases[] = {
        { 0, "owner_pending" },
        { 1, "owner_streaming" },
        { 2, "owner_cleanup" },
        { 3, "terminal_delivery" },
        { 11, "stop_cleanup_tree_and_leader_pending" },
        { 9, "stop_cleanup_tree_pending" },
        { 10, "stop_cleanup_leader_pending" },
        { 8, "terminal_delivery" },
        { 5, "terminal_delivery" },
    };
    for (auto [byte, expected] : cases)
        EXPECT_EQ(name(owner_phase_of(byte)), expected) << int(byte);
}

} // namespace
} // namespace vantorix::stream_lifecycle
