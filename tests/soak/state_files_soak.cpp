// kill -9 at random moments of state-file writes: every file is whole or absent, and the next
// start accepts it or judges it as it should.

#include <csignal>
#include <map>
#include <unistd.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "keep_awake/keep_awake.h"
#include "lifecycle/environment_identity.h"
#include "lifecycle/lifecycle_diagnostics.h"
#include "soak.h"
#include "updates/update_safety.h"

namespace vantorix::soak {
namespace {

namespace fs = std::filesystem;

// Checks the four files as they are, then makes the judgements start-up makes from them.
void check_state_files(const fs::path& directory, int& present)
{
    using lifecycle_diagnostics::PreviousExit;
    const auto lifecycle_path = directory / lifecycle_diagnostics::RECEIPT_FILE_NAME;
    const auto id_path = directory / environment_identity::ID_FILE_NAME;
    // Of the four files, this name is the only one written as a literal rather than taken from its
    // module's constant.
    const auto preference_path = directory / "keep-awake.json";
    const auto update_path = directory / update_safety::RECEIPT_FILE_NAME;

    if (fs::exists(lifecycle_path)) {
        ++present;
        // A present file must parse exactly as the killed writer left it, so a truncated or
        // half-replaced file fails here.
        EXPECT_TRUE(lifecycle_diagnostics::parse_receipt(read_text(lifecycle_path))) << read_text(lifecycle_path);
    }
    if (fs::exists(id_path)) {
        ++present;
        EXPECT_TRUE(environment_identity::read_id(id_path)) << read_text(id_path);
    }
    if (fs::exists(preference_path)) {
        ++present;
        EXPECT_TRUE(keep_awake::parse_preference(read_text(preference_path))) << read_text(preference_path);
    }
    if (fs::exists(update_path)) {
        ++present;
        EXPECT_TRUE(update_safety::parse_receipt(read_text(update_path))) << read_text(update_path);
    }

    // These judgements run after the raw parse checks, which need the files exactly as the writer
    // left them.
    auto previous = lifecycle_diagnostics::judge_and_remove_previous_receipt(lifecycle_path);
    // Whatever state the kill left the receipt in, whole or absent, the judgement must not fall to
    // Unknown.
    EXPECT_NE(previous.exit, PreviousExit::Unknown);
    auto verification = update_safety::verify_receipt_at_start(directory, "1.0.0");
    EXPECT_NE(verification.outcome, update_safety::VerificationOutcome::Unavailable);
    // Must succeed whether the identity file is whole or absent, which the writer leaves in either
    // state because it removes the file each round.
    auto id = environment_identity::get_or_create_id(directory);
    EXPECT_TRUE(id) << id.error();
}

TEST(StateFilesSoak, KilledWritersLeaveEveryFileWholeOrAbsent)
{
    TempDir scratch;
    // 200 kills in ordinary runs and 1000 under the full soak.
    const int rounds = sized(200, 1000);
    std::mt19937 random(std::random_device {}());
    // Kill delays are drawn uniformly from 0 to 20000 µs, so kills land at different points of the
    // writer's loop.
    std::uniform_int_distribution<int> delay_us(0, 20000);
    int present = 0;
    for (int round = 0; round < rounds; ++round) {
        // The same directory is used every round, so each writer starts from whatever the previous
        // killed writer and check left behind.
        const fs::path directory = scratch.path() / "data";
        std::string directory_text = directory.string();
        // Copied into a writable array because posix_spawn takes argv as non-const char pointers.
        char program[] = SOAK_STATE_WRITER;
        char* argv[] = { program, directory_text.data(), nullptr };
        pid_t writer = -1;
        ASSERT_EQ(posix_spawn(&writer, program, nullptr, nullptr, argv, environ), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        // The writer loops until killed, so a normal exit means it either failed a write or
        // rejected its arguments.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << status;
        check_state_files(directory, present);
        // Stops at the first failing round and reports its number, rather than repeating the same
        // failure for every later round.
        if (HasFailure())
            FAIL() << "round " << round;
    }
    // Counts every entry left after the last round, temporaries included, for the report.
    int leftovers = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.path() / "data"))
        ++leftovers;
    figure("state files: %d writers killed at random moments (0-20 ms); %d files found, every one whole; "
           "%d entries in the folder at the end (interrupted temporaries stay, as designed)",
        rounds, present, leftovers);
}

// The real program killed at random moments of its start and of the page's preference and
// identity requests: the next start reads what it left.
TEST(StateFilesSoak, TheProgramKilledAtRandomMomentsStartsAgainAndJudgesTheRunUnclean)
{
    TempDir home;
    // The loop runs rounds + 1 starts. For example, with 4 rounds there are 5 starts: the first
    // finds an empty home, and the other 4 each judge the run killed before them.
    const int rounds = sized(4, 30);
    std::mt19937 random(std::random_device {}());
    std::uniform_int_distribution<int> delay_ms(200, 2500);
    std::map<std::string, int> judged;
    for (int round = 0; round <= rounds; ++round) {
        // A fresh page server each round, while the same home, and so the same data directory,
        // carries over between starts.
        WebApp page_server;
        page_server.page("/state", R"(
            const info = await window.__VANTORIX__.invoke("get_desktop_os_info");
            const id = await window.__VANTORIX__.invoke("get_environment_id");
            await report("info", { previous: info.lifecycle.previousExit, id });
            for (let i = 0; ; ++i) {
                await window.__VANTORIX__.invoke("set_keep_awake_enabled", { enabled: i % 2 === 0 });
                await window.__VANTORIX__.invoke("get_environment_id");
            }
        )");
        Desktop desktop(home.path(), { .dev_url = page_server.localhost_url("/state") });
        auto info = page_server.wait_report("info", 30s);
        ASSERT_TRUE(info) << desktop.log_text();
        const std::string previous = (*info)["previous"].get<std::string>();
        // The first start finds an empty home, so there is no previous receipt to judge.
        if (round == 0)
            EXPECT_EQ(previous, "none");
        else
            EXPECT_TRUE(previous == "unclean" || previous == "none") << previous;
        judged[previous]++;
        EXPECT_TRUE(environment_identity::read_id(data_dir(home.path()) / environment_identity::ID_FILE_NAME));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        desktop.signal(SIGKILL);
        // A process killed by a signal is reported as 128 plus the signal number, 137 for SIGKILL.
        EXPECT_EQ(desktop.wait_exit(10s), 128 + SIGKILL);
    }
    figure("state files: the program killed %d times at random moments (0.2-2.5 s after its page answered); the next "
           "start judged the previous run unclean %d times, none %d times (killed before its receipt), never unknown",
        rounds, judged["unclean"], judged["none"] - 1);
}

} // namespace
} // namespace vantorix::soak
