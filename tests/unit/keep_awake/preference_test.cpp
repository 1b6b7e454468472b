// The stored preference and the two page commands.

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "keep_awake/fixtures.h"
#include "keep_awake/keep_awake.h"
#include "keep_awake/keep_awake_log.h"
#include "support/fake_app.h"

namespace vantorix::keep_awake {
namespace {

using namespace std::chrono_literals;
using testing::FakeWebview;
using testing::KeepAwakeTempDir;
using testing::LogCapture;
using testing::read_text;
using testing::write_text;

// Log checks below pass this as the target, so they only match records emitted under the module's
// own log target.
constexpr std::string_view TARGET = keep_awake_log::TARGET;

// parse_preference accepts only two shapes: an object with a boolean "enabled" key, where other
// keys are ignored, or an array holding exactly one boolean. A non-boolean value, a repeated
// "enabled", a bare boolean, trailing text, empty input or a byte that is not valid UTF-8 all give
// nullopt rather than a guess.
TEST(KeepAwakePreference, ParsesTheObjectAndTheSingleElementArray)
{
    struct Case {
        std::string_view text;
        std::optional<bool> expected;
    };
    // In the fourth case the nested object's "enabled" is true, yet the answer is false, because
    // only the top-level key counts.
    const std::vector<Case> cases {
        { R"({"enabled":true})", true },
        { R"({"enabled":false})", false },
        { R"({"enabled":false,"extra":1})", false },
        { R"( { "extra": {"enabled": true}, "enabled": false } )", false },
        { R"([false])", false },
        { R"([true])", true },
        { R"({"enabled":"no"})", std::nullopt },
        { R"({"enabled":0})", std::nullopt },
        { R"({"enabled":false,"enabled":false})", std::nullopt },
        { R"({})", std::nullopt },
        { R"([false,true])", std::nullopt },
        { R"([])", std::nullopt },
        { R"(false)", std::nullopt },
        { R"({"enabled":false} trailing)", std::nullopt },
        { "", std::nullopt },
        { "{\"enabled\":false,\"x\":\"\xff\"}", std::nullopt },
    };
    // All cases share one assertion, so the text is streamed into the message to show which case
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(parse_preference(c.text), c.expected) << c.text;
}

// read_preference answers false only for a valid stored false. A missing directory or file, a bad
// value, an oversized file, a symlink, a directory or a FIFO all fall back to enabled.
TEST(KeepAwakePreference, AnythingButASmallRegularFileReadsAsEnabled)
{
    KeepAwakeTempDir dir;
    auto file = dir / "keep-awake.json";

    // nullopt stands for an unknown preference directory, and it still reads as enabled.
    EXPECT_TRUE(read_preference(std::nullopt));
    EXPECT_TRUE(read_preference(dir.path()));          // missing
    EXPECT_TRUE(read_preference(dir / "no-such-dir")); // missing directory

    write_text(file, R"({"enabled":false})");
    EXPECT_FALSE(read_preference(dir.path()));

    // Exactly at the limit is read; one byte over is not.
    std::string padded = R"({"enabled":false})";
    // This pads the 17-byte object with spaces to exactly PREFERENCE_MAX_BYTES. The trailing
    // whitespace still parses, so in the next two checks the size alone decides the outcome.
    padded += std::string(PREFERENCE_MAX_BYTES - padded.size(), ' ');
    write_text(file, padded);
    EXPECT_FALSE(read_preference(dir.path()));
    // One more space goes over the limit, so the whole file is refused and the default, enabled,
    // wins even though the text says false.
    write_text(file, padded + " ");
    EXPECT_TRUE(read_preference(dir.path()));

    // JSON that is valid but holds a non-boolean value is treated like a missing file.
    write_text(file, R"({"enabled":"no"})");
    EXPECT_TRUE(read_preference(dir.path()));

    // A symbolic link to a valid file is not followed.
    std::filesystem::remove(file);
    write_text(dir / "elsewhere.json", R"({"enabled":false})");
    std::filesystem::create_symlink(dir / "elsewhere.json", file);
    // The link's target holds a valid false, so the enabled answer shows the link was not
    // followed.
    EXPECT_TRUE(read_preference(dir.path()));

    // Neither a directory nor a FIFO (which must not block the read).
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_TRUE(read_preference(dir.path()));
    std::filesystem::remove(file);
    // Reaching the assertion at all shows the read did not wait on the pipe for a writer.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_TRUE(read_preference(dir.path()));
}

// save_preference creates missing parent directories, two levels here. It writes the compact
// object with no spaces and leaves only the final file behind.
TEST(KeepAwakePreference, SaveReplacesTheFileCompactlyAndLeavesNoTemporaryFile)
{
    KeepAwakeTempDir dir;
    auto nested = dir / "a" / "b";
    ASSERT_TRUE(save_preference(nested, false));
    EXPECT_EQ(read_text(nested / "keep-awake.json"), R"({"enabled":false})");
    EXPECT_FALSE(read_preference(nested));

    ASSERT_TRUE(save_preference(nested, true));
    EXPECT_EQ(read_text(nested / "keep-awake.json"), R"({"enabled":true})");
    // Listing the directory after a second save checks that no temporary file survives a replace.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(nested))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string> { "keep-awake.json" });

    // A symbolic link in place of the file is replaced, never written through.
    write_text(dir / "target", "untouched");
    std::filesystem::remove(nested / "keep-awake.json");
    std::filesystem::create_symlink(dir / "target", nested / "keep-awake.json");
    // The saved path now holds a regular file and the link's target is unchanged, so the link was
    // swapped out rather than opened.
    ASSERT_TRUE(save_preference(nested, false));
    EXPECT_EQ(read_text(dir / "target"), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(nested / "keep-awake.json"));
}

// Failures come back as short reason codes: "unavailable" when no directory is known, and
// "save_failed" when a filesystem step fails.
TEST(KeepAwakePreference, SaveFailuresNameTheirReasonAndLeaveNothingBehind)
{
    KeepAwakeTempDir dir;
    EXPECT_EQ(save_preference(std::nullopt, true), std::unexpected(std::string("unavailable")));

    // The directory cannot be created under a regular file.
    write_text(dir / "file", "x");
    EXPECT_EQ(save_preference(dir / "file" / "sub", true), std::unexpected(std::string("save_failed")));

    // The rename fails onto a directory; the temporary file is removed.
    std::filesystem::create_directory(dir / "keep-awake.json");
    // A directory at the file's name makes the final rename fail. The sorted listing then shows
    // only the two entries the test itself made.
    EXPECT_EQ(save_preference(dir.path(), false), std::unexpected(std::string("save_failed")));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "file", "keep-awake.json" }));
}

// The fixture clears the hosts environment variable for each test and puts back any earlier value
// afterwards, so page checks do not depend on the shell that runs the tests. It also provides a
// temp directory, a log capture and a main web view that the commands accept.
class KeepAwakeCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* hosts = std::getenv("VANTORIX_ALLOWED_HOSTS"))
            m_hosts = hosts;
        ::unsetenv("VANTORIX_ALLOWED_HOSTS");
    }
    void TearDown() override
    {
        if (m_hosts)
            ::setenv("VANTORIX_ALLOWED_HOSTS", m_hosts->c_str(), 1);
    }

    KeepAwakeTempDir dir;
    LogCapture logs;
    // The commands accept this label and URL pair. The refusal test changes either the label or
    // the URL.
    FakeWebview main { "main", "http://localhost:3000/chat" };

private:
    // This holds the variable's value from before SetUp. It stays empty when the variable was
    // unset, so TearDown leaves it unset.
    std::optional<std::string> m_hosts;
};

// A different scheme, host or window label each gets the same user-facing refusal. Neither command
// changes the in-memory value or writes the file.
TEST_F(KeepAwakeCommandTest, UntrustedPagesAreRefusedAndChangeNothing)
{
    auto keep_awake = KeepAwake::without_controller(dir.path());
    const std::vector<std::pair<std::string, std::string>> untrusted {
        { "main", "app://localhost/index.html" },
        { "main", "https://evil.example/" },
        { "other", "http://localhost:3000/" },
    };
    for (const auto& [label, url] : untrusted) {
        SCOPED_TRACE(label + " " + url);
        FakeWebview view(label, url);
        EXPECT_EQ(get_keep_awake_enabled(&keep_awake, view), std::unexpected(std::string("Keep awake is unavailable for this page")));
        EXPECT_EQ(set_keep_awake_enabled(&keep_awake, view, false), std::unexpected(std::string("Keep awake is unavailable for this page")));
    }
    // A web view whose URL lookup fails also gets an error answer.
    FakeWebview gone("main");
    gone.fail_current_url("web view destroyed");
    EXPECT_FALSE(get_keep_awake_enabled(&keep_awake, gone));

    // The refused set leaves the value at its default and writes no file.
    EXPECT_TRUE(keep_awake.enabled());
    EXPECT_FALSE(std::filesystem::exists(dir / "keep-awake.json"));
    // Without the state registered the commands refuse in the same words.
    EXPECT_EQ(get_keep_awake_enabled(nullptr, main), std::unexpected(std::string("Keep awake is unavailable for this page")));
}

// set_keep_awake_enabled saves the value, applies it, logs the change at info level and answers
// with the new value.
TEST_F(KeepAwakeCommandTest, SetSavesAppliesAndAnswersEvenForTheSameValue)
{
    auto keep_awake = KeepAwake::without_controller(dir.path());
    EXPECT_EQ(get_keep_awake_enabled(&keep_awake, main), true);

    EXPECT_EQ(set_keep_awake_enabled(&keep_awake, main, false), false);
    EXPECT_EQ(get_keep_awake_enabled(&keep_awake, main), false);
    EXPECT_EQ(read_text(dir / "keep-awake.json"), R"({"enabled":false})");
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "Desktop keep-awake turned off"));

    // The same value still rewrites the file.
    write_text(dir / "keep-awake.json", "damaged");
    // The file is restored from "damaged" to the compact object, which shows that setting the
    // current value is not skipped.
    EXPECT_EQ(set_keep_awake_enabled(&keep_awake, main, false), false);
    EXPECT_EQ(read_text(dir / "keep-awake.json"), R"({"enabled":false})");

    EXPECT_EQ(set_keep_awake_enabled(&keep_awake, main, true), true);
    EXPECT_TRUE(logs.has(spdlog::level::info, TARGET, "Desktop keep-awake turned on"));
}

// When the save fails, the command answers with a retry message, logs the reason code at warn
// level and keeps the old value. The "turned off" message is never logged.
TEST_F(KeepAwakeCommandTest, AFailedSaveLeavesThePreferenceUnchanged)
{
    struct Case {
        std::optional<std::filesystem::path> directory;
        std::string reason;
    };
    write_text(dir / "file", "x");
    // The two cases produce save_preference's two reason codes: no directory at all, and a path
    // under a regular file.
    for (const auto& c : std::vector<Case> { { std::nullopt, "unavailable" }, { dir / "file" / "sub", "save_failed" } }) {
        auto keep_awake = KeepAwake::without_controller(c.directory);
        EXPECT_EQ(set_keep_awake_enabled(&keep_awake, main, false), std::unexpected(std::string("Could not save this setting. Try again.")));
        EXPECT_TRUE(keep_awake.enabled());
        EXPECT_TRUE(logs.has(spdlog::level::warn, TARGET, fmt::format("Desktop keep-awake setting not saved ({})", c.reason)));
    }
    EXPECT_FALSE(logs.has("Desktop keep-awake turned off"));
}

// start applies the stored file when it starts up. With no directory it keeps the enabled default.
// Each instance must report a successful shutdown within five seconds.
TEST_F(KeepAwakeCommandTest, StartUpAppliesTheStoredPreference)
{
    write_text(dir / "keep-awake.json", R"({"enabled":false})");
    auto stored_off = start(dir.path());
    EXPECT_EQ(get_keep_awake_enabled(stored_off.get(), main), false);
    EXPECT_EQ(stored_off->preference_directory(), dir.path());
    EXPECT_TRUE(stored_off->shutdown(5s));

    auto unknown_directory = start(std::nullopt);
    EXPECT_EQ(get_keep_awake_enabled(unknown_directory.get(), main), true);
    EXPECT_TRUE(unknown_directory->shutdown(5s));
}

} // namespace
} // namespace vantorix::keep_awake
