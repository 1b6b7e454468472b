// Save dialogs: the suggested name, the content, the update-gate guard and the atomic write.

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "local_files/local_files_commands.h"
#include "local_files/save_report.h"
#include "local_files_support.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "updates/update_safety.h"

namespace vantorix::local_files {
namespace {

using namespace testing;
using update_safety::UPDATE_GATE;

// The suggested name is the final path component after a trailing slash or "." is dropped. Empty
// input, "..", "/", ".", a component that resolves upward, an embedded NUL or invalid UTF-8 give
// no name, while "..." counts as an ordinary name.
TEST(SaveReport, TheSuggestedNameIsTheFinalComponent)
{
    struct Case {
        std::string filename;
        std::optional<std::string> name;
    } cases[] = {
        { "reports/summary.md", "summary.md" },
        { "summary.md", "summary.md" },
        { "/abs/dir/out.txt", "out.txt" },
        { "dir/", "dir" },
        { "a/.", "a" },
        { "...", "..." },
        { "", std::nullopt },
        { "a/..", std::nullopt },
        { "..", std::nullopt },
        { "/", std::nullopt },
        { ".", std::nullopt },
        { std::string("bad\0name.txt", 12), std::nullopt },
        { "bad\xff.txt", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(suggested_file_name(c.filename), c.name) << c.filename;
}

TEST(SaveReport, Base64ContentIsLimitedAndStrict)
{
    std::string at_limit;
    at_limit.reserve(MAX_REPORT_BASE64_CHARS);
    // Appending 4-character groups lands exactly on MAX_REPORT_BASE64_CHARS, which the assertion
    // fixes at 25,165,824. Three quarters of that gives the 18,874,368 decoded bytes checked
    // below.
    while (at_limit.size() < MAX_REPORT_BASE64_CHARS)
        at_limit += "QUJD";
    ASSERT_EQ(at_limit.size(), 25'165'824u);
    auto decoded = decode_report_base64(at_limit);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 18'874'368u);
    EXPECT_EQ(decoded->substr(0, 6), "ABCABC");

    // One character past the limit is refused as too large even though a lone "=" is also
    // malformed, so the size is checked first.
    EXPECT_EQ(decode_report_base64(at_limit + "=").error(), REPORT_TOO_LARGE);
    // The decoder is strict: it refuses short groups, spaces, a trailing newline, extra padding,
    // characters outside the alphabet, and the padded group QUJ=, although QQ== below is accepted.
    for (std::string bad : { "QUJ", "QU JD", "QUJD\n", "QUJD====", "*UJD", "QUJ=" })
        EXPECT_EQ(decode_report_base64(bad).error(), INVALID_REPORT_ENCODING) << bad;
    EXPECT_EQ(decode_report_base64("").value(), "");
    EXPECT_EQ(decode_report_base64("QQ==").value(), "A");
}

TEST(SaveReport, SavingOverAFileReplacesItWholeWithMode0600)
{
    ScratchDir dir;
    auto target = dir / "report.md";
    write_bytes(target, "old content that is longer than the new one");
    ::chmod(target.c_str(), 0644);

    // The target was set to 0644 first so the test can tell that its old mode is not kept.
    auto saved = write_saved_report(target, "new");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, target.string());
    EXPECT_EQ(read_bytes(target), "new");
    struct stat info { };
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The result is 0600, and the shorter new content leaves no tail of the old bytes.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A successful save leaves no temporary file behind.
    EXPECT_EQ(count_with_prefix(dir.path(), ".vantorix-save-"), 0);

    // A bare name and the root have no parent folder, and both are refused with NO_DIRECTORY.
    EXPECT_EQ(write_saved_report("bare-name.txt", "x").error(), NO_DIRECTORY);
    EXPECT_EQ(write_saved_report("/", "x").error(), NO_DIRECTORY);
}

TEST(SaveReport, AFailedWriteLeavesNoTemporaryFileAndTheDestinationUntouched)
{
    ScratchDir dir;
    auto target = dir / "keep.txt";
    write_bytes(target, "precious");

    // The write itself fails part-way: the file size limit stops it with EFBIG.
    struct rlimit saved_limit { };
    ::getrlimit(RLIMIT_FSIZE, &saved_limit);
    // Exceeding the file size limit raises SIGXFSZ, which would end the test process. With the
    // signal ignored, the write fails with an error instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // The soft limit is 4096 bytes and the hard limit is left as it was, so the old soft limit can
    // be set again afterwards.
    struct rlimit small = { 4096, saved_limit.rlim_max };
    ::setrlimit(RLIMIT_FSIZE, &small);
    // A 64 KiB write passes the 4096-byte limit part-way through.
    auto failed = write_saved_report(target, std::string(64 * 1024, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved_limit);
    // The limit and the handler are restored before the first assertion, so a failing ASSERT
    // cannot leave the process limited.
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "File too large (os error 27)");
    // The destination still holds its old bytes after the partial write.
    EXPECT_EQ(read_bytes(target), "precious");
    EXPECT_EQ(count_with_prefix(dir.path(), ".vantorix-save-"), 0);

    // The rename fails: the destination is a folder with something in it.
    auto folder = dir / "folder";
    std::filesystem::create_directory(folder);
    write_bytes(folder / "inside", "x");
    // Renaming a file onto a non-empty folder fails with EISDIR (21) or ENOTEMPTY (39), depending
    // on the system, so either text is accepted.
    auto renamed = write_saved_report(folder, "x");
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().ends_with("(os error 21)") || renamed.error().ends_with("(os error 39)")) << renamed.error();
    EXPECT_EQ(count_with_prefix(dir.path(), ".vantorix-save-"), 0);

    // The temporary file cannot even be created.
    ::chmod(dir.path().c_str(), 0500);
    // Root ignores the folder's missing write bit, so the permission failure is only checked for
    // other users.
    if (::geteuid() != 0)
        EXPECT_EQ(write_saved_report(target, "x").error(), "Permission denied (os error 13)");
    ::chmod(dir.path().c_str(), 0700);
    // Write permission was restored just above; after all three failures the target still holds
    // its original bytes.
    EXPECT_EQ(read_bytes(target), "precious");
}

class SaveCommands : public ::testing::Test {
protected:
    vantorix::testing::FakeAppHandle app;
    runtime::Runtime runtime { 1 };
    shell::CommandContext context { app, runtime };
    ScratchDir dir;
    std::shared_ptr<vantorix::testing::FakeWebview> view = app.add_webview("main");
    std::optional<shell::FileDialogOptions> seen;
    std::uint64_t operations_while_open = 0;

    // Each test points data_directory at the scratch folder with an empty Downloads inside. The
    // dialog hook records the options and the number of operations the gate counts while the
    // dialog is open.
    void SetUp() override
    {
        app.data_directory = dir.path();
        std::filesystem::create_directory(dir / "Downloads");
        app.fake_dialogs.on_file_dialog = [this](const shell::FileDialogOptions& options) {
            seen = options;
            operations_while_open = UPDATE_GATE.snapshot().active_operations;
        };
    }

    // Dispatches by name, so any name other than save_binary_file_with_dialog runs the text save;
    // then it waits for the callback reply.
    Answer save(const std::string& command, json args)
    {
        PendingInvocation call(command, std::move(args), view);
        if (command == "save_binary_file_with_dialog")
            command::save_binary_file_with_dialog(context, call.invocation);
        else
            command::save_file_with_dialog(context, call.invocation);
        return call.wait();
    }
};

TEST_F(SaveCommands, CancellingAnswersNullWritesNothingAndReleasesTheGuard)
{
    auto answer = save("save_file_with_dialog", { { "filename", "reports/summary.md" }, { "content", "text" } });
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.value.is_null());
    // One operation is counted while the dialog is open and none after the cancel, so the guard
    // covers the dialog and is released when it closes.
    EXPECT_EQ(operations_while_open, 1u);
    EXPECT_EQ(UPDATE_GATE.snapshot().active_operations, 0u);
    ASSERT_TRUE(seen);
    // The dialog suggests the last component of reports/summary.md and starts in the Downloads
    // folder.
    EXPECT_EQ(seen->suggested_name, "summary.md");
    EXPECT_EQ(seen->default_path, (dir / "Downloads").string());
    EXPECT_EQ(seen->parent, view);
    EXPECT_TRUE(seen->title.empty());
    // A cancel writes nothing into Downloads.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "Downloads"));
}

TEST_F(SaveCommands, SavesTextAndBinaryContentWhereTheUserChose)
{
    auto text_target = dir / "Downloads" / "notes.md";
    app.fake_dialogs.save_answer = text_target.string();
    auto text = save("save_file_with_dialog", { { "filename", "notes.md" }, { "content", "h\xc3\xa9llo\n" } });
    ASSERT_TRUE(text.ok) << text.value.dump();
    EXPECT_EQ(text.value, text_target.string());
    // The text content is written byte for byte, including its two-byte UTF-8 character.
    EXPECT_EQ(read_bytes(text_target), "h\xc3\xa9llo\n");

    auto binary_target = dir / "Downloads" / "image.png";
    app.fake_dialogs.save_answer = binary_target.string();
    auto binary = save("save_binary_file_with_dialog", { { "filename", "image.png" }, { "contentBase64", "AAEC/w==" } });
    ASSERT_TRUE(binary.ok) << binary.value.dump();
    // The base64 content is written as raw bytes, including a zero byte and 0xff.
    EXPECT_EQ(read_bytes(binary_target), std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(UPDATE_GATE.snapshot().active_operations, 0u);
}

TEST_F(SaveCommands, RefusalsComeBeforeTheDialogOpens)
{
    app.fake_dialogs.save_answer = (dir / "Downloads" / "x").string();
    // Each case fails before any dialog: bad filename, bad encoding, oversize content, then the
    // shell's own argument errors. The hook is reset per case to prove it never ran.
    struct Case {
        std::string command;
        json args;
        std::string message;
    } cases[] = {
        { "save_file_with_dialog", { { "filename", "a/.." }, { "content", "x" } }, "Invalid filename" },
        { "save_file_with_dialog", { { "filename", "" }, { "content", "x" } }, "Invalid filename" },
        { "save_binary_file_with_dialog", { { "filename", "a.bin" }, { "contentBase64", "not base64" } }, "Invalid report encoding" },
        { "save_binary_file_with_dialog", { { "filename", "a.bin" }, { "contentBase64", std::string(MAX_REPORT_BASE64_CHARS + 1, 'A') } },
            "Report is too large" },
        { "save_file_with_dialog", { { "filename", "a.txt" } }, "command save_file_with_dialog missing required key content" },
        { "save_binary_file_with_dialog", { { "filename", 3 }, { "contentBase64", "" } },
            "invalid args `filename` for command `save_binary_file_with_dialog`: invalid type: integer `3`, expected a string" },
    };
    for (const auto& c : cases) {
        seen.reset();
        auto answer = save(c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.args.dump();
        EXPECT_EQ(answer.value, c.message);
        EXPECT_FALSE(seen) << "the dialog opened for " << c.message;
    }
    EXPECT_EQ(UPDATE_GATE.snapshot().active_operations, 0u);
    // None of the refused saves created the file that the dialog would have chosen.
    EXPECT_FALSE(std::filesystem::exists(dir / "Downloads" / "x"));
}

TEST_F(SaveCommands, AnInstallingUpdateRefusesTheSave)
{
    // The gate is shared across tests. It is put into installing state here and released by
    // installation_failed right after the save, before any assertion can stop the test.
    ASSERT_TRUE(UPDATE_GATE.admit_installation());
    auto answer = save("save_file_with_dialog", { { "filename", "a.txt" }, { "content", "x" } });
    UPDATE_GATE.installation_failed();
    EXPECT_FALSE(answer.ok);
    // The save is refused with the gate's message, and the dialog is never shown.
    EXPECT_EQ(answer.value, update_safety::OPERATION_REFUSED_INSTALLING);
    EXPECT_FALSE(seen);
}

TEST_F(SaveCommands, AWriteThatFailsAnswersTheSystemTextAndReleasesTheGuard)
{
    // The chosen path sits in a folder that does not exist, so the write fails with the system's
    // error text and the guard still drops back to zero.
    app.fake_dialogs.save_answer = (dir / "no-such-folder" / "x.txt").string();
    auto answer = save("save_file_with_dialog", { { "filename", "x.txt" }, { "content", "x" } });
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "No such file or directory (os error 2)");
    EXPECT_EQ(UPDATE_GATE.snapshot().active_operations, 0u);
}

} // namespace
} // namespace vantorix::local_files
