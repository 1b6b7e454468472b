// The controller's decisions, followed with a manual clock and a scripted lock.

#include <deque>
#include <memory>

#include <gtest/gtest.h>

#include "keep_awake/keep_awake.h"
#include "keep_awake/keep_awake_log.h"
#include "support/log_capture.h"

namespace vantorix::keep_awake {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// The log target that every level-and-target assertion below matches against.
constexpr std::string_view TARGET = keep_awake_log::TARGET;

// What the scripted platform did, shared between the test and the locks it hands out.
struct Platform {
    // Raised before any failure check, so failed attempts count too; tests compare it before and
    // after a reconcile to show that nothing was tried.
    int acquisitions = 0; // calls of the factory
    int releases = 0;
    // Rises on each successful acquisition and falls on each release, so zero after a release
    // means no handed-out lock is still held.
    int live = 0; // locks acquired and not yet released
    // Shared by every ScriptedLock's has_exited; setting it makes the current lock look dead at
    // the next liveness re-check, and each successful acquisition clears it again.
    bool current_exited = false;
    // Consumed front first, one reason per failing acquisition; the factory succeeds only once
    // this is empty and always_fail is false.
    std::deque<std::string> failures; // reasons for the next acquisitions; empty means success
    // Checked before failures, so while set the queue is never consumed and every call fails with
    // inhibitor_spawn_failed.
    bool always_fail = false;
};

// Keeps no state of its own: liveness and release both go through the shared Platform, so the test
// can flip or count them from outside.
class ScriptedLock final : public SleepLock {
public:
    explicit ScriptedLock(std::shared_ptr<Platform> platform)
        : m_platform(std::move(platform))
    {
    }
    bool has_exited() override { return m_platform->current_exited; }
    // Each call counts one release; live returning to zero is how the tests see that the
    // controller gave the lock back.
    void release() override
    {
        ++m_platform->releases;
        --m_platform->live;
    }

private:
    std::shared_ptr<Platform> m_platform;
};

LockFactory scripted(std::shared_ptr<Platform> platform)
{
    // The lambda holds its own shared_ptr copy, and each lock gets another, so the Platform stays
    // alive as long as the factory or any lock does.
    return [platform]() -> std::expected<std::unique_ptr<SleepLock>, std::string> {
        ++platform->acquisitions;
        if (platform->always_fail)
            return std::unexpected(std::string("inhibitor_spawn_failed"));
        if (!platform->failures.empty()) {
            auto reason = platform->failures.front();
            platform->failures.pop_front();
            return std::unexpected(reason);
        }
        // A fresh lock starts alive even if the previous one was flagged as exited.
        platform->current_exited = false;
        ++platform->live;
        return std::make_unique<ScriptedLock>(platform);
    };
}

class ControllerTest : public ::testing::Test {
protected:
    // Declared before controller, so it is initialised first and scripted(platform) receives a
    // non-null pointer.
    std::shared_ptr<Platform> platform = std::make_shared<Platform>();
    // Default Timings; the expectations below show a 30s liveness re-check, a 300s idle window and
    // a 5s backoff unit capped at 300s.
    Controller controller { Timings {}, scripted(platform) };
    // Only a base: every call passes an explicit time point built from it, so the tests move time
    // forward without sleeping.
    Clock::time_point t0 = Clock::now();
    LogCapture logs;

    // Handles the message and reconciles at the same instant, returning the next wake-up reconcile
    // asks for, or nullopt when it needs none.
    std::optional<Clock::time_point> send(Message message, Clock::time_point now)
    {
        controller.handle(std::move(message), now);
        return controller.reconcile(now);
    }
};

TEST_F(ControllerTest, HoldsTheLockThroughALongCommandAndForTheIdleWindowAfterIt)
{
    auto wake = send(message::ActivityStarted {}, t0);
    EXPECT_TRUE(controller.lock_held());
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "Desktop keep-awake acquired for Agent activity"));
    // While held and active, the only wake-up is the liveness re-check.
    EXPECT_EQ(wake, t0 + 30s);

    // Ten minutes of activity: re-checks keep the same lock.
    for (auto now = t0 + 30s; now <= t0 + 600s; now += 30s)
        EXPECT_EQ(controller.reconcile(now), now + 30s);
    // Twenty re-checks at 30s steps, still a single factory call.
    EXPECT_EQ(platform->acquisitions, 1);

    auto end = t0 + 600s;
    wake = send(message::ActivityEnded {}, end);
    EXPECT_TRUE(controller.lock_held());
    // The lock stays for the idle window; the wake-up is the re-check at end+30s because the idle
    // deadline end+300s comes later.
    EXPECT_EQ(wake, end + 30s);

    // A second command inside the window needs no new acquisition.
    send(message::ActivityStarted {}, end + 200s);
    auto second_end = end + 250s;
    wake = send(message::ActivityEnded {}, second_end);
    EXPECT_EQ(platform->acquisitions, 1);

    // The window counts from the last activity.
    EXPECT_TRUE(controller.reconcile(second_end + 299s).has_value());
    EXPECT_TRUE(controller.lock_held());
    // 299s after second_end the lock is still held; at exactly 300s reconcile releases it and asks
    // for no further wake-up, so the deadline itself is the release instant.
    EXPECT_EQ(controller.reconcile(second_end + 300s), std::nullopt);
    EXPECT_FALSE(controller.lock_held());
    EXPECT_EQ(platform->live, 0);
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "Desktop keep-awake released after Agent activity ended"));
}

TEST_F(ControllerTest, IdleDeadlineIsTheWakeUpWhenItComesBeforeTheRecheck)
{
    send(message::Touch {}, t0);
    ASSERT_TRUE(controller.lock_held());
    // Touch opens the idle window without counting as activity; at 280s the re-check would fall at
    // 310s, so the earlier idle deadline at 300s is returned.
    EXPECT_EQ(controller.reconcile(t0 + 280s), t0 + 300s);
}

TEST_F(ControllerTest, ActivityEndedNeverTakesTheCountBelowZero)
{
    // Ending with no activity counted leaves the unsigned count at zero instead of wrapping, so
    // one start afterwards gives exactly 1.
    send(message::ActivityEnded {}, t0);
    send(message::ActivityEnded {}, t0);
    EXPECT_EQ(controller.active(), 0u);
    send(message::ActivityStarted {}, t0);
    EXPECT_EQ(controller.active(), 1u);
}

TEST_F(ControllerTest, BacksOffWithDoublingDelaysCappedAtFiveMinutesWhileActivityContinues)
{
    platform->always_fail = true;
    auto wake = send(message::ActivityStarted {}, t0);

    // Each delay is 5s·2^(n-1): 5, 10 … 160, then 320 is capped to 300 and stays there.
    const std::vector<int> delays { 5, 10, 20, 40, 80, 160, 300, 300, 300 };
    auto now = t0;
    for (std::size_t i = 0; i < delays.size(); ++i) {
        auto expected = fmt::format("Desktop keep-awake unavailable (inhibitor_spawn_failed); attempt {}, retrying in {}s", i + 1, delays[i]);
        EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, expected)) << expected;
        ASSERT_EQ(wake, now + std::chrono::seconds(delays[i]));
        // Nothing is tried before the retry time.
        int tries = platform->acquisitions;
        // One millisecond before the due time the factory must not be called.
        controller.reconcile(now + std::chrono::seconds(delays[i]) - 1ms);
        EXPECT_EQ(platform->acquisitions, tries);
        now += std::chrono::seconds(delays[i]);
        wake = controller.reconcile(now);
    }
    // Nine checked failures plus the one made by the loop's final reconcile, whose log line is not
    // checked.
    EXPECT_EQ(controller.attempts(), delays.size() + 1);

    // Once activity has ended and its window has passed, nothing is retried any more.
    send(message::ActivityEnded {}, now);
    int tries = platform->acquisitions;
    // The window has passed 301s after the end, so reconcile stops retrying and resets the failure
    // count.
    EXPECT_EQ(controller.reconcile(now + 301s), std::nullopt);
    EXPECT_EQ(controller.reconcile(now + 3600s), std::nullopt);
    EXPECT_EQ(platform->acquisitions, tries);
    EXPECT_EQ(controller.attempts(), 0u);
}

TEST(KeepAwakeRetryDelay, DoublesFromTheUnitAndStopsAtSixtyUnits)
{
    struct Case {
        std::uint32_t failures;
        std::chrono::milliseconds delay;
    };
    // Large counts, up to UINT32_MAX, must not overflow the doubling and still give the 300s cap;
    // 6 gives 5·32=160s, and 7 would give 320s, capped to 300s.
    for (auto [failures, delay] : std::vector<Case> { { 1, 5s }, { 2, 10s }, { 6, 160s }, { 7, 300s }, { 17, 300s },
             { 18, 300s }, { 1000, 300s }, { UINT32_MAX, 300s } })
        EXPECT_EQ(retry_delay(failures), delay) << failures;
    // With a 100ms unit, 3 failures give 100·4=400ms and the cap is sixty units, 6000ms.
    EXPECT_EQ(retry_delay(3, 100ms), 400ms);
    EXPECT_EQ(retry_delay(99, 100ms), 6000ms);
}

TEST_F(ControllerTest, ALostLockIsReportedAndReacquiredAfterTheBackoff)
{
    send(message::ActivityStarted {}, t0);
    ASSERT_TRUE(controller.lock_held());

    // The next liveness re-check, at t0+30s, sees the lock as exited.
    platform->current_exited = true;
    auto wake = controller.reconcile(t0 + 30s);
    EXPECT_FALSE(controller.lock_held());
    EXPECT_EQ(platform->live, 0);
    EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, "Desktop keep-awake lost (lock_exited); attempt 1, retrying in 5s"));
    // A loss counts as the first failure: a 5s backoff from the check at 30s.
    EXPECT_EQ(wake, t0 + 35s);
    EXPECT_EQ(platform->acquisitions, 1);

    controller.reconcile(t0 + 35s);
    EXPECT_TRUE(controller.lock_held());
    EXPECT_EQ(controller.attempts(), 0u);
    // Reacquiring clears the failure count and makes the second factory call.
    EXPECT_EQ(platform->acquisitions, 2);
}

TEST_F(ControllerTest, FailuresAndLossesCountTogetherUntilAnAcquisitionSucceeds)
{
    // One queued failure, then success.
    platform->failures = { "inhibitor_unconfirmed" };
    send(message::ActivityStarted {}, t0);
    EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, "Desktop keep-awake unavailable (inhibitor_unconfirmed); attempt 1, retrying in 5s"));
    controller.reconcile(t0 + 5s);
    ASSERT_TRUE(controller.lock_held());
    EXPECT_EQ(controller.attempts(), 0u);

    platform->current_exited = true;
    // The earlier success reset the count, so this loss is logged as attempt 1 with 5s, not
    // attempt 2.
    controller.reconcile(t0 + 35s);
    EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, "Desktop keep-awake lost (lock_exited); attempt 1, retrying in 5s"));
}

TEST_F(ControllerTest, TurningItOffWhileActiveReleasesAtOnceAndTurningItOnReacquires)
{
    send(message::ActivityStarted {}, t0);
    ASSERT_TRUE(controller.lock_held());

    // While off there is nothing to wake for, even though the activity is still counted.
    EXPECT_EQ(send(message::SetEnabled { false }, t0 + 1s), std::nullopt);
    EXPECT_FALSE(controller.lock_held());
    EXPECT_EQ(platform->live, 0);
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "Desktop keep-awake released because it was turned off"));
    // The activity-ended release line is not written for a lock that was already released.
    EXPECT_FALSE(logs.has("Desktop keep-awake released after Agent activity ended"));

    send(message::SetEnabled { true }, t0 + 2s);
    // The activity is still counted, so re-enabling acquires at once.
    EXPECT_TRUE(controller.lock_held());
    EXPECT_EQ(platform->acquisitions, 2);

    // The same value again changes nothing.
    send(message::SetEnabled { true }, t0 + 3s);
    EXPECT_EQ(platform->acquisitions, 2);
    // A repeated true neither acquires nor releases.
    EXPECT_EQ(platform->releases, 1);
}

TEST_F(ControllerTest, DisabledControllerNeverAcquires)
{
    send(message::SetEnabled { false }, t0);
    // While disabled, starting activity asks for no wake-up and neither it nor Touch calls the
    // factory.
    EXPECT_EQ(send(message::ActivityStarted {}, t0), std::nullopt);
    send(message::Touch {}, t0 + 1s);
    EXPECT_EQ(platform->acquisitions, 0);
}

TEST_F(ControllerTest, ShutdownReleasesTheLockAndAnswers)
{
    send(message::ActivityStarted {}, t0);
    bool answered = false;
    // handle returns false for Shutdown and has already run the reply callback, released the lock
    // and zeroed the activity count by the time it returns.
    EXPECT_FALSE(controller.handle(message::Shutdown { [&] { answered = true; } }, t0 + 1s));
    EXPECT_TRUE(answered);
    EXPECT_FALSE(controller.lock_held());
    EXPECT_EQ(controller.active(), 0u);
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "Desktop keep-awake released at exit"));
}

} // namespace
} // namespace vantorix::keep_awake
