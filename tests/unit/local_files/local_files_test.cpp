// Picked-file grants, metadata and reads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "local_files/local_files.h"
#include "local_files/local_files_commands.h"
#include "local_files_support.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"

namespace vantorix::local_files {
namespace {

using namespace testing;

// Base64 gives at most 3 bytes per 4 characters, and 3 spare bytes are added; for a 4-character
// input that is 6 bytes, of which up to 3 are kept.
std::string decode(const std::string& base64)
{
    std::string bytes(base64.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // This uses the padded original alphabet. Because no ignore list is given, any stray character
    // fails and returns a marker that never equals the expected content.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), base64.data(), base64.size(), nullptr, &length,
            nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return "<invalid base64>";
    // The buffer is cut down to the number of bytes actually decoded.
    bytes.resize(length);
    return bytes;
}

std::vector<std::string> keys_of(const ordered_json& object)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

// Parses the text that read_local_file_data answers so tests can index its fields; errors are
// passed through unchanged.
std::expected<ordered_json, std::string> read_record(const SelectedLocalFiles& grants, const std::string& path, bool preview)
{
    auto text = read_local_file_data(path, preview, grants);
    if (!text)
        return std::unexpected(text.error());
    return ordered_json::parse(*text);
}

// Only the last extension counts, and its letters match in any ASCII case. A compound, unknown or
// missing extension, a dotfile, a trailing dot, and non-ASCII or invalid bytes all fall back to
// application/octet-stream.
TEST(LocalFiles, MediaTypeComesFromTheExtensionIgnoringAsciiCase)
{
    struct Case {
        const char* path;
        std::string_view type;
    } cases[] = {
        { "/a/notes.md", "text/markdown" },
        { "/a/NOTES.MD", "text/markdown" },
        { "/a/read.Markdown", "text/markdown" },
        { "/a/photo.JPEG", "image/jpeg" },
        { "/a/photo.jpg", "image/jpeg" },
        { "/a/icon.PnG", "image/png" },
        { "/a/doc.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document" },
        { "/a/mod.mjs", "text/javascript" },
        { "/a/app.tsx", "text/typescript" },
        { "/a/archive.tar.gz", "application/octet-stream" },
        { "/a/view.jsx", "application/octet-stream" },
        { "/a/conf.yaml", "application/octet-stream" },
        { "/a/Makefile", "application/octet-stream" },
        { "/a/.bashrc", "application/octet-stream" },
        { "/a/trailing.", "application/octet-stream" },
        { "/a/long.markdownx", "application/octet-stream" },
        { "/a/odd.\xff\xfe", "application/octet-stream" },
        { "/a/accent.t\xc3\xa9xt", "application/octet-stream" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(media_type_for(c.path), c.type) << c.path;
}

// Worked case: 1 s and 999,999,999 ns give 1000 + 999 = 1999 ms, with the sub-millisecond part
// truncated. Times before the epoch, even half a second before, give 0.
TEST(LocalFiles, LastModifiedIsTruncatedMillisecondsAndZeroBefore1970)
{
    struct Case {
        std::int64_t seconds;
        std::int64_t nanoseconds;
        std::uint64_t millis;
    } cases[] = {
        { 0, 0, 0 },
        { 1, 999'999'999, 1999 },
        { 1'700'000'000, 123'456'789, 1'700'000'000'123 },
        { -1, 500'000'000, 0 },
        { -86'400, 0, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(unix_millis(c.seconds, c.nanoseconds), c.millis) << c.seconds << "." << c.nanoseconds;

    ScratchDir dir;
    auto old = dir / "old.txt";
    auto fresh = dir / "fresh.txt";
    write_bytes(old, "x");
    write_bytes(fresh, "y");
    // Each pair is the access time and then the modification time; only the second entry, the
    // mtime, should reach last_modified.
    struct timespec before_1970[2] = { { -1000, 0 }, { -1000, 250'000'000 } };
    struct timespec sub_second[2] = { { 1'600'000'000, 0 }, { 1'600'000'000, 987'654'321 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), before_1970, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), sub_second, 0), 0);
    // An mtime 1000 s before the epoch clamps to 0. The sub-second mtime 1,600,000,000 s +
    // 987,654,321 ns truncates to 1,600,000,000,987 ms.
    EXPECT_EQ(local_file_metadata("old", old)->last_modified, 0u);
    EXPECT_EQ(local_file_metadata("fresh", fresh)->last_modified, 1'600'000'000'987u);
}

TEST(LocalFiles, APickGrantsCanonicalTargetsAndOnlyThose)
{
    ScratchDir dir;
    auto target = dir / "Report.PDF";
    write_bytes(target, "%PDF");
    std::filesystem::create_symlink(target, dir / "link-to-report");
    std::filesystem::create_hard_link(target, dir / "hard-link.pdf");
    write_bytes(dir / "other.txt", "other");

    SelectedLocalFiles grants;
    // The grant is made through the symlink, and the answer echoes the path as the picker gave it,
    // not the resolved target.
    auto picked = grant_picked_files(grants, { (dir / "link-to-report").string() });
    ASSERT_TRUE(picked) << picked.error();
    EXPECT_EQ(*picked, std::vector<std::string> { (dir / "link-to-report").string() });

    // Through the link and by the target's own path: both are the granted canonical file.
    for (auto path : { dir / "link-to-report", target, dir / "." / "Report.PDF" }) {
        // The path field repeats the spelling used for the request, while name and mediaType come
        // from the resolved target. So the link still reports Report.PDF and application/pdf.
        auto record = read_record(grants, path.string(), false);
        ASSERT_TRUE(record) << path << ": " << record.error();
        EXPECT_EQ((*record)["path"], path.string());
        EXPECT_EQ((*record)["name"], "Report.PDF");
        EXPECT_EQ((*record)["mediaType"], "application/pdf");
        EXPECT_EQ(decode((*record)["base64"]), "%PDF");
    }
    // The same file under a name that resolves elsewhere, and a file never picked.
    for (auto path : { dir / "hard-link.pdf", dir / "other.txt" })
        EXPECT_EQ(selected_file_path(grants, path.string()).error(), NOT_SELECTED) << path;
    // A path that would name the granted file if it were cut at its NUL.
    EXPECT_EQ(selected_file_path(grants, target.string() + std::string("\0.txt", 5)).error(), PATH_HAS_NUL);
}

TEST(LocalFiles, AFailedPickKeepsTheEarlierGrantsAndReportsTheEntry)
{
    ScratchDir dir;
    write_bytes(dir / "a.txt", "a");
    std::filesystem::create_directory(dir / "folder");
    SelectedLocalFiles grants;

    // Entries are granted one by one: a.txt is granted before the folder fails, and that grant
    // survives the error.
    auto not_a_file = grant_picked_files(grants, { (dir / "a.txt").string(), (dir / "folder").string() });
    EXPECT_EQ(not_a_file.error(), NOT_A_FILE);
    EXPECT_TRUE(selected_file_path(grants, (dir / "a.txt").string()));
    EXPECT_EQ(grants.size(), 1u);

    auto missing = grant_picked_files(grants, { (dir / "gone.txt").string() });
    // OS failures are reported as the system's error text followed by the error number in
    // parentheses.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // Picking the same file again keeps one grant.
    EXPECT_TRUE(grant_picked_files(grants, { (dir / "a.txt").string() }));
    // A second grant of the same canonical path does not add an entry.
    EXPECT_EQ(grants.size(), 1u);
}

TEST(LocalFiles, AGrantNamesAPathNotAFile)
{
    ScratchDir dir;
    auto path = dir / "notes.txt";
    write_bytes(path, "first");
    SelectedLocalFiles grants;
    ASSERT_TRUE(grant_picked_files(grants, { path.string() }));

    write_bytes(dir / "replacement", "second");
    // The file is swapped under the granted path by a rename. The read follows the path and
    // returns the replacement's bytes.
    std::filesystem::rename(dir / "replacement", path);
    EXPECT_EQ(decode((*read_record(grants, path.string(), false))["base64"]), "second");

    std::filesystem::remove(path);
    for (bool preview : { false, true })
        EXPECT_EQ(read_record(grants, path.string(), preview).error(), NO_LONGER_AVAILABLE);
    EXPECT_EQ(selected_file_path(grants, path.string()).error(), NO_LONGER_AVAILABLE);

    // A FIFO put where the file was is refused, never opened and waited on.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The test would hang here if the read opened the FIFO, because no writer ever attaches.
    EXPECT_EQ(read_record(grants, path.string(), false).error(), NOT_A_FILE);
}

TEST(LocalFiles, RecordsHaveTheirKeysInOrderAndEmptyFilesEncodeToNothing)
{
    ScratchDir dir;
    auto empty = dir / "empty.csv";
    write_bytes(empty, "");
    SelectedLocalFiles grants;
    ASSERT_TRUE(grant_picked_files(grants, { empty.string() }));

    auto record = read_record(grants, empty.string(), false);
    ASSERT_TRUE(record);
    // Record keys come in this fixed order, with base64 last.
    EXPECT_EQ(keys_of(*record), (std::vector<std::string> { "path", "name", "mediaType", "size", "lastModified", "base64" }));
    // Zero bytes encode to an empty string, not to padding.
    EXPECT_EQ((*record)["base64"], "");
    EXPECT_EQ((*record)["size"], 0);
    EXPECT_EQ((*record)["mediaType"], "text/csv");
    // The metadata record has the same keys as a read record, minus base64.
    EXPECT_EQ(keys_of(to_json(*local_file_metadata("p", empty))), (std::vector<std::string> { "path", "name", "mediaType", "size", "lastModified" }));
}

TEST(LocalFiles, PreviewsStopAtTenMebibytesWhileFullReadsGoOn)
{
    ScratchDir dir;
    auto at_limit = dir / "limit.bin";
    auto over_limit = dir / "over.bin";
    // The file is exactly PREVIEW_LIMIT_BYTES long. It is filled with the pattern i*7 + i/251,
    // truncated to a byte, so a dropped or misplaced chunk changes the decoded result.
    std::string bytes(PREVIEW_LIMIT_BYTES, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    write_bytes(at_limit, bytes);
    write_bytes(over_limit, bytes + "!");
    SelectedLocalFiles grants;
    ASSERT_TRUE(grant_picked_files(grants, { at_limit.string(), over_limit.string() }));

    auto preview = read_record(grants, at_limit.string(), true);
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ((*preview)["size"], PREVIEW_LIMIT_BYTES);
    EXPECT_TRUE(decode((*preview)["base64"]) == bytes);

    // One byte over the limit fails the preview, yet the full read of the same file below
    // succeeds.
    EXPECT_EQ(read_record(grants, over_limit.string(), true).error(), PREVIEW_TOO_LARGE);
    auto full = read_record(grants, over_limit.string(), false);
    ASSERT_TRUE(full);
    EXPECT_TRUE(decode((*full)["base64"]) == bytes + "!");
}

TEST(LocalFiles, FullReadsAboveTheDeliveryLimitAreRefusedBeforeReading)
{
    ScratchDir dir;
    auto huge = dir / "sparse.bin";
    {
        std::ofstream out(huge, std::ios::binary);
    }
    std::filesystem::resize_file(huge, FULL_READ_LIMIT_BYTES + 1); // sparse: no disk space used
    SelectedLocalFiles grants;
    ASSERT_TRUE(grant_picked_files(grants, { huge.string() }));
    // A size one past FULL_READ_LIMIT_BYTES gets the full-read message. The preview of the same
    // file fails with its own PREVIEW_TOO_LARGE.
    EXPECT_EQ(read_record(grants, huge.string(), false).error(), full_read_too_large_message());
    EXPECT_EQ(read_record(grants, huge.string(), true).error(), PREVIEW_TOO_LARGE);
}

// --- Commands ---------------------------------------------------------------------------------

class LocalFileCommands : public ::testing::Test {
protected:
    // Each test gets a fake app with one webview named main, a runtime built with 1, a fresh
    // scratch folder and, from SetUp, an empty SelectedLocalFiles registered as app state for the
    // commands to find.
    vantorix::testing::FakeAppHandle app;
    runtime::Runtime runtime { 1 };
    shell::CommandContext context { app, runtime };
    ScratchDir dir;
    std::shared_ptr<vantorix::testing::FakeWebview> view = app.add_webview("main");

    void SetUp() override { app.manage(std::make_shared<SelectedLocalFiles>()); }
};

TEST_F(LocalFileCommands, CancellingThePickerAnswersAnEmptyListAndGrantsNothing)
{
    std::optional<shell::FileDialogOptions> seen;
    // The hook records the options the command gives the dialog. With no open_answer set, the test
    // expects the answer of a cancelled picker.
    app.fake_dialogs.on_file_dialog = [&](const shell::FileDialogOptions& options) { seen = options; };
    PendingInvocation pick("pick_local_files", json::object(), view);
    command::pick_local_files(context, pick.invocation);
    auto answer = pick.wait();
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, ordered_json::array());
    EXPECT_EQ(app.state<SelectedLocalFiles>()->size(), 0u);
    ASSERT_TRUE(seen);
    // The picker must allow several files, be parented to the calling webview, and carry no title,
    // default folder or filters.
    EXPECT_TRUE(seen->multiple);
    EXPECT_EQ(seen->parent, view);
    EXPECT_TRUE(seen->title.empty());
    EXPECT_FALSE(seen->default_path);
    EXPECT_TRUE(seen->filters.empty());
}

TEST_F(LocalFileCommands, PickedFilesCanBeDescribedAndReadByTheirPaths)
{
    auto a = dir / "a.md";
    auto b = dir / "b.png";
    write_bytes(a, "# hi");
    write_bytes(b, "PNG");
    app.fake_dialogs.open_answer = std::vector<std::string> { a.string(), b.string() };
    PendingInvocation pick("pick_local_files", json::object(), view);
    command::pick_local_files(context, pick.invocation);
    auto picked = pick.wait();
    ASSERT_TRUE(picked.ok) << picked.value.dump();
    // The answer lists the picked paths in the order the dialog returned them.
    EXPECT_EQ(picked.value, ordered_json::array({ a.string(), b.string() }));

    // The metadata and preview commands return their result directly, so their invocations need no
    // reply callback; the pick replies through the callback instead.
    shell::Invocation metadata("get_local_file_metadata", json { { "path", a.string() } }, view, nullptr);
    auto described = command::get_local_file_metadata(context, metadata);
    ASSERT_TRUE(described);
    auto record = ordered_json::parse(described->text);
    EXPECT_EQ(record["name"], "a.md");
    EXPECT_EQ(record["mediaType"], "text/markdown");
    // The size is the 4 bytes of "# hi".
    EXPECT_EQ(record["size"], 4);

    shell::Invocation read("read_local_preview_file", json { { "path", b.string() } }, view, nullptr);
    auto data = command::read_local_preview_file(context, read);
    ASSERT_TRUE(data);
    // The preview carries the three bytes written to b.png, base64-encoded.
    EXPECT_EQ(ordered_json::parse(data->text)["base64"], "UE5H");
}

TEST_F(LocalFileCommands, ArgumentsOfTheWrongKindAreRefusedWithTheShellMessages)
{
    struct Case {
        json args;
        std::string message;
    } cases[] = {
        { json::object(), "command read_local_file missing required key path" },
        { json { { "path", 5 } }, "invalid args `path` for command `read_local_file`: invalid type: integer `5`, expected a string" },
        { json { { "path", nullptr } }, "invalid args `path` for command `read_local_file`: invalid type: null, expected a string" },
        { json { { "path", json::array() } }, "invalid args `path` for command `read_local_file`: invalid type: a sequence, expected a string" },
        { json { { "path", (dir / "never-picked").string() } }, std::string(NO_LONGER_AVAILABLE) },
    };
    for (const auto& c : cases) {
        shell::Invocation read("read_local_file", c.args, view, nullptr);
        auto result = command::read_local_file(context, read);
        ASSERT_FALSE(result) << c.args.dump();
        EXPECT_EQ(result.error(), c.message);
    }
}

TEST_F(LocalFileCommands, OpeningDownloadsHandsTheFolderToTheOpener)
{
    // The folder handed to the opener is data_directory/Downloads, and the command answers JSON
    // null.
    app.data_directory = dir.path();
    shell::Invocation open("open_downloads_folder", json::object(), view, nullptr);
    auto opened = command::open_downloads_folder(context, open);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->text, "null");
    EXPECT_EQ(app.fake_opener.opened, std::vector<std::string> { (dir / "Downloads").string() });

    // Without a data directory, the command fails with this message and opens nothing.
    app.data_directory.reset();
    EXPECT_EQ(command::open_downloads_folder(context, open).error(), "unknown downloads directory");
}

} // namespace
} // namespace vantorix::local_files
