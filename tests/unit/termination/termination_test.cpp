/*
 * Tests process-group termination against real /bin/sh sessions: graceful_kill_owned and
 * terminate_owned run on the fixture's runtime and are judged by their result, by /proc and kill
 * probes, and by a private UpdateGate's unconfirmed_stop flag. An injected probe that always gives
 * one ProbeResult forces the tree outcome, and swapping a child's pidfd forces the leader outcome.
 * The last two tests cover reaping of orphaned session members, relying on the child subreaper
 * setup done once for the suite.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sys/wait.h>

#include "lifecycle/temp_dir.h"
#include "runtime/runtime.h"
#include "stream/termination.h"
#include "termination/child_fixture.h"

namespace {

using namespace vantorix::stream_lifecycle;
using namespace vantorix::stream_lifecycle::termination;
using vantorix::testing::eventually;
using vantorix::testing::kill_and_reap;
using vantorix::testing::process_exists;
using vantorix::testing::process_state;
using vantorix::testing::read_pid_file;
using vantorix::testing::run_on;
using vantorix::testing::spawn_session;
using vantorix::testing::TempDir;
using vantorix::update_safety::UpdateGate;

// True once the process has SIGTERM in its ignored set, so the test never signals it too early.
bool ignores_sigterm(pid_t pid)
{
    // SigIgn holds the ignored-signal mask in hex; signal n is bit n-1, so on Linux, where SIGTERM
    // is 15, the test checks the bit 0x4000. substr(7) skips the "SigIgn:" label and stoull skips
    // the tab that follows.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("SigIgn:"))
            return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    // No SigIgn line, as when the process has already gone, counts as not ignoring.
    return false;
}

// A shell whose background child ignores SIGTERM; the shell itself waits and dies on SIGTERM.
struct GroupWithStubbornChild {
    OwnedChild leader;
    pid_t background = -1;

    explicit GroupWithStubbornChild(const TempDir& dir)
    {
        auto pid_file = dir / "background.pid";
        // The subshell ignores TERM and then execs sleep; an ignored signal stays ignored across
        // exec. echo $! writes the background pid, and wait keeps the leader alive until a signal
        // ends it.
        leader = spawn_session("( trap '' TERM; exec sleep 60 ) & echo $! > '" + pid_file.string() + "'; wait");
        background = read_pid_file(pid_file);
        // The pid file can be complete before the trap is in force, so this waits on the mask
        // itself.
        EXPECT_TRUE(eventually([&] { return ignores_sigterm(background); }));
    }
    // Kills and reaps the background process in case the test left it running.
    ~GroupWithStubbornChild() { kill_and_reap(background); }
};

class Termination : public ::testing::Test {
protected:
    // Expects a false result from become_child_subreaper; the orphan tests depend on this process
    // adopting orphans of its sessions.
    static void SetUpTestSuite() { ASSERT_FALSE(become_child_subreaper()); }

    // A private gate, so that tests never mark the process-wide one.
    Settings settings_with(GroupProbe probe = process_group_probe)
    {
        Settings settings;
        settings.probe = std::move(probe);
        // Settings hold a pointer to the fixture's gate, so they must not be used after the
        // fixture is gone.
        settings.gate = &gate;
        return settings;
    }

    vantorix::runtime::Runtime runtime { 2 };
    UpdateGate gate;
    TempDir dir;
};

TEST_F(Termination, ProbeSeesAZombieLeaderAsAliveUntilItIsReaped)
{
    // The shell exits at once with code 3 and stays a zombie until try_reap.
    auto child = spawn_session("exit 3");
    ASSERT_TRUE(eventually([&] { return process_state(child.pid) == 'Z'; }));
    // A zombie leader still holds its pid, so the group probe counts it as alive.
    EXPECT_EQ(process_group_probe(child.pid), ProbeResult::Alive);

    ASSERT_TRUE(child.try_reap().value_or(false));
    EXPECT_EQ(child.exit_status->code, 3);
    EXPECT_EQ(process_group_probe(child.pid), ProbeResult::Gone);
}

TEST_F(Termination, GracefulKillLeavesNoProcessOfAGroupWithASigtermIgnoringChild)
{
    GroupWithStubbornChild group(dir);

    auto result = run_on(runtime, graceful_kill_owned(group.leader, settings_with()));

    EXPECT_TRUE(result.tree_confirmed);
    ASSERT_EQ(result.leader.kind, LeaderOutcomeKind::Exited);
    // The waiting shell dies of the SIGTERM itself, so the status has a signal and no exit code.
    EXPECT_EQ(result.leader.status->signal, SIGTERM);
    EXPECT_FALSE(result.leader.status->code);
    EXPECT_EQ(cleanup_failure(result.tree_confirmed, result.leader.kind), std::nullopt);
    // The orphaned child was killed and reaped by us, not left as a zombie for a late init.
    EXPECT_FALSE(process_exists(group.background));
    EXPECT_EQ(process_group_probe(group.leader.pid), ProbeResult::Gone);
    // A confirmed tree leaves the gate unmarked.
    EXPECT_FALSE(gate.snapshot().unconfirmed_stop);
}

TEST_F(Termination, GracefulKillEndsALeaderThatIgnoresSigtermWithSigkill)
{
    // The leader ignores TERM, so only the SIGKILL that follows can end it.
    auto child = spawn_session("trap '' TERM; while :; do sleep 1; done");
    ASSERT_TRUE(eventually([&] { return ignores_sigterm(child.pid); }));

    auto result = run_on(runtime, graceful_kill_owned(child, settings_with()));

    EXPECT_TRUE(result.tree_confirmed);
    ASSERT_EQ(result.leader.kind, LeaderOutcomeKind::Exited);
    EXPECT_EQ(result.leader.status->signal, SIGKILL);
    EXPECT_EQ(process_group_probe(child.pid), ProbeResult::Gone);
}

TEST_F(Termination, GracefulKillOfAnExitedLeaderIsCleanWhetherOrNotItWasReaped)
{
    // Runs both paths of an already exited leader: still a zombie, and already reaped by the test.
    for (bool reaped_before : { false, true }) {
        SCOPED_TRACE(reaped_before ? "reaped before" : "zombie");
        auto child = spawn_session("exit 7");
        ASSERT_TRUE(eventually([&] { return process_state(child.pid) == 'Z'; }));
        if (reaped_before)
            ASSERT_TRUE(child.try_reap().value_or(false));

        auto result = run_on(runtime, graceful_kill_owned(child, settings_with()));

        EXPECT_TRUE(result.tree_confirmed);
        ASSERT_EQ(result.leader.kind, LeaderOutcomeKind::Exited);
        EXPECT_EQ(result.leader.status->code, 7);
    }
}

TEST_F(Termination, GracefulKillReportsAGroupThatNeverLooksGone)
{
    auto child = spawn_session("exec sleep 60");
    // A probe that always answers Alive means the tree is never confirmed; a 1 ms interval keeps
    // the polling short.
    auto settings = settings_with([](pid_t) { return ProbeResult::Alive; });
    settings.probe_interval = std::chrono::milliseconds(1);

    auto result = run_on(runtime, graceful_kill_owned(child, settings));

    EXPECT_FALSE(result.tree_confirmed);
    // The real leader still dies, so only the tree is reported unconfirmed and the gate is marked.
    EXPECT_EQ(result.leader.kind, LeaderOutcomeKind::Exited);
    EXPECT_EQ(cleanup_failure(result.tree_confirmed, result.leader.kind), CleanupFailure::TreeUnconfirmed);
    EXPECT_TRUE(gate.snapshot().unconfirmed_stop);
}

TEST_F(Termination, TerminateStopsTheGroupReportsTheSignalAndClearsBothPhaseFlags)
{
    GroupWithStubbornChild group(dir);
    // The phase starts at 1; terminating the group must leave it at PHASE_STOP_CLEANUP.
    std::atomic<std::uint8_t> phase { 1 };

    auto result = run_on(runtime, terminate_owned(group.leader, phase, settings_with()));

    EXPECT_TRUE(result.clean());
    ASSERT_TRUE(result.exit_status);
    EXPECT_FALSE(result.exit_status->code);
    EXPECT_EQ(result.exit_status->signal, SIGTERM);
    EXPECT_EQ(phase.load(), PHASE_STOP_CLEANUP);
    EXPECT_FALSE(process_exists(group.background));
    EXPECT_EQ(process_group_probe(group.leader.pid), ProbeResult::Gone);
    EXPECT_FALSE(gate.snapshot().unconfirmed_stop);
}

TEST_F(Termination, TerminateOfAReapedChildIsCleanAndLeavesThePhaseAlone)
{
    auto child = spawn_session("exit 0");
    // The child is reaped before termination, so terminate_owned sends nothing and must leave the
    // phase untouched.
    ASSERT_TRUE(eventually([&] { return child.try_reap().value_or(false); }));
    std::atomic<std::uint8_t> phase { 1 };

    auto result = run_on(runtime, terminate_owned(child, phase, settings_with()));

    EXPECT_TRUE(result.clean());
    EXPECT_EQ(result.exit_status->code, 0);
    EXPECT_EQ(phase.load(), 1);
}

// Every combination of leader and tree outcome, with the tree decided by an injected probe.
TEST_F(Termination, TerminateMapsLeaderAndTreeOutcomesToCleanupFailures)
{
    enum class Leader { Exits,
        NeverExits,
        ReapedElsewhere };
    struct Case {
        const char* name;
        Leader leader;
        ProbeResult probe;
        std::optional<CleanupFailure> expected;
    };
    // The leader outcome picks the family of failure and any probe answer other than Gone adds the
    // tree part: NotPermitted and Error count as survived just as Alive does.
    const Case cases[] = {
        { "exited, gone", Leader::Exits, ProbeResult::Gone, std::nullopt },
        { "exited, survived", Leader::Exits, ProbeResult::Alive, CleanupFailure::TreeUnconfirmed },
        { "timed out, gone", Leader::NeverExits, ProbeResult::Gone, CleanupFailure::LeaderWaitTimedOut },
        { "timed out, survived", Leader::NeverExits, ProbeResult::NotPermitted,
            CleanupFailure::TreeAndLeaderWaitTimedOut },
        { "failed, gone", Leader::ReapedElsewhere, ProbeResult::Gone, CleanupFailure::LeaderWaitFailed },
        { "failed, survived", Leader::ReapedElsewhere, ProbeResult::Error, CleanupFailure::TreeAndLeaderWaitFailed },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateGate case_gate;
        // The group that gets the signals; the leader's handle may point elsewhere.
        auto child = spawn_session("exec sleep 60");
        // Keeps the pid of the group that receives the signals, since the pidfd may be replaced
        // below.
        const pid_t group = child.pid;
        pid_t other = -1;
        // The pidfd now belongs to a separate sleeper that is never signalled, so the leader wait
        // runs out after final_leader_wait, 300 ms here.
        if (c.leader == Leader::NeverExits) {
            auto sleeper = spawn_session("exec sleep 60");
            other = sleeper.pid;
            child.pidfd = std::move(sleeper.pidfd);
        } else if (c.leader == Leader::ReapedElsewhere) {
            // Someone else reaped the leader: its pidfd turns readable but waitid finds no child.
            auto quick = spawn_session("exit 0");
            // Reaping the quick child here leaves its pidfd readable while waitid finds no child
            // to collect.
            ASSERT_EQ(::waitpid(quick.pid, nullptr, 0), quick.pid);
            child.pidfd = std::move(quick.pidfd);
        }

        auto settings = settings_with([probe = c.probe](pid_t) { return probe; });
        settings.gate = &case_gate;
        settings.probe_interval = std::chrono::milliseconds(1);
        settings.final_leader_wait = std::chrono::milliseconds(300);
        std::atomic<std::uint8_t> phase { 1 };

        auto result = run_on(runtime, terminate_owned(child, phase, settings));

        EXPECT_EQ(result.failure, c.expected);
        EXPECT_EQ(result.exit_status.has_value(), c.leader == Leader::Exits);
        // The gate is marked exactly when the probe did not report Gone.
        EXPECT_EQ(case_gate.snapshot().unconfirmed_stop, c.probe != ProbeResult::Gone);
        EXPECT_EQ(phase.load(), PHASE_STOP_CLEANUP);

        kill_and_reap(other);
        // With a swapped pidfd the group's own leader was signalled but not collected, so it is
        // reaped here.
        if (c.leader != Leader::Exits)
            ::waitpid(group, nullptr, 0);
    }
}

TEST(CleanupFailureNames, AreTheReportedNames)
{
    EXPECT_EQ(name(CleanupFailure::TreeUnconfirmed), "tree_unconfirmed");
    EXPECT_EQ(name(CleanupFailure::LeaderWaitTimedOut), "leader_wait_timed_out");
    EXPECT_EQ(name(CleanupFailure::LeaderWaitFailed), "leader_wait_failed");
    EXPECT_EQ(name(CleanupFailure::TreeAndLeaderWaitTimedOut), "tree_and_leader_wait_timed_out");
    EXPECT_EQ(name(CleanupFailure::TreeAndLeaderWaitFailed), "tree_and_leader_wait_failed");
}

TEST_F(Termination, AWatchedSessionHasItsOrphansReapedAsTheyEndGrandchildrenIncluded)
{
    // The orphan reaper gets its own one-thread runtime, apart from the fixture's runtime.
    vantorix::runtime::Runtime reaper_runtime(1);
    start_orphan_reaper(reaper_runtime.executor());
    // The command leaves a background child, which itself leaves a longer-lived child behind.
    auto child_file = dir / "child.pid";
    auto grandchild_file = dir / "grandchild.pid";
    // The outer shell backgrounds an inner shell and exits; the inner shell backgrounds a 0.4 s
    // sleep, writes its pid and becomes a 0.2 s sleep. After the outer shell ends, both are
    // orphans of the session.
    auto command = spawn_session("sh -c 'sleep 0.4 & echo $! > \"" + grandchild_file.string() + "\"; exec sleep 0.2' & echo $! > '"
        + child_file.string() + "'");
    pid_t child = read_pid_file(child_file);
    pid_t grandchild = read_pid_file(grandchild_file);
    // The command leader is reaped first; its session id equals its pid, which the watch below is
    // given.
    ASSERT_TRUE(eventually([&] { return command.try_reap().value_or(false); }));

    watch_orphans_of_session(command.pid);

    // Each is reaped when it ends, by the watch alone: no sweep runs in this test.
    EXPECT_TRUE(eventually([&] { return !process_exists(child); }));
    EXPECT_TRUE(eventually([&] { return !process_exists(grandchild); }));
}

TEST_F(Termination, OrphanReapingTakesOnlyAdoptedMembersOfCommandSessions)
{
    // A command that ended and left a short-lived background child behind: the child is ours now.
    auto pid_file = dir / "orphan.pid";
    // The leader exits at once, while its background sleep lasts 0.1 s and is then adopted by this
    // process.
    auto command = spawn_session("sleep 0.1 & echo $! > '" + pid_file.string() + "'");
    pid_t orphan = read_pid_file(pid_file);
    ASSERT_TRUE(eventually([&] { return command.try_reap().value_or(false); }));

    // A session leader we spawned and an ordinary child in our own session, both exited and
    // unreaped: they belong to their owners and must survive the sweep as zombies.
    auto leader = spawn_session("exit 5");
    // A plain fork stays in the test's own session and exits with 6.
    pid_t own_session_child = ::fork();
    if (own_session_child == 0)
        ::_exit(6);
    // All three must be zombies before the sweep, so that each has something to be reaped.
    ASSERT_TRUE(eventually([&] {
        return process_state(orphan) == 'Z' && process_state(leader.pid) == 'Z'
            && process_state(own_session_child) == 'Z';
    }));

    // Reaping the leader's group takes nothing: the exited leader still belongs to its owner.
    EXPECT_EQ(reap_group_members(leader.pid), 0u);
    // At least one, since the orphan must be among the processes reaped.
    EXPECT_GE(reap_adopted_orphans(), 1u);

    EXPECT_FALSE(process_exists(orphan));
    // The leader and the forked child are still there for their owners to collect, with their exit
    // codes 5 and 6.
    ASSERT_TRUE(leader.try_reap().value_or(false));
    EXPECT_EQ(leader.exit_status->code, 5);
    int status = 0;
    ASSERT_EQ(::waitpid(own_session_child, &status, 0), own_session_child);
    EXPECT_EQ(WEXITSTATUS(status), 6);
}

} // namespace
