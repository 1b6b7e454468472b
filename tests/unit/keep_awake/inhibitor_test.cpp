// The controller thread against a fake systemd-inhibit that the test puts first on PATH. The
// fake records its arguments and process id, then behaves as the case needs: it hands over to the
// real "sh -c …" it was given (which prints "ready" and waits), never says ready, or exits early.

#include <cerrno>
#include <csignal>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "keep_awake/fixtures.h"
#include "keep_awake/keep_awake.h"

namespace vantorix::keep_awake {
namespace {

using namespace std::chrono_literals;
using testing::count_log;
using testing::KeepAwakeTempDir;
using testing::LogCapture;
using testing::PathGuard;
using testing::wait_for_log;

constexpr std::string_view ACQUIRED = "Desktop keep-awake acquired for Agent activity";
constexpr std::string_view RELEASED_IDLE = "Desktop keep-awake released after Agent activity ended";

// Hands over to the command systemd-inhibit was asked to run, as the real one does once it holds the lock.
constexpr std::string_view HOLDS = "shift 4\nexec \"$@\"\n";

const Timings FAST { 400ms, 100ms, 100ms };

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class InhibitorTest : public ::testing::Test {
protected:
    KeepAwakeTempDir dir;
    LogCapture logs;

    std::filesystem::path bin() const { return dir / "bin"; }

    // Writes bin/systemd-inhibit: record the process id and arguments, then run body.
    void install_fake(std::string_view body)
    {
        std::filesystem::create_directories(bin());
        std::string script = "#!/bin/sh\n";
        script += "echo $$ >> '" + (dir / "pids").string() + "'\n";
        script += "printf '%s\\n' \"$@\" > '" + (dir / "args").string() + "'\n";
        script += body;
        testing::write_text(bin() / "systemd-inhibit", script);
        std::filesystem::permissions(bin() / "systemd-inhibit", std::filesystem::perms::owner_all);
    }

    std::vector<pid_t> spawned() const
    {
        std::vector<pid_t> pids;
        std::istringstream lines(testing::read_text(dir / "pids"));
        for (pid_t pid; lines >> pid;)
            pids.push_back(pid);
        return pids;
    }

    static KeepAwake start(std::chrono::milliseconds handshake = 3s)
    {
        return KeepAwake::start_with(std::nullopt, FAST, [handshake] { return platform::lock_with(handshake); });
    }
};

TEST_F(InhibitorTest, AcquiresWithTheFixedInvocationAndReleasesAfterTheIdleWindow)
{
    install_fake(HOLDS);
    PathGuard path(bin());
    auto keep_awake = start();

    std::optional<Activity> activity(keep_awake.activity());
    ASSERT_TRUE(wait_for_log(logs, ACQUIRED));
    auto pids = spawned();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(testing::read_text(dir / "args"),
        "--what=idle\n--mode=block\n--who=Vantorix\n--why=Vantorix Agent is running commands on this computer\n"
        "sh\n-c\necho ready; exec tail --pid=\"$1\" -f /dev/null\nvantorix-keep-awake\n"
            + std::to_string(::getpid()) + "\n");
    // The child leads a process group of its own.
    EXPECT_EQ(::getpgid(pids[0]), pids[0]);

    // Activity longer than the idle timeout keeps the same inhibitor.
    std::this_thread::sleep_for(FAST.idle_timeout + 200ms);
    EXPECT_FALSE(process_gone(pids[0]));
    EXPECT_FALSE(logs.has(RELEASED_IDLE));

    auto ended = std::chrono::steady_clock::now();
    activity.reset();
    ASSERT_TRUE(wait_for_log(logs, RELEASED_IDLE));
    EXPECT_GE(std::chrono::steady_clock::now() - ended, FAST.idle_timeout);
    EXPECT_TRUE(process_gone(pids[0]));
    EXPECT_EQ(spawned().size(), 1u);
    EXPECT_EQ(count_log(logs, ACQUIRED), 1);

    EXPECT_TRUE(keep_awake.shutdown(5s));
}

TEST_F(InhibitorTest, TouchAloneHoldsTheLockForTheIdleWindow)
{
    install_fake(HOLDS);
    PathGuard path(bin());
    auto keep_awake = start();

    keep_awake.touch();
    ASSERT_TRUE(wait_for_log(logs, ACQUIRED));
    ASSERT_TRUE(wait_for_log(logs, RELEASED_IDLE));
    EXPECT_TRUE(process_gone(spawned().at(0)));
    EXPECT_TRUE(keep_awake.shutdown(5s));
}

TEST_F(InhibitorTest, FailedAcquisitionsBackOffWhileActiveAndStopOnceIdle)
{
    struct Case {
        std::string name;
        std::optional<std::string> fake; // nullopt: no systemd-inhibit on PATH at all
        std::string reason;
    };
    const std::vector<Case> cases {
        { "missing", std::nullopt, "inhibitor_spawn_failed" },
        { "exits early", "exit 1\n", "inhibitor_unconfirmed" },
        { "says something else", "echo busy\nexec tail -f /dev/null\n", "inhibitor_unconfirmed" },
        { "never says ready", "exec tail -f /dev/null\n", "inhibitor_unconfirmed" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeepAwakeTempDir case_dir;
        LogCapture case_logs;
        std::filesystem::path search = case_dir / "empty";
        std::filesystem::create_directories(search);
        std::optional<PathGuard> path;
        if (c.fake) {
            std::filesystem::remove(dir / "pids");
            install_fake(*c.fake);
            path.emplace(bin());
        } else {
            path.emplace(search, /*keep_rest=*/false);
        }
        auto keep_awake = start(300ms);

        std::optional<Activity> activity(keep_awake.activity());
        for (auto [attempt, delay] : std::vector<std::pair<int, std::string>> { { 1, "0.1" }, { 2, "0.2" }, { 3, "0.4" } })
            EXPECT_TRUE(wait_for_log(case_logs,
                fmt::format("Desktop keep-awake unavailable ({}); attempt {}, retrying in {}s", c.reason, attempt, delay)));
        activity.reset();

        // Once the idle window has passed no further attempt is made. The window counts from when
        // the controller saw the activity end, which may be after an acquisition in progress.
        std::this_thread::sleep_for(FAST.idle_timeout + 1s);
        auto tries = spawned().size();
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(spawned().size(), tries);
        EXPECT_EQ(count_log(case_logs, std::string(ACQUIRED)), 0);
        // Every unconfirmed inhibitor was stopped and reaped.
        for (pid_t pid : spawned())
            EXPECT_TRUE(process_gone(pid)) << pid;

        EXPECT_TRUE(keep_awake.shutdown(5s));
    }
}

TEST_F(InhibitorTest, KillingTheInhibitorIsNoticedAsLostAndItIsTakenAgain)
{
    install_fake(HOLDS);
    PathGuard path(bin());
    auto keep_awake = start();

    auto activity = keep_awake.activity();
    ASSERT_TRUE(wait_for_log(logs, ACQUIRED));
    auto first = spawned().at(0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    ASSERT_TRUE(wait_for_log(logs, "Desktop keep-awake lost (lock_exited); attempt 1, retrying in 0.1s"));
    EXPECT_TRUE(process_gone(first));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count_log(logs, ACQUIRED) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count_log(logs, ACQUIRED), 2);
    EXPECT_EQ(spawned().size(), 2u);

    EXPECT_TRUE(keep_awake.shutdown(5s));
    EXPECT_TRUE(process_gone(spawned().at(1)));
}

TEST_F(InhibitorTest, TurningItOffWhileActiveReleasesAtOnceAndOnAgainReacquires)
{
    install_fake(HOLDS);
    PathGuard path(bin());
    auto keep_awake = start();

    auto activity = keep_awake.activity();
    ASSERT_TRUE(wait_for_log(logs, ACQUIRED));
    keep_awake.apply(false);
    ASSERT_TRUE(wait_for_log(logs, "Desktop keep-awake released because it was turned off"));
    EXPECT_TRUE(process_gone(spawned().at(0)));
    EXPECT_FALSE(keep_awake.enabled());

    keep_awake.apply(true);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count_log(logs, ACQUIRED) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count_log(logs, ACQUIRED), 2);

    EXPECT_TRUE(keep_awake.shutdown(5s));
    EXPECT_TRUE(logs.has("Desktop keep-awake released at exit"));
    EXPECT_TRUE(process_gone(spawned().at(1)));
}

TEST_F(InhibitorTest, ShutdownAnswersOnceAndLaterMessagesGoNowhere)
{
    install_fake(HOLDS);
    PathGuard path(bin());
    auto keep_awake = start();

    std::optional<Activity> activity(keep_awake.activity());
    ASSERT_TRUE(wait_for_log(logs, ACQUIRED));
    EXPECT_TRUE(keep_awake.shutdown(5s));
    EXPECT_TRUE(process_gone(spawned().at(0)));

    // The controller has ended: sending is harmless and a second shutdown does not wait.
    activity.reset();
    keep_awake.touch();
    auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(keep_awake.shutdown(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    EXPECT_EQ(spawned().size(), 1u);
}

TEST_F(InhibitorTest, AnInhibitorThatIgnoresSigtermIsKilledSoReleaseEnds)
{
    install_fake(std::string("trap '' TERM\n") + std::string(HOLDS));
    PathGuard path(bin());
    auto keep_awake = start();

    auto activity = keep_awake.activity();
    ASSERT_TRUE(wait_for_log(logs, ACQUIRED));
    EXPECT_TRUE(keep_awake.shutdown(10s));
    EXPECT_TRUE(process_gone(spawned().at(0)));
}

TEST_F(InhibitorTest, ReleaseReapsInhibitorChildrenAdoptedAsOrphans)
{
    // The real systemd-inhibit forks the command it holds the lock for; when the group is stopped
    // that child may outlive it and, with this process a child subreaper, become our zombie.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    install_fake("shift 4\n\"$@\" &\nwait\n");
    PathGuard path(bin());
    auto keep_awake = start();

    auto activity = keep_awake.activity();
    ASSERT_TRUE(wait_for_log(logs, ACQUIRED));
    EXPECT_TRUE(keep_awake.shutdown(5s));
    siginfo_t info {};
    int waited = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    EXPECT_TRUE(waited != 0 || info.si_pid == 0) << "zombie child " << info.si_pid;
}

TEST_F(InhibitorTest, DroppingEveryHandleEndsTheControllerAndReleasesTheLock)
{
    install_fake(HOLDS);
    PathGuard path(bin());
    {
        auto keep_awake = start();
        auto activity = keep_awake.activity();
        ASSERT_TRUE(wait_for_log(logs, ACQUIRED));
    }
    ASSERT_TRUE(wait_for_log(logs, "Desktop keep-awake released at exit"));
    EXPECT_TRUE(process_gone(spawned().at(0)));
}

TEST_F(InhibitorTest, WithoutAControllerMessagesAreDroppedAndShutdownDoesNotWait)
{
    auto keep_awake = KeepAwake::without_controller(dir.path());
    auto activity = keep_awake.activity();
    keep_awake.touch();
    keep_awake.apply(false);
    EXPECT_FALSE(keep_awake.enabled());
    EXPECT_FALSE(keep_awake.shutdown(5s));
}

} // namespace
} // namespace vantorix::keep_awake
