// Reads, stats, listings, removals and the dispatcher, against real files.

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/files_commands.h"
#include "files_fixture.h"
#include "updates/update_safety.h"

namespace vantorix::project_files::testing {
namespace {

struct ReadCase {
    std::string name;
    std::string content;
    ordered_json extra; // range_start, range_end, max_full_bytes, max_result_bytes
    std::string expected;
};

// Each row writes its content into the same file, merges its extra keys into a file_read request
// and compares the whole run() string. Because the expected JSON is built with ordered_json, the
// keys must come back in this exact order for the strings to match.
TEST(FileRead, RangesBudgetsAndLineCounting)
{
    TempDir dir;
    auto file = (dir / "f.txt").string();
    // Builds the expected success string for a read that returns content: path, sizeBytes,
    // totalLines, content, startLine, truncated, in that order.
    auto answer = [&](std::uint64_t size, std::uint64_t lines, const std::string& content, std::uint64_t start, bool truncated) {
        ordered_json value { { "path", file }, { "sizeBytes", size }, { "totalLines", lines }, { "content", content }, { "startLine", start },
            { "truncated", truncated } };
        return "ok:" + value.dump();
    };
    // The expected answer when the whole file is over max_full_bytes and no range was asked for:
    // size and line count, with no content and no startLine.
    auto too_large = [&](std::uint64_t size, std::uint64_t lines) {
        ordered_json value { { "path", file }, { "sizeBytes", size }, { "totalLines", lines }, { "tooLarge", true } };
        return "ok:" + value.dump();
    };
    // Six bytes and three lines, so the whole-file rows expect sizeBytes 6 and totalLines 3.
    const std::string abc = "a\nb\nc\n";
    // Worked rows: with max_full_bytes 5 and no range, the 6-byte file gives tooLarge; with
    // range_start 2 it is read anyway but totalLines stays 0 and the range is not checked, so
    // start 9 returns empty content. A budget of 4 holds "a\nb\n"; truncated is set only when
    // "c\n" is still left. In the character row, a 2-byte sequence plus 2 of a 3-byte sequence
    // fill 4 bytes, so the partial sequence is dropped. A replacement character costs three bytes,
    // so with a budget of 3, "a" plus a replacement does not fit.
    const std::vector<ReadCase> cases = {
        { "whole file", abc, {}, answer(6, 3, abc, 1, false) },
        { "empty file", "", {}, answer(0, 0, "", 1, false) },
        { "no final newline", "a\nb", {}, answer(3, 2, "a\nb", 1, false) },
        { "one newline is one line", "\n", {}, answer(1, 1, "\n", 1, false) },
        { "start after end", abc, { { "range_start", 3 }, { "range_end", 2 } },
            "error:Invalid range: start_line (3) cannot be greater than end_line (2)." },
        { "negative end other than -1", abc, { { "range_start", 1 }, { "range_end", -5 } },
            "error:Invalid range: start_line (1) cannot be greater than end_line (-5)." },
        { "start past the end", abc, { { "range_start", 5 } }, "error:Invalid start_line: 5. File has 3 lines (1-indexed)." },
        { "end past the end", abc, { { "range_start", 1 }, { "range_end", 10 } },
            "error:Invalid end_line: 10. File has 3 lines (1-indexed)." },
        { "an empty file has no line 1", "", { { "range_start", 1 } }, "error:Invalid start_line: 1. File has 0 lines (1-indexed)." },
        { "to the end", abc, { { "range_start", 2 }, { "range_end", -1 } }, answer(6, 3, "b\nc\n", 2, false) },
        { "one line", abc, { { "range_start", 2 }, { "range_end", 2 } }, answer(6, 3, "b\n", 2, false) },
        { "start 0 ignores the end", abc, { { "range_start", 0 }, { "range_end", 2 } }, answer(6, 3, abc, 1, false) },
        { "too large without a range", abc, { { "max_full_bytes", 5 } }, too_large(6, 3) },
        { "too large with a range is not counted", abc, { { "range_start", 2 }, { "max_full_bytes", 5 } }, answer(6, 0, "b\nc\n", 2, false) },
        { "too large: the range is not validated", abc, { { "range_start", 9 }, { "max_full_bytes", 5 } }, answer(6, 0, "", 9, false) },
        { "budget 0", abc, { { "max_result_bytes", 0 } }, answer(6, 3, "", 1, true) },
        { "budget filled exactly by the last line", "a\nb\n", { { "max_result_bytes", 4 } }, answer(4, 2, "a\nb\n", 1, false) },
        { "budget filled exactly by the range's last line", abc, { { "range_start", 1 }, { "range_end", 2 }, { "max_result_bytes", 4 } },
            answer(6, 3, "a\nb\n", 1, false) },
        { "budget filled with a line still to come", abc, { { "max_result_bytes", 4 } }, answer(6, 3, "a\nb\n", 1, true) },
        { "budget inside a line", "abcdefghij\n", { { "max_result_bytes", 5 } }, answer(11, 1, "abcde", 1, true) },
        { "budget inside a character", "\xC3\xA9\xE2\x82\xAC\n", { { "max_result_bytes", 4 } }, answer(6, 1, "\xC3\xA9", 1, true) },
        { "a 4-byte character just past the budget", "ab\xF0\x9F\x98\x80\n", { { "max_result_bytes", 3 } }, answer(7, 1, "ab", 1, true) },
        { "invalid bytes, one replacement each", "a\xFF\xFE"
                                                 "b\n",
            {}, answer(5, 1, "a\xEF\xBF\xBD\xEF\xBF\xBD"
                             "b\n",
                    1, false) },
        { "a cut sequence is one replacement", "\xE2\x82x\n", {}, answer(4, 1, "\xEF\xBF\xBDx\n", 1, false) },
        { "a replacement counts three bytes", "a\xFF"
                                              "b\n",
            { { "max_result_bytes", 3 } }, answer(4, 1, "a", 1, true) },
        { "a replacement that fits", "a\xFF", { { "max_result_bytes", 4 } }, answer(2, 1, "a\xEF\xBF\xBD", 1, false) },
    };
    // Every row rewrites the one file, so no row sees content left by an earlier row.
    for (const auto& c : cases) {
        write_file(file, c.content);
        ordered_json request { { "type", "file_read" }, { "path", file } };
        for (auto& [key, value] : c.extra.items())
            request[key] = value;
        // The row name is printed on failure, because the table shares a single EXPECT.
        EXPECT_EQ(run(request), c.expected) << c.name;
    }
}

// Paths that exist but are not regular files, and malformed fields, must all come back as errors
// rather than content.
TEST(FileRead, RefusesWhatIsNotAReadableFile)
{
    TempDir dir;
    auto missing = (dir / "missing").string();
    // The error text carries the system message after the "Metadata error: " prefix.
    EXPECT_TRUE(run({ { "type", "file_read" }, { "path", missing } }).starts_with("error:Metadata error: No such file or directory"));
    EXPECT_EQ(run({ { "type", "file_read" }, { "path", dir.path().string() } }), "error:Selected path is not a file");
    // A path with an embedded NUL is refused at the metadata step rather than being cut at the
    // NUL.
    EXPECT_TRUE(run({ { "type", "file_read" }, { "path", std::string("a\0b", 3) } }).starts_with("error:Metadata error: "));
    // A FIFO is not a file, and is never opened (an open would wait for a writer).
    auto fifo = (dir / "fifo").string();
    // Creating the FIFO must succeed, otherwise the next check would test a missing path instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(run({ { "type", "file_read" }, { "path", fifo } }), "error:Selected path is not a file");

    // Each pair replaces one field with a value of the wrong shape: a negative, a fraction, a
    // string where a number belongs, or a number for path. Every one must fail while the request
    // is parsed, before the missing file is looked at.
    for (auto [key, value] : std::initializer_list<std::pair<const char*, ordered_json>> {
             { "range_start", -1 }, { "range_start", 1.5 }, { "range_end", "x" }, { "max_result_bytes", -3 }, { "path", 5 } }) {
        ordered_json request { { "type", "file_read" }, { "path", missing } };
        request[key] = value;
        // run() is called a second time only to show the actual answer in the failure message.
        EXPECT_TRUE(run(request).starts_with("error:Invalid JSON: ")) << key << " " << value.dump() << " " << run(request);
    }
    // A request with no path at all names the missing field.
    EXPECT_EQ(run({ { "type", "file_read" } }), "error:Invalid JSON: missing field `path`");
}

// Fifty thousand lines are enough to span more than one read chunk when lines are counted.
TEST(FileRead, CountsLinesOfLargeFilesAcrossChunks)
{
    TempDir dir;
    auto file = (dir / "big").string();
    std::string content;
    for (int i = 0; i < 50000; ++i)
        content += fmt::format("line {}\n", i);
    content += "tail";
    // The file ends with "tail" and no newline, so it holds 50000 full lines plus one partial
    // line, 50001 in all.
    write_file(file, content);
    // count_file_lines takes the size from the caller instead of measuring the file itself.
    EXPECT_EQ(count_file_lines(file, content.size()), 50001u);
    EXPECT_EQ(count_file_lines((dir / "none").string(), 0), 0u) << "size 0 is never opened";
    // With a claimed size of 1, the missing file must be opened, and that open fails.
    EXPECT_TRUE(count_file_lines((dir / "none").string(), 1).error().starts_with("Open error: "));

    // The last lines of a file over the full-read limit.
    auto result = dispatch_desktop_file_request(
        { { "type", "file_read" }, { "path", file }, { "range_start", 49999 }, { "max_full_bytes", 1000 } });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["content"], "line 49998\nline 49999\ntail");
    // The file is over the 1000-byte full-read limit, so a ranged read reports 0 total lines
    // instead of counting them.
    EXPECT_EQ((*result)["totalLines"], 0);
}

// file_stat answers with a kind, and adds sizeBytes only for regular files; a missing target is a
// successful answer, not an error.
TEST(FileStat, KindsOfPaths)
{
    TempDir dir;
    auto file = (dir / "f").string();
    write_file(file, "12345");
    auto dangling = (dir / "dangling").string();
    ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);
    auto missing = (dir / "missing").string();
    auto stat = [](const std::string& path) { return run({ { "type", "file_stat" }, { "path", path } }); };
    // The compact JSON holds keys in the order kind, path, sizeBytes.
    EXPECT_EQ(stat(file), fmt::format(R"(ok:{{"kind":"file","path":"{}","sizeBytes":5}})", file));
    EXPECT_EQ(stat(dir.path().string()), fmt::format(R"(ok:{{"kind":"not_file","path":"{}"}})", dir.path().string()));
    // A link whose target does not exist is reported as missing, the same as a path that is not
    // there at all.
    EXPECT_EQ(stat(dangling), fmt::format(R"(ok:{{"kind":"missing","path":"{}"}})", dangling));
    EXPECT_EQ(stat(missing), fmt::format(R"(ok:{{"kind":"missing","path":"{}"}})", missing));
    // A path below a regular file fails with ENOTDIR rather than being reported as missing.
    EXPECT_TRUE(stat(file + "/below").starts_with("error:Metadata error: Not a directory"));
    EXPECT_TRUE(stat(std::string("f\0x", 3)).starts_with("error:Metadata error: "));
    // A relative path is echoed back exactly as it was given.
    EXPECT_EQ(stat("."), R"(ok:{"kind":"not_file","path":"."})");
}

// The listing must keep the order readdir returns, hidden names included, rather than sort it.
TEST(FileList, EveryEntryInTheSystemsOrder)
{
    TempDir dir;
    auto list = [](const std::string& path) { return run({ { "type", "file_list" }, { "path", path } }); };
    // An empty directory lists as an empty array.
    EXPECT_EQ(list(dir.path().string()), "ok:[]");

    for (auto name : { "b", ".hidden", "a", "dir" })
        write_file(dir / name, "");
    // A name holding a byte that is not valid UTF-8, to check how names are converted.
    write_file(dir / "bad\xFFname", "");
    std::vector<std::string> system_order;
    // Reads the directory directly to learn the order the system returns, which the listing must
    // reproduce.
    DIR* handle = ::opendir(dir.path().c_str());
    while (dirent* entry = ::readdir(handle))
        if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..")
            system_order.push_back(entry->d_name);
    ::closedir(handle);

    auto result = dispatch_desktop_file_request({ { "type", "file_list" }, { "path", dir.path().string() } });
    ASSERT_TRUE(result) << result.error();
    std::vector<std::string> names;
    // Each entry is an object with exactly one key, "name".
    for (const auto& entry : *result) {
        EXPECT_EQ(entry.size(), 1u);
        names.push_back(entry["name"]);
    }
    // The invalid byte is expected to appear as the three-byte replacement character in the
    // listing.
    for (auto& name : system_order)
        if (name == "bad\xFFname")
            name = "bad\xEF\xBF\xBDname";
    EXPECT_EQ(names, system_order);

    // Each failure carries the "ReadDir error: " prefix followed by the system message.
    EXPECT_TRUE(list((dir / "a").string()).starts_with("error:ReadDir error: Not a directory"));
    EXPECT_TRUE(list((dir / "missing").string()).starts_with("error:ReadDir error: No such file"));
    EXPECT_TRUE(list(std::string("a\0b", 3)).starts_with("error:ReadDir error: "));
}

// Removal deletes links as links and never deletes what they point to.
TEST(FileRemove, TreesFilesAndLinks)
{
    TempDir dir;
    auto remove = [](const std::filesystem::path& path) { return run({ { "type", "file_remove" }, { "path", path.string() } }); };
    std::filesystem::create_directories(dir / "keep");
    write_file(dir / "keep" / "precious", "x");

    // A tree with links inside to a directory outside it: the links go, the outside stays.
    std::filesystem::create_directories(dir / "tree" / "a" / "b");
    write_file(dir / "tree" / "a" / "b" / "f", "1");
    write_file(dir / "tree" / ".hidden", "2");
    // An absolute link and a relative link, both inside the tree and both pointing to the
    // directory outside it.
    std::filesystem::create_directory_symlink(dir / "keep", dir / "tree" / "a" / "out");
    std::filesystem::create_directory_symlink("../../keep", dir / "tree" / "rel");
    EXPECT_EQ(remove(dir / "tree"), R"(ok:{"ok":true})");
    // symlink_status is used so that a dangling leftover link would still count as present.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "tree")));
    EXPECT_EQ(read_file(dir / "keep" / "precious"), "x");

    // A link to a directory is removed as a link.
    std::filesystem::create_directory_symlink(dir / "keep", dir / "link");
    // Only the link goes; the directory it points to and the file inside stay.
    EXPECT_EQ(remove(dir / "link"), R"(ok:{"ok":true})");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "link")));
    EXPECT_EQ(read_file(dir / "keep" / "precious"), "x");

    write_file(dir / "file", "y");
    EXPECT_EQ(remove(dir / "file"), R"(ok:{"ok":true})");
    EXPECT_FALSE(std::filesystem::exists(dir / "file"));

    EXPECT_TRUE(remove(dir / "missing").starts_with("error:Remove error: No such file or directory"));
    // The path with a trailing NUL must fail rather than be cut back to "keep", which would remove
    // the real directory.
    EXPECT_TRUE(run({ { "type", "file_remove" }, { "path", (dir / "keep").string() + std::string("\0", 1) } }).starts_with("error:Remove error: "));
    EXPECT_TRUE(std::filesystem::exists(dir / "keep" / "precious"));

    // A deep tree is removed without running out of stack.
    std::filesystem::path deep = dir / "deep";
    // Three hundred nested levels below "deep".
    std::filesystem::path walk = deep;
    for (int i = 0; i < 300; ++i)
        walk /= "d";
    std::filesystem::create_directories(walk);
    EXPECT_EQ(remove(deep), R"(ok:{"ok":true})");
    EXPECT_FALSE(std::filesystem::exists(deep));
}

// While an installation is admitted, every mutating request is refused and every read still
// succeeds.
TEST(FileRemove, MutationsWaitForNoUpdateAndReadsStillRun)
{
    TempDir dir;
    write_file(dir / "f", "content");
    // The gate must accept the installation, or the refusals below would test nothing.
    ASSERT_TRUE(update_safety::UPDATE_GATE.admit_installation());
    // The exact error text mutations get while an installation is in progress.
    const std::string refused = std::string("error:") + std::string(update_safety::OPERATION_REFUSED_INSTALLING);
    EXPECT_EQ(run({ { "type", "file_remove" }, { "path", (dir / "f").string() } }), refused);
    EXPECT_EQ(run({ { "type", "file_remove" } }), refused) << "the gate is asked before the request is read";
    // A write with a null root is refused the same way, so the refusal does not depend on
    // confinement.
    EXPECT_EQ(run({ { "type", "file_write" }, { "path", (dir / "f").string() }, { "content", "new" }, { "is_base64", false },
                  { "allowed_root", nullptr } }),
        refused);
    // An append to a new file is refused, and the file is never created.
    EXPECT_EQ(run({ { "type", "file_append" }, { "path", (dir / "g").string() }, { "content", "new" } }), refused);
    EXPECT_TRUE(run({ { "type", "file_read" }, { "path", (dir / "f").string() } }).starts_with("ok:"));
    EXPECT_TRUE(run({ { "type", "file_stat" }, { "path", (dir / "f").string() } }).starts_with("ok:"));
    EXPECT_TRUE(run({ { "type", "file_list" }, { "path", dir.path().string() } }).starts_with("ok:"));
    // Ends the admitted installation before the files are checked.
    update_safety::UPDATE_GATE.installation_failed();
    EXPECT_EQ(read_file(dir / "f"), "content");
    EXPECT_FALSE(std::filesystem::exists(dir / "g"));
    // Each refused or completed request must have released its hold on the gate.
    EXPECT_EQ(update_safety::UPDATE_GATE.snapshot().active_operations, 0u) << "every guard was released";
}

// The dispatcher's type checks, and flat_request, which turns a camelCase approved request into
// the snake_case fields the handlers read.
TEST(Dispatcher, TypesAndTheFlatRequest)
{
    EXPECT_EQ(run({ { "path", "." } }), "error:Desktop file request is missing a type");
    // A type that is not a string gets the same message as a missing type.
    EXPECT_EQ(run({ { "type", 5 }, { "path", "." } }), "error:Desktop file request is missing a type");
    EXPECT_EQ(run({ { "type", "file_copy" }, { "path", "." } }), "error:Unsupported desktop file request type: file_copy");

    // "range" with a single element gives range_start 5 and a null range_end; maxFullBytes becomes
    // max_full_bytes; content is dropped, because file_read has no such field.
    nlohmann::json approved = nlohmann::json::parse(
        R"({"type":"file_read","path":"/p/x","range":[5],"maxFullBytes":10,"content":"ignored"})");
    EXPECT_EQ(flat_request("file_read", approved).dump(),
        R"({"type":"file_read","path":"/p/x","range_start":5,"range_end":null,"max_full_bytes":10,"max_result_bytes":null})");
    approved = nlohmann::json::parse(R"({"type":"file_read","path":"/p/x","range":"1-2"})");
    EXPECT_EQ(flat_request("file_read", approved)["range_start"], nullptr) << "a range that is not an array is ignored";
    // isBase64 given as the string "true" becomes false: only a boolean true sets is_base64.
    approved = nlohmann::json::parse(R"({"type":"file_write","path":"/p/x","content":"aGk=","isBase64":"true","allowedRoot":"/p"})");
    EXPECT_EQ(flat_request("file_write", approved).dump(),
        R"({"type":"file_write","path":"/p/x","content":"aGk=","is_base64":false,"allowed_root":"/p"})");
    // Fields that are absent still appear, as null.
    approved = nlohmann::json::parse(R"({"type":"file_append","path":"/p/x","isBase64":true})");
    EXPECT_EQ(flat_request("file_append", approved).dump(),
        R"({"type":"file_append","path":"/p/x","content":null,"is_base64":true,"allowed_root":null})");
    // For file_stat only type and path are kept, and path is passed on unchanged even when it is
    // not a string.
    approved = nlohmann::json::parse(R"({"type":"file_stat","path":7,"range":[1]})");
    EXPECT_EQ(flat_request("file_stat", approved).dump(), R"({"type":"file_stat","path":7})");
    // The wrong path type is then reported when the handler parses the flat request.
    EXPECT_EQ(run(flat_request("file_stat", approved)), "error:Invalid JSON: invalid type: integer `7`, expected a string");
}

} // namespace
} // namespace vantorix::project_files::testing
