/*
 * Tests the lifecycle receipt, a small JSON file that records a 32-digit hex launch id, whether
 * that launch exited cleanly, and its latest web-process termination. At start the previous
 * receipt is strictly judged and removed to work out the previous exit and termination. A new
 * receipt is then written with cleanExit false, and later records rewrite it through a temporary
 * file and a rename, with mode 0600. When writes fail they are logged, and the facts are kept in
 * memory.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lifecycle/lifecycle_diagnostics.h"
#include "lifecycle/temp_dir.h"
#include "support/log_capture.h"

namespace {

using namespace vantorix::lifecycle_diagnostics;
using vantorix::testing::entries;
using vantorix::testing::LogCapture;
using vantorix::testing::read_file;
using vantorix::testing::TempDir;
using vantorix::testing::UmaskGuard;
using vantorix::testing::write_file;

constexpr std::string_view TARGET = "vantorix_desktop_lib::lifecycle_diagnostics";
constexpr std::string_view ID = "0123456789abcdef0123456789abcdef";

// Builds the compact receipt with keys in the order receipt_text emits them. clean_exit is spliced
// in raw, so a caller can pass a quoted string to test the wrong-type case.
std::string receipt(std::string_view clean_exit, std::string_view termination, std::string_view id = ID)
{
    return fmt::format(R"({{"version":1,"launchId":"{}","cleanExit":{},"webProcessTermination":"{}"}})", id,
        clean_exit, termination);
}

// Pads with spaces, which JSON allows after the object. Every call here asks for a size larger
// than the text.
std::string padded_to(std::string text, std::size_t size)
{
    text.resize(size, ' ');
    return text;
}

// lstat reports on the link itself, so a dangling link still counts as existing, unlike a check
// that follows links.
bool exists_without_following(const std::filesystem::path& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0;
}

// Any departure from the exact schema makes both facts Unknown. Version must be the integer 1,
// launchId exactly 32 lower-case hex digits, and cleanExit a boolean. The termination must be one
// of the five names. Extra, missing or repeated keys are refused, as is anything after the object
// or more than 256 bytes. Key order and whitespace do not matter.
TEST(LifecycleReceipt, JudgesPreviousReceiptContentStrictly)
{
    struct Case {
        const char* name;
        std::string content;
        PreviousExit exit;
        WebProcessTermination termination;
    };
    const auto unknown = PreviousExit::Unknown;
    const auto unknown_kind = WebProcessTermination::Unknown;
    // In the 256-byte case the stored name "unknown" is itself valid. It gives the Unknown
    // termination while the exit is still judged Clean.
    std::vector<Case> cases {
        { "valid clean", receipt("true", "none"), PreviousExit::Clean, WebProcessTermination::None },
        { "valid unclean after a crash", receipt("false", "crashed"), PreviousExit::Unclean,
            WebProcessTermination::Crashed },
        { "clean with the latest termination", receipt("true", "memory_limit"), PreviousExit::Clean,
            WebProcessTermination::MemoryLimit },
        { "other key order and white space",
            " {\n \"webProcessTermination\" : \"api\", \"cleanExit\": false,\n \"launchId\": \"" + std::string(ID)
                + "\", \"version\": 1 }\n\t",
            PreviousExit::Unclean, WebProcessTermination::Api },
        { "exactly 256 bytes", padded_to(receipt("true", "unknown"), 256), PreviousExit::Clean, unknown_kind },
        { "257 bytes", padded_to(receipt("true", "none"), 257), unknown, unknown_kind },
        { "version 2", R"({"version":2,"launchId":"0123456789abcdef0123456789abcdef","cleanExit":true,"webProcessTermination":"none"})",
            unknown, unknown_kind },
        { "version as text", R"({"version":"1","launchId":"0123456789abcdef0123456789abcdef","cleanExit":true,"webProcessTermination":"none"})",
            unknown, unknown_kind },
        { "fractional version", R"({"version":1.5,"launchId":"0123456789abcdef0123456789abcdef","cleanExit":true,"webProcessTermination":"none"})",
            unknown, unknown_kind },
        { "launch id of 31 characters", receipt("true", "none", ID.substr(1)), unknown, unknown_kind },
        { "launch id of 33 characters", receipt("true", "none", std::string(ID) + "0"), unknown, unknown_kind },
        { "upper-case launch id", receipt("true", "none", "0123456789ABCDEF0123456789ABCDEF"), unknown, unknown_kind },
        { "non-hexadecimal launch id", receipt("true", "none", "0123456789abcdef0123456789abcdeg"), unknown,
            unknown_kind },
        { "extra key", R"({"version":1,"launchId":"0123456789abcdef0123456789abcdef","cleanExit":true,"webProcessTermination":"none","extra":0})",
            unknown, unknown_kind },
        { "missing key", R"({"version":1,"launchId":"0123456789abcdef0123456789abcdef","cleanExit":true})", unknown,
            unknown_kind },
        { "duplicate key", R"({"version":1,"launchId":"0123456789abcdef0123456789abcdef","cleanExit":false,"cleanExit":true,"webProcessTermination":"none"})",
            unknown, unknown_kind },
        { "wrong type", receipt("\"true\"", "none"), unknown, unknown_kind },
        { "unknown termination name", receipt("true", "exploded"), unknown, unknown_kind },
        { "trailing text", receipt("true", "none") + "x", unknown, unknown_kind },
        { "a second document", receipt("true", "none") + "{}", unknown, unknown_kind },
        { "not an object", "[1]", unknown, unknown_kind },
        { "empty file", "", unknown, unknown_kind },
    };
    // The file is gone after every case, valid or not, so a bad receipt cannot affect the next
    // start.
    for (const auto& [name, content, exit, termination] : cases) {
        TempDir dir;
        auto path = dir / RECEIPT_FILE_NAME;
        write_file(path, content);
        auto previous = judge_and_remove_previous_receipt(path);
        EXPECT_EQ(previous.exit, exit) << name;
        EXPECT_EQ(previous.termination, termination) << name;
        EXPECT_FALSE(exists_without_following(path)) << name << ": a judged receipt is removed";
    }
}

// Inspection does not follow links. A missing path gives None. A directory stays in place and
// gives Unknown. A link or FIFO gives Unknown and is removed without touching any target. A parent
// that is not a directory also gives Unknown.
TEST(LifecycleReceipt, JudgesTheKindOfThePathWithoutFollowingLinks)
{
    {
        TempDir dir;
        auto previous = judge_and_remove_previous_receipt(dir / RECEIPT_FILE_NAME);
        // None means a first start, which is kept apart from the Unknown of an unreadable receipt.
        EXPECT_EQ(previous.exit, PreviousExit::None);
        EXPECT_EQ(previous.termination, WebProcessTermination::None);
    }
    {
        // A directory cannot be removed as a file: it stays, and the judgement is unknown.
        TempDir dir;
        std::filesystem::create_directory(dir / RECEIPT_FILE_NAME);
        auto previous = judge_and_remove_previous_receipt(dir / RECEIPT_FILE_NAME);
        EXPECT_EQ(previous.exit, PreviousExit::Unknown);
        EXPECT_EQ(previous.termination, WebProcessTermination::Unknown);
        EXPECT_TRUE(std::filesystem::is_directory(dir / RECEIPT_FILE_NAME));
    }
    {
        // A link to a valid receipt is still not a receipt; the link goes, its target stays.
        TempDir dir;
        write_file(dir / "target.json", receipt("true", "none"));
        std::filesystem::create_symlink(dir / "target.json", dir / RECEIPT_FILE_NAME);
        auto previous = judge_and_remove_previous_receipt(dir / RECEIPT_FILE_NAME);
        EXPECT_EQ(previous.exit, PreviousExit::Unknown);
        EXPECT_EQ(previous.termination, WebProcessTermination::Unknown);
        EXPECT_FALSE(exists_without_following(dir / RECEIPT_FILE_NAME));
        EXPECT_EQ(read_file(dir / "target.json"), receipt("true", "none"));
    }
    {
        TempDir dir;
        // Like the link, a FIFO is not a regular file, so it is judged Unknown and removed.
        ASSERT_EQ(::mkfifo((dir / RECEIPT_FILE_NAME).c_str(), 0600), 0);
        auto previous = judge_and_remove_previous_receipt(dir / RECEIPT_FILE_NAME);
        EXPECT_EQ(previous.exit, PreviousExit::Unknown);
        EXPECT_FALSE(exists_without_following(dir / RECEIPT_FILE_NAME));
    }
    {
        // The inspection itself fails when a parent is not a directory.
        TempDir dir;
        write_file(dir / "file", "");
        auto previous = judge_and_remove_previous_receipt(dir / "file" / RECEIPT_FILE_NAME);
        EXPECT_EQ(previous.exit, PreviousExit::Unknown);
        EXPECT_EQ(previous.termination, WebProcessTermination::Unknown);
    }
}

TEST(LifecycleReceipt, WritesCompactTextThatParsesBack)
{
    // receipt_text output must match the test helper byte for byte, and parse_receipt must recover
    // all three fields from it.
    Receipt written { std::string(ID), true, WebProcessTermination::MemoryLimit };
    auto text = receipt_text(written);
    EXPECT_EQ(text, receipt("true", "memory_limit"));
    auto parsed = parse_receipt(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->launch_id, ID);
    EXPECT_TRUE(parsed->clean_exit);
    EXPECT_EQ(parsed->termination, WebProcessTermination::MemoryLimit);
}

// serialise gives the lower-case name stored in the JSON, and kind_name gives the name used in
// logs. Native reasons 0, 1 and 2 map to Crashed, MemoryLimit and Api. Any other integer,
// including a negative one, maps to Unknown.
TEST(LifecycleReceipt, NamesKindsAndMapsNativeReasons)
{
    struct Case {
        WebProcessTermination kind;
        std::string_view serialised;
        std::string_view name;
    };
    for (auto [kind, serialised, name] : std::initializer_list<Case> {
             { WebProcessTermination::None, "none", "None" },
             { WebProcessTermination::Crashed, "crashed", "Crashed" },
             { WebProcessTermination::MemoryLimit, "memory_limit", "MemoryLimit" },
             { WebProcessTermination::Api, "api", "Api" },
             { WebProcessTermination::Unknown, "unknown", "Unknown" },
         }) {
        EXPECT_EQ(serialise(kind), serialised);
        EXPECT_EQ(kind_name(kind), name);
    }
    EXPECT_EQ(from_native_reason(0), WebProcessTermination::Crashed);
    EXPECT_EQ(from_native_reason(1), WebProcessTermination::MemoryLimit);
    EXPECT_EQ(from_native_reason(2), WebProcessTermination::Api);
    for (int reason : { 3, 4, 100, -1 })
        EXPECT_EQ(from_native_reason(reason), WebProcessTermination::Unknown) << reason;
    EXPECT_EQ(serialise(PreviousExit::Clean), "clean");
    EXPECT_EQ(serialise(PreviousExit::Unclean), "unclean");
    EXPECT_EQ(serialise(PreviousExit::None), "none");
    EXPECT_EQ(serialise(PreviousExit::Unknown), "unknown");
}

TEST(LifecycleDiagnostics, FirstStartCreatesThePrivateLaunchReceiptAndLeavesNoTemporaryFile)
{
    // With umask 022 a file created with mode 0666 would end up 0644, so an exact 0600 shows the
    // receipt sets its own private mode.
    UmaskGuard umask(022);
    TempDir root;
    auto dir = root / "data/com.vantorix.desktop";
    LogCapture logs;

    // Missing parent directories are created. No receipt existed before, so the previous facts are
    // None.
    auto diagnostics = LifecycleDiagnostics::start(dir);

    EXPECT_EQ(diagnostics.previous_exit(), PreviousExit::None);
    EXPECT_EQ(diagnostics.previous_termination(), WebProcessTermination::None);
    EXPECT_EQ(diagnostics.current_termination(), WebProcessTermination::None);
    const auto& id = diagnostics.launch_id();
    // The launch id is 32 lower-case hex digits, the exact form the parser demands on the next
    // start.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

    auto path = dir / RECEIPT_FILE_NAME;
    // The fresh receipt says the launch has not exited cleanly yet, so if it ends before
    // record_clean_exit the next start judges it Unclean.
    EXPECT_EQ(read_file(path), receipt("false", "none", id));
    struct stat info { };
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(entries(dir), std::vector<std::string> { std::string(RECEIPT_FILE_NAME) });
    // A successful first start logs nothing.
    EXPECT_EQ(logs.all_text(), "");
}

TEST(LifecycleDiagnostics, NextStartSeesCleanExitWithTheLatestTermination)
{
    TempDir dir;
    LogCapture logs;
    std::string first_id;
    {
        auto diagnostics = LifecycleDiagnostics::start(dir.path());
        first_id = diagnostics.launch_id();
        // Each recorded termination rewrites the receipt at once, so Crashed replaces Api.
        // record_clean_exit then flips cleanExit while keeping that termination.
        diagnostics.record_web_process_termination(WebProcessTermination::Api);
        diagnostics.record_web_process_termination(WebProcessTermination::Crashed);
        EXPECT_EQ(diagnostics.current_termination(), WebProcessTermination::Crashed);
        EXPECT_EQ(read_file(dir / RECEIPT_FILE_NAME), receipt("false", "crashed", first_id));
        diagnostics.record_clean_exit();
        EXPECT_EQ(read_file(dir / RECEIPT_FILE_NAME), receipt("true", "crashed", first_id));
    }
    // Every termination is logged at warn level under the library target, not just the latest one.
    EXPECT_TRUE(logs.has(spdlog::level::warn, "vantorix_desktop_lib", "Desktop web process terminated: Api"));
    EXPECT_TRUE(logs.has(spdlog::level::warn, "vantorix_desktop_lib", "Desktop web process terminated: Crashed"));

    // The next start judges and removes the old receipt, then writes a fresh one for a new id with
    // the termination reset to None.
    auto next = LifecycleDiagnostics::start(dir.path());
    EXPECT_EQ(next.previous_exit(), PreviousExit::Clean);
    EXPECT_EQ(next.previous_termination(), WebProcessTermination::Crashed);
    EXPECT_EQ(next.current_termination(), WebProcessTermination::None);
    EXPECT_NE(next.launch_id(), first_id);
    EXPECT_EQ(read_file(dir / RECEIPT_FILE_NAME), receipt("false", "none", next.launch_id()));
    // A start where every write succeeds logs no receipt warning.
    EXPECT_EQ(logs.all_text().find("Native lifecycle receipt"), std::string::npos);
}

TEST(LifecycleDiagnostics, RunWithoutExitSequenceIsJudgedUncleanOnce)
{
    TempDir dir;
    {
        // Leaving scope without record_clean_exit leaves cleanExit false in the file, which is
        // what the next start reads.
        auto killed = LifecycleDiagnostics::start(dir.path());
        killed.record_web_process_termination(WebProcessTermination::MemoryLimit);
    }
    auto next = LifecycleDiagnostics::start(dir.path());
    EXPECT_EQ(next.previous_exit(), PreviousExit::Unclean);
    EXPECT_EQ(next.previous_termination(), WebProcessTermination::MemoryLimit);

    // The receipt now describes the new launch, so a start after it judges that launch instead.
    auto after = LifecycleDiagnostics::start(dir.path());
    EXPECT_EQ(after.previous_exit(), PreviousExit::Unclean);
    // That earlier receipt was written by start itself, with cleanExit false and termination None.
    EXPECT_EQ(after.previous_termination(), WebProcessTermination::None);
}

// Both no directory and a directory path under a regular file fall back to Unknown facts with a
// fresh id and a warning. Each later write fails and logs its own warning, while
// current_termination still updates in memory. Nothing is created under root.
TEST(LifecycleDiagnostics, UnusableDirectoryLogsEveryFailedWriteAndKeepsFactsInMemory)
{
    TempDir root;
    write_file(root / "not-a-directory", "");
    for (std::optional<std::filesystem::path> dir : { std::optional<std::filesystem::path>(),
             std::optional(root / "not-a-directory" / "data") }) {
        LogCapture logs;
        auto diagnostics = LifecycleDiagnostics::start(dir);
        EXPECT_EQ(diagnostics.previous_exit(), PreviousExit::Unknown);
        EXPECT_EQ(diagnostics.previous_termination(), WebProcessTermination::Unknown);
        EXPECT_EQ(diagnostics.launch_id().size(), 32u);
        EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, "Native lifecycle receipt unavailable; continuing startup"));

        // write answers false when the receipt could not be stored.
        EXPECT_FALSE(diagnostics.write(false, WebProcessTermination::None));
        diagnostics.record_web_process_termination(WebProcessTermination::Crashed);
        EXPECT_EQ(diagnostics.current_termination(), WebProcessTermination::Crashed);
        EXPECT_TRUE(logs.has(spdlog::level::warn, "vantorix_desktop_lib", "Desktop web process terminated: Crashed"));
        EXPECT_TRUE(logs.has(
            spdlog::level::warn, TARGET, "Native lifecycle receipt could not record web process termination"));
        diagnostics.record_clean_exit();
        EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, "Native lifecycle receipt could not record a clean exit"));
    }
    EXPECT_EQ(entries(root.path()), std::vector<std::string> { "not-a-directory" });
}

TEST(LifecycleDiagnostics, FailedRenameRemovesTheTemporaryFile)
{
    // A non-empty directory at the receipt path makes the final rename fail.
    TempDir dir;
    std::filesystem::create_directories(dir / RECEIPT_FILE_NAME / "inside");
    // Constructing the object directly bypasses start, so no earlier receipt is judged and nothing
    // is written before the explicit write.
    LifecycleDiagnostics diagnostics(std::string(ID), dir.path(), {});
    EXPECT_FALSE(diagnostics.write(true, WebProcessTermination::None));
    // Only the blocking directory remains, so the temporary file written before the failed rename
    // was removed.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string> { std::string(RECEIPT_FILE_NAME) });
}

// start looks only at the receipt's own name. A leftover temporary file is ignored even when it
// holds a valid clean receipt, so the result is None, and the file stays in place next to the new
// receipt.
TEST(LifecycleDiagnostics, LeftoverTemporaryFilesAreNeitherReadNorRemoved)
{
    TempDir dir;
    auto leftover = ".native-lifecycle-00000000-0000-4000-8000-000000000000.tmp";
    write_file(dir / leftover, receipt("true", "crashed"));
    auto diagnostics = LifecycleDiagnostics::start(dir.path());
    EXPECT_EQ(diagnostics.previous_exit(), PreviousExit::None);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string> { leftover, std::string(RECEIPT_FILE_NAME) }));
}

} // namespace
