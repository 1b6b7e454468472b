// Generated text attachments: segment sanitising, write, read and removal.

#include <gtest/gtest.h>

#include "local_files/local_files_commands.h"
#include "local_files/text_attachments.h"
#include "local_files_support.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"
#include "updates/update_safety.h"

namespace vantorix::local_files {
namespace {

using namespace testing;
using update_safety::UPDATE_GATE;

// In these cases, each character other than ASCII letters, digits, '-', '_' and '.' becomes one
// '_', counted per UTF-8 character, and an invalid byte also becomes one '_'. Dots are trimmed
// from both ends, and an empty result uses the fallback. Trace: "../../etc" becomes ".._.._etc",
// and trimming the leading dots gives "_.._etc".
TEST(TextAttachments, SegmentsKeepOnlySafeCharactersAndNeverNameAFolderAbove)
{
    struct Case {
        std::string value;
        std::string_view fallback;
        std::string segment;
    } cases[] = {
        { "../../etc", "attachment", "_.._etc" },
        { "..", "attachment", "attachment" },
        { "", "attachment", "attachment" },
        { ".", "attachment", "attachment" },
        { "my notes (1).txt", "pasted_content.txt", "my_notes__1_.txt" },
        { "...txt...", "pasted_content.txt", "txt" },
        { "a/b\\c", "x", "a_b_c" },
        { "caf\xc3\xa9.md", "x", "caf_.md" },         // one character, two bytes: one "_"
        { "\xf0\x9f\x98\x80 smile", "x", "__smile" }, // four bytes, one character
        { "bad\xff"
          "byte",
            "x", "bad_byte" },
        { std::string("nul\0name", 8), "x", "nul_name" },
        { "Keep-This_one.2", "x", "Keep-This_one.2" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_generated_text_segment(c.value, c.fallback), c.segment) << c.value;
}

class AttachmentCommands : public ::testing::Test {
protected:
    vantorix::testing::FakeAppHandle app;
    runtime::Runtime runtime { 1 };
    shell::CommandContext context { app, runtime };
    ScratchDir dir;
    std::shared_ptr<vantorix::testing::FakeWebview> view = app.add_webview("main");

    void SetUp() override { app.data_directory = dir.path(); }

    // Dispatches by command name; any name other than write or read runs the remove command.
    shell::CommandResult run(std::string_view name, json args)
    {
        shell::Invocation invocation(std::string(name), std::move(args), view, nullptr);
        if (name == "write_generated_text_attachment")
            return command::write_generated_text_attachment(context, invocation);
        if (name == "read_generated_text_attachment")
            return command::read_generated_text_attachment(context, invocation);
        return command::remove_generated_text_attachment(context, invocation);
    }
    // Attachments live in this folder under the data directory, one subfolder per sanitised
    // attachment id.
    std::filesystem::path attachments() const { return dir / "generated-text-attachments"; }
};

TEST_F(AttachmentCommands, WriteReadAndRemoveTwice)
{
    // The id "chat 42" becomes the folder chat_42. The expected size of 10 is 7 ASCII bytes plus
    // one three-byte UTF-8 character.
    auto written = run("write_generated_text_attachment", { { "attachmentId", "chat 42" }, { "fileName", "notes.md" }, { "content", "pasted \xe2\x9c\x93" } });
    ASSERT_TRUE(written) << written.error();
    auto file = attachments() / "chat_42" / "notes.md";
    auto record = ordered_json::parse(written->text);
    EXPECT_EQ(record["path"], file.string());
    EXPECT_EQ(record["name"], "notes.md");
    EXPECT_EQ(record["mediaType"], "text/markdown");
    EXPECT_EQ(record["size"], 10);
    EXPECT_EQ(read_bytes(file), "pasted \xe2\x9c\x93");

    // Replacing it leaves exactly the new content and no temporary file.
    ASSERT_TRUE(run("write_generated_text_attachment", { { "attachmentId", "chat 42" }, { "fileName", "notes.md" }, { "content", "v2" } }));
    // The read record ends with the decoded text under content, where a local-file record has
    // base64.
    auto read = run("read_generated_text_attachment", { { "attachmentId", "chat 42" }, { "fileName", "notes.md" } });
    ASSERT_TRUE(read) << read.error();
    auto content = ordered_json::parse(read->text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : content.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "path", "name", "mediaType", "size", "lastModified", "content" }));
    EXPECT_EQ(content["content"], "v2");
    // Replacing the attachment left no temporary file in its folder.
    EXPECT_EQ(count_with_prefix(file.parent_path(), ".vantorix-"), 0);

    // Removing an already removed attachment still succeeds with null, and the per-id folder is
    // kept.
    for (int i = 0; i < 2; ++i) {
        auto removed = run("remove_generated_text_attachment", { { "attachmentId", "chat 42" }, { "fileName", "notes.md" } });
        ASSERT_TRUE(removed) << removed.error();
        EXPECT_EQ(removed->text, "null");
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));

    auto missing = run("read_generated_text_attachment", { { "attachmentId", "chat 42" }, { "fileName", "notes.md" } });
    // Reading a missing attachment fails at the metadata step, with this prefix before the
    // system's error text.
    EXPECT_EQ(missing.error(), "Metadata error: No such file or directory (os error 2)");
}

TEST_F(AttachmentCommands, DefaultsKeepEveryNameInsideTheAttachmentsFolder)
{
    auto written = run("write_generated_text_attachment", { { "attachmentId", ".." }, { "fileName", "..." }, { "content", "x" } });
    ASSERT_TRUE(written) << written.error();
    // The id ".." falls back to "attachment" and the name "..." falls back to
    // "pasted_content.txt", so the file stays inside the attachments folder.
    EXPECT_EQ(ordered_json::parse(written->text)["path"], (attachments() / "attachment" / "pasted_content.txt").string());
}

TEST_F(AttachmentCommands, InvalidUtf8IsAReadError)
{
    std::filesystem::create_directories(attachments() / "a");
    // The file is written directly with bytes that are not valid UTF-8, so the read command must
    // decode and reject it.
    write_bytes(attachments() / "a" / "bad.txt", "ok \xff\xfe");
    auto read = run("read_generated_text_attachment", { { "attachmentId", "a" }, { "fileName", "bad.txt" } });
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().get<std::string>().starts_with("Read error: ")) << read.error();

    std::filesystem::create_directories(attachments() / "a" / "dir.txt");
    // A folder that carries a file-like name is refused as not a file.
    EXPECT_EQ(run("read_generated_text_attachment", { { "attachmentId", "a" }, { "fileName", "dir.txt" } }).error(), "Selected path is not a file");
}

TEST_F(AttachmentCommands, AFailedWriteLeavesTheOldAttachmentAndNoTemporaryFile)
{
    // The target is a folder with something in it, so the final rename fails.
    std::filesystem::create_directories(attachments() / "a" / "busy.txt");
    write_bytes(attachments() / "a" / "busy.txt" / "inside", "x");
    // The final rename cannot replace a non-empty folder, so the write fails with the "Write
    // error: " prefix.
    auto written = run("write_generated_text_attachment", { { "attachmentId", "a" }, { "fileName", "busy.txt" }, { "content", "new" } });
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().get<std::string>().starts_with("Write error: ")) << written.error();
    EXPECT_EQ(count_with_prefix(attachments() / "a", ".vantorix-"), 0);
    // The temporary file is gone and the folder's contents are untouched.
    EXPECT_EQ(read_bytes(attachments() / "a" / "busy.txt" / "inside"), "x");
    // The gate is released even though the write failed.
    EXPECT_EQ(UPDATE_GATE.snapshot().active_operations, 0u);
}

TEST_F(AttachmentCommands, UnresolvableDataFolderAndFolderErrorsAreNamed)
{
    app.data_directory.reset();
    // Without a data directory, the write fails before touching the disk.
    EXPECT_EQ(run("write_generated_text_attachment", { { "attachmentId", "a" }, { "fileName", "b" }, { "content", "c" } }).error(),
        "App data dir error: unknown data directory");

    app.data_directory = dir.path();
    // A plain file where the attachments folder should be makes folder creation fail.
    write_bytes(attachments(), "a file where the folder belongs");
    auto written = run("write_generated_text_attachment", { { "attachmentId", "a" }, { "fileName", "b" }, { "content", "c" } });
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().get<std::string>().starts_with("Directory error: ")) << written.error();
}

TEST_F(AttachmentCommands, WhileAnUpdateInstallsWritesAndRemovalsAreRefusedButReadsWork)
{
    ASSERT_TRUE(run("write_generated_text_attachment", { { "attachmentId", "a" }, { "fileName", "b.txt" }, { "content", "kept" } }));
    // While the gate admits an installation, writes and removals are refused and reads still work.
    // installation_failed releases the gate before any assertion.
    ASSERT_TRUE(UPDATE_GATE.admit_installation());
    auto write = run("write_generated_text_attachment", { { "attachmentId", "a" }, { "fileName", "b.txt" }, { "content", "lost" } });
    auto remove = run("remove_generated_text_attachment", { { "attachmentId", "a" }, { "fileName", "b.txt" } });
    auto read = run("read_generated_text_attachment", { { "attachmentId", "a" }, { "fileName", "b.txt" } });
    UPDATE_GATE.installation_failed();

    EXPECT_EQ(write.error(), update_safety::OPERATION_REFUSED_INSTALLING);
    EXPECT_EQ(remove.error(), update_safety::OPERATION_REFUSED_INSTALLING);
    ASSERT_TRUE(read);
    // The refused write never reached disk, so the earlier content is read back.
    EXPECT_EQ(ordered_json::parse(read->text)["content"], "kept");
}

} // namespace
} // namespace vantorix::local_files
