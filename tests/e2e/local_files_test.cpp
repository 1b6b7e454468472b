// Local files end to end: the real GTK file chooser, answered with xdotool the way a person would
// (Ctrl+L, the path, Return), then the picked file read and previewed by the page; the real save
// dialog opening in the Downloads folder with the suggested name; the Downloads folder handed to
// the desktop's default handler; text attachments.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace vantorix::e2e {
namespace {

// Waits for the file chooser with this title, focuses it and answers it: with a typed location
// when path is given, otherwise by accepting what it proposes. Like a person, it gives the chooser a
// moment to open its location entry and to finish completing the typed path, and presses Return
// again while the chooser is still there (the first may only close the completion list).
bool answer_file_chooser(const std::string& title, const std::optional<std::filesystem::path>& path)
{
    // xdotool treats the name as a regular expression. Anchoring it with ^ and $ keeps "Open File"
    // from matching longer titles, and head -n 1 keeps the first window id.
    std::string query = "--onlyvisible --name '^" + title + "$' 2>/dev/null | head -n 1";
    // Reports whether a visible window with that exact title exists at the moment of the call.
    auto open = [&] { return !shell_output("xdotool search " + query).empty(); };
    // --sync makes xdotool wait until the window appears. timeout ends that wait after 30 s,
    // leaving an empty id and a false result.
    std::string window = shell_output("timeout 30 xdotool search --sync " + query);
    if (window.empty())
        return false;
    // Focus is awaited so the keystrokes below reach the chooser rather than the desktop window.
    shell_output("xdotool windowfocus --sync " + window);
    shell_output("xdotool sleep 0.3");
    if (path) {
        // Ctrl+L opens the chooser's location entry. --clearmodifiers first releases any held
        // modifier keys so they do not combine with these keys.
        shell_output("xdotool key --clearmodifiers ctrl+l");
        shell_output("xdotool sleep 0.3");
        // Types at 15 ms per key; the path is placed inside single quotes in the shell command.
        shell_output("xdotool type --delay 15 '" + path->string() + "'");
        shell_output("xdotool sleep 0.5");
    }
    // Presses Return at most four times, half a second apart, and stops once the chooser closes,
    // because the first press may only dismiss the completion list.
    for (int attempt = 0; attempt < 4 && open(); ++attempt) {
        shell_output("xdotool key --clearmodifiers Return");
        shell_output("xdotool sleep 0.5");
    }
    // A true result means only that the chooser closed, not that it took the intended path.
    return !open();
}

// The page reports the data record without the (possibly huge) base64 text: its decoded length, a
// checksum and the first bytes.
const std::string PAGE_HELPERS = R"(
const invoke = window.__VANTORIX__.invoke;
const summarise = (record) => {
  const bytes = atob(record.base64);
  let sum = 0;
  for (let i = 0; i < bytes.length; i++) sum = (sum + bytes.charCodeAt(i) * ((i % 251) + 1)) >>> 0;
  const copy = Object.assign({}, record);
  delete copy.base64;
  return { keys: Object.keys(record), record: copy, length: bytes.length, sum: sum, head: bytes.slice(0, 40) };
};
)";

// Computes the same sum as the page's summarise: each byte times (index mod 251) + 1, wrapping
// modulo 2^32 as the page's >>> 0 does. Example: "AB" gives 65·1 + 66·2 = 197, and the byte at
// index 251 has weight 1 again.
std::uint32_t checksum(const std::string& bytes)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        sum += static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) * static_cast<std::uint32_t>(i % 251 + 1);
    return sum;
}

// Each test gets a fresh home and server. home is built first and destroyed last, so a Desktop
// declared in a test body ends before both.
class LocalFilesTest : public ::testing::Test {
protected:
    TempDir home;
    WebApp web;
};

TEST_F(LocalFilesTest, PicksAFileInTheRealChooserThenReadsAndPreviewsIt)
{
    // The upper-case ".MD" extension and the space in the name are deliberate; the metadata check
    // still expects text/markdown.
    auto file = home.path() / "documents" / "Picked Notes.MD";
    // 31 bytes: "# Picked\n" is 9 and "from the real chooser\n" is 22, which the size check below
    // expects.
    write_text(file, "# Picked\nfrom the real chooser\n");
    // The file's path is spliced into the script as a JS string. Reading it before any pick must
    // fail. After the pick, every call uses the path the picker returned, and the last call
    // appends a NUL.
    web.page("/pick", PAGE_HELPERS + R"(
        await attempt("unpicked", () => invoke("read_local_file", { path: ")"
            + file.string() + R"(" }));
        let picked = [];
        await attempt("picked", async () => (picked = await invoke("pick_local_files")));
        await attempt("metadata", () => invoke("get_local_file_metadata", { path: picked[0] }));
        await attempt("read", async () => summarise(await invoke("read_local_file", { path: picked[0] })));
        await attempt("preview", async () => summarise(await invoke("read_local_preview_file", { path: picked[0] })));
        await attempt("nul", () => invoke("read_local_file", { path: picked[0] + "\u0000.txt" }));
    )");
    // Replaces the default VANTORIX_LOG, adding debug output for the local_files module.
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/pick"), .env = { { "VANTORIX_LOG", "info,vantorix_desktop_lib::local_files=debug" } } });

    auto unpicked = web.wait_report("unpicked");
    ASSERT_TRUE(unpicked) << desktop.log_text();
    EXPECT_EQ((*unpicked)["error"], "Select this file in the Desktop picker first");
    ASSERT_TRUE(answer_file_chooser("Open File", file)) << desktop.log_text();

    auto picked = web.wait_report("picked");
    ASSERT_TRUE(picked) << desktop.log_text();
    EXPECT_EQ((*picked)["value"], ordered_json::array({ file.string() })) << picked->dump() << desktop.log_text();
    auto metadata = web.wait_report("metadata");
    ASSERT_TRUE(metadata && (*metadata)["ok"] == true) << metadata->dump();
    std::vector<std::string> keys;
    for (const auto& [key, value] : (*metadata)["value"].items())
        keys.push_back(key);
    // ordered_json keeps the order in which the desktop sent the keys, so this checks their order
    // as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string> { "path", "name", "mediaType", "size", "lastModified" }));
    EXPECT_EQ((*metadata)["value"]["name"], "Picked Notes.MD");
    EXPECT_EQ((*metadata)["value"]["mediaType"], "text/markdown");
    EXPECT_EQ((*metadata)["value"]["size"], 31);

    for (const char* key : { "read", "preview" }) {
        auto data = web.wait_report(key);
        ASSERT_TRUE(data && (*data)["ok"] == true) << key << ": " << (data ? data->dump() : "none");
        EXPECT_EQ((*data)["value"]["keys"], ordered_json::parse(R"(["path","name","mediaType","size","lastModified","base64"])"));
        // The file is shorter than the page's 40-byte head, so head holds the whole text.
        EXPECT_EQ((*data)["value"]["head"], "# Picked\nfrom the real chooser\n");
        EXPECT_EQ((*data)["value"]["record"]["path"], file.string());
    }
    EXPECT_EQ((*web.wait_report("nul"))["error"], "Invalid path: it contains a NUL character");
}

TEST_F(LocalFilesTest, ALargeFileArrivesWholeWhileTheWindowKeepsAnswering)
{
    auto file = home.path() / "big.bin";
    // The 5 extra bytes make the size odd, so a lost or doubled tail shows in both length and sum.
    std::string bytes(48 * 1024 * 1024 + 5, '\0');
    // The bytes vary along the file, so the checksum catches reordered, missing or doubled data.
    // The product is computed in size_t, and the cast keeps its low 8 bits.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Written in binary mode, so zero bytes and every other value land unchanged.
    write_text(file, bytes);
    // The ping loop runs unawaited beside the read; pings counts answers that arrive while the
    // read is in flight.
    web.page("/big", PAGE_HELPERS + R"(
        const picked = await invoke("pick_local_files");
        // Window pings keep going while the file is read and delivered.
        let pings = 0;
        let reading = true;
        (async () => { while (reading) { await invoke("get_command_stdin_support"); pings++; } })();
        await attempt("read", async () => summarise(await invoke("read_local_file", { path: picked[0] })));
        reading = false;
        await report("pings", pings);
        await attempt("preview", () => invoke("read_local_preview_file", { path: picked[0] }));
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/big") });
    // The page calls pick_local_files first thing, so the chooser appears without any earlier
    // report.
    ASSERT_TRUE(answer_file_chooser("Open File", file)) << desktop.log_text();

    // Reading and delivering 48 MiB can take long, so the wait is bounded at 120 s.
    auto data = web.wait_report("read", 120s);
    ASSERT_TRUE(data && (*data)["ok"] == true) << (data ? data->dump() : desktop.log_text());
    // length is the byte count after atob, so a match means the base64 decoded to every byte.
    EXPECT_EQ((*data)["value"]["length"], bytes.size());
    EXPECT_EQ((*data)["value"]["sum"], checksum(bytes));
    EXPECT_EQ((*data)["value"]["record"]["size"], bytes.size());
    // At least one ping was answered while the large read ran.
    EXPECT_GT(web.wait_report("pings")->get<int>(), 0);
    EXPECT_EQ((*web.wait_report("preview"))["error"], "File exceeds preview limit");
}

TEST_F(LocalFilesTest, SavesThroughTheRealDialogIntoTheDownloadsFolderWithTheSuggestedName)
{
    // The user's Downloads folder comes from the XDG user directories.
    auto downloads = home.path() / "My Downloads";
    // Made beforehand, since the XDG file below only names the folder.
    std::filesystem::create_directories(downloads);
    // The desktop's XDG_CONFIG_HOME is home/.config, so it reads this file. $HOME expands to home,
    // giving the folder "My Downloads" with its space.
    write_text(home.path() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/My Downloads\"\n");
    // The suggested name carries a folder part; the destination checked below is the Downloads
    // folder plus "summary.md" only.
    web.page("/save", R"(
        await attempt("save", () => window.__VANTORIX__.invoke("save_file_with_dialog",
            { filename: "reports/summary.md", content: "# Summary\n\u00e9t\u00e9\n" }));
        await attempt("bad", () => window.__VANTORIX__.invoke("save_binary_file_with_dialog",
            { filename: "x.bin", contentBase64: "not base64" }));
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/save") });
    // No path is typed: Return accepts the folder and name the dialog proposes, so the saved
    // location shows what it opened with.
    ASSERT_TRUE(answer_file_chooser("Save File", std::nullopt)) << desktop.log_text();

    auto saved = web.wait_report("save");
    ASSERT_TRUE(saved) << desktop.log_text();
    ASSERT_EQ((*saved)["ok"], true) << saved->dump();
    auto destination = downloads / "summary.md";
    EXPECT_EQ((*saved)["value"], destination.string());
    EXPECT_EQ(read_text(destination), "# Summary\n\xc3\xa9t\xc3\xa9\n");
    struct stat info { };
    ASSERT_EQ(::stat(destination.c_str(), &info), 0);
    // Only the permission bits are compared: owner read and write, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No file with the .vantorix-save- prefix may remain in the folder after the save.
    for (const auto& entry : std::filesystem::directory_iterator(downloads))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".vantorix-save-")) << entry.path();
    EXPECT_EQ((*web.wait_report("bad"))["error"], "Invalid report encoding");
}

TEST_F(LocalFilesTest, OpensDownloadsWithTheDefaultHandlerAndKeepsTextAttachments)
{
    // A stand-in file manager registered as the default handler of folders.
    auto marker = home.path() / "opened.txt";
    // The script writes the argument it receives into marker; printf '%s' adds no newline, so the
    // marker holds the path exactly.
    auto handler = home.path() / "bin" / "fake-file-manager";
    write_text(handler, "#!/bin/sh\nprintf '%s' \"$1\" > '" + marker.string() + "'\n");
    // owner_all gives the owner read, write and execute, so the script can run.
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    // The entry under XDG_DATA_HOME/applications declares the script for inode/directory and
    // passes the folder as %u.
    write_text(home.path() / ".local/share/applications/fake-file-manager.desktop",
        "[Desktop Entry]\nType=Application\nName=Fake File Manager\nExec=" + handler.string() + " %u\nMimeType=inode/directory;\n");
    // mimeapps.list in XDG_CONFIG_HOME makes that entry the default handler for folders.
    write_text(home.path() / ".config/mimeapps.list", "[Default Applications]\ninode/directory=fake-file-manager.desktop\n");
    // With no user-dirs file in this test, the Downloads folder is home/Downloads, as the final
    // check expects.
    std::filesystem::create_directories(home.path() / "Downloads");

    // The attachment id contains ../ parts. One id and name are written, read and removed twice,
    // and a numeric id checks argument typing.
    web.page("/attach", R"(
        const invoke = window.__VANTORIX__.invoke;
        await attempt("open", () => invoke("open_downloads_folder"));
        await attempt("write", () => invoke("write_generated_text_attachment",
            { attachmentId: "../../etc", fileName: "my notes (1).txt", content: "pasted text \u2713" }));
        await attempt("read", () => invoke("read_generated_text_attachment", { attachmentId: "../../etc", fileName: "my notes (1).txt" }));
        await attempt("remove1", () => invoke("remove_generated_text_attachment", { attachmentId: "../../etc", fileName: "my notes (1).txt" }));
        await attempt("remove2", () => invoke("remove_generated_text_attachment", { attachmentId: "../../etc", fileName: "my notes (1).txt" }));
        await attempt("mistyped", () => invoke("write_generated_text_attachment", { attachmentId: 7, fileName: "a", content: "b" }));
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/attach") });

    auto opened = web.wait_report("open");
    ASSERT_TRUE(opened) << desktop.log_text();
    EXPECT_EQ((*opened)["ok"], true) << opened->dump();
    // The expected location is under XDG_DATA_HOME. "../../etc" appears as "_.._etc", and "my
    // notes (1).txt" as "my_notes__1_.txt", with the space and both parentheses each turned into
    // "_". The file thus stays inside generated-text-attachments.
    auto file = home.path() / ".local/share/com.vantorix.desktop/generated-text-attachments/_.._etc/my_notes__1_.txt";
    auto written = web.wait_report("write");
    ASSERT_TRUE(written && (*written)["ok"] == true) << written->dump();
    EXPECT_EQ((*written)["value"]["path"], file.string());
    EXPECT_EQ((*written)["value"]["mediaType"], "text/plain");
    auto read = web.wait_report("read");
    ASSERT_TRUE(read && (*read)["ok"] == true) << read->dump();
    EXPECT_EQ((*read)["value"]["content"], "pasted text \xe2\x9c\x93");
    // Both removals answer null, so removing a file that is already gone is not an error.
    EXPECT_EQ((*web.wait_report("remove1"))["value"], nullptr);
    EXPECT_EQ((*web.wait_report("remove2"))["value"], nullptr);
    EXPECT_FALSE(std::filesystem::exists(file));
    // The number 7 is refused while the arguments are decoded; the message names both the argument
    // and the command.
    EXPECT_EQ((*web.wait_report("mistyped"))["error"],
        "invalid args `attachmentId` for command `write_generated_text_attachment`: invalid type: integer `7`, expected a string");

    // The handler runs on its own; its answer is the folder it was given.
    for (int i = 0; i < 200 && read_text(marker).empty(); ++i)
        std::this_thread::sleep_for(50ms);
    // The marker holds the folder path that the desktop passed to the handler.
    EXPECT_EQ(read_text(marker), (home.path() / "Downloads").string());
}

} // namespace
} // namespace vantorix::e2e
