// Project file operations from a page in the real window, authorized by the test's web app.

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "harness.h"

namespace vantorix::e2e {
namespace {

namespace fs = std::filesystem;

TEST(FilesTest, ReadWriteListRemoveAndTheProbeFromThePage)
{
    // home holds the program's data. project_parent holds the project folder and a sibling file
    // outside it, used to check that writes cannot escape the allowed root.
    TempDir home;
    TempDir project_parent;
    fs::path project = project_parent.path() / "project";
    fs::create_directories(project);
    {
        std::ofstream outside(project_parent.path() / "outside.txt");
        outside << "outside";
    }
    WebApp web;

    // The path is JSON-encoded, so it can be pasted into the page script as a string literal with
    // any quotes or backslashes escaped.
    const std::string root = ordered_json(project.string()).dump();
    // Every file request goes through authorized_desktop_file_request with the same authorization
    // id, and the attempts are awaited one by one. They therefore run in order: write, append,
    // read, escape, list, stat, remove, stat-after and the two malformed requests.
    web.page("/files", R"(
        const root = )"
            + root + R"(;
        const request = (message) => window.__VANTORIX__.invoke("authorized_desktop_file_request",
            { authorizationId: "ef".repeat(32), message });
        await attempt("write", () => request({ type: "file_write", path: root + "/src/notes.txt",
            content: "one\ntwo\nthree\n", allowedRoot: root }));
        await attempt("append", () => request({ type: "file_append", path: root + "/src/notes.txt",
            content: "Zm91cgo=", isBase64: true, allowedRoot: root }));
        await attempt("read", () => request({ type: "file_read", path: root + "/src/notes.txt", range: [2, 3] }));
        await attempt("escape", () => request({ type: "file_write", path: root + "/../outside.txt",
            content: "escaped", allowedRoot: root }));
        await attempt("list", () => request({ type: "file_list", path: root }));
        await attempt("stat", () => request({ type: "file_stat", path: root + "/src/notes.txt" }));
        await attempt("remove", () => request({ type: "file_remove", path: root + "/src" }));
        await attempt("stat-after", () => request({ type: "file_stat", path: root + "/src" }));
        await attempt("wrong-type", () => request({ type: "command", path: root }));
        await attempt("no-path", () => request({ type: "file_stat" }));
        await attempt("probe", () => window.__VANTORIX__.invoke("probe_desktop_file_bridge"));
    )");
    Desktop desktop(home.path(), { .dev_url = web.localhost_url("/files") });

    auto write = web.wait_report("write");
    ASSERT_TRUE(write) << desktop.log_text();
    // The write creates the missing src folder together with the file.
    EXPECT_EQ(write->dump(), R"({"ok":true,"value":{"ok":true}})");
    EXPECT_EQ(web.wait_report("append")->dump(), R"({"ok":true,"value":{"ok":true}})");
    const std::string notes = (project / "src" / "notes.txt").string();
    // The write leaves 14 bytes on three lines. The expected 19 bytes and 4 lines mean the base64
    // append added 5 bytes and one line. Range [2, 3] counts from 1 and is inclusive, so it
    // returns lines two and three.
    EXPECT_EQ(web.wait_report("read")->dump(),
        R"({"ok":true,"value":{"path":)" + ordered_json(notes).dump()
            + R"(,"sizeBytes":19,"totalLines":4,"content":"two\nthree\n","startLine":2,"truncated":false}})");
    EXPECT_EQ(web.wait_report("escape")->dump(),
        ordered_json({ { "ok", false }, { "error", "Path is outside the allowed project folder: " + project.string() + "/../outside.txt" } })
            .dump());
    // The refused write left the sibling file untouched.
    EXPECT_EQ(read_text(project_parent.path() / "outside.txt"), "outside");
    // The listing names only direct children: src, not src/notes.txt.
    EXPECT_EQ(web.wait_report("list")->dump(), R"({"ok":true,"value":[{"name":"src"}]})");
    EXPECT_EQ(web.wait_report("stat")->dump(), R"({"ok":true,"value":{"kind":"file","path":)" + ordered_json(notes).dump() + R"(,"sizeBytes":19}})");
    // Removing a folder also removes its contents.
    EXPECT_EQ(web.wait_report("remove")->dump(), R"({"ok":true,"value":{"ok":true}})");
    EXPECT_FALSE(fs::exists(project / "src"));
    // A missing path is a successful answer with kind "missing", not an error.
    EXPECT_EQ(web.wait_report("stat-after")->dump(),
        R"({"ok":true,"value":{"kind":"missing","path":)" + ordered_json((project / "src").string()).dump() + "}}");
    EXPECT_EQ(web.wait_report("wrong-type")->dump(), R"({"ok":false,"error":"Desktop operation type is not allowed here"})");
    EXPECT_EQ(web.wait_report("no-path")->dump(), R"({"ok":false,"error":"File path is missing"})");
    EXPECT_EQ(web.wait_report("probe")->dump(), R"({"ok":true,"value":{"kind":"not_file","path":"."}})");
    // Every authorized request was redeemed first, the probe never.
    EXPECT_EQ(web.redemptions().size(), 10u);
}

} // namespace
} // namespace vantorix::e2e
