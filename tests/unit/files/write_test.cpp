// Writes and appends: confinement beneath the project folder on both resolution paths, and
// writes that never destroy the file they replace.

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/beneath.h"
#include "files/confined_write.h"
#include "files_fixture.h"

namespace vantorix::project_files::testing {
namespace {

namespace fs = std::filesystem;

// Builds a flat write or append request. The root is JSON, so a test can pass a string, null or a
// number.
ordered_json write_request(const std::string& path, const ordered_json& root, const std::string& content, bool append = false,
    bool base64 = false)
{
    return { { "type", append ? "file_append" : "file_write" }, { "path", path }, { "content", content }, { "is_base64", base64 },
        { "allowed_root", root } };
}

// Selects one resolution path for the test, and restores the automatic choice after it.
class ResolutionTest : public ::testing::TestWithParam<beneath::Resolution> {
protected:
    // Layout: the project folder p with a sub folder, a sibling p2 whose name begins with the same
    // letter, an outside folder with a canary file, and p/target.
    void SetUp() override
    {
        if (GetParam() == beneath::Resolution::Kernel && !beneath::kernel_resolution_available())
            GTEST_SKIP() << "openat2 is refused here; the walk covers this machine";
        // Pins the resolution for this test; a kernel run is skipped where openat2 cannot be used.
        beneath::set_resolution(GetParam());
        root = dir / "p";
        fs::create_directories(root / "sub");
        fs::create_directories(dir / "p2");
        fs::create_directories(dir / "out");
        write_file(dir / "out" / "canary", "outside");
        write_file(root / "target", "target");
    }
    void TearDown() override { beneath::set_resolution(beneath::Resolution::Automatic); }

    TempDir dir;
    fs::path root;
};

// The exact answer of a successful write or append.
const std::string OK = R"(ok:{"ok":true})";

// Each path is written with the case name as its content, so a success can be traced to its row
// afterwards.
TEST_P(ResolutionTest, ConfinementTable)
{
    const std::string p = root.string();
    // Links inside the root: to a directory inside, to the outside folder by relative and by
    // absolute path, to a file, and a dangling link whose target would lie outside.
    fs::create_directory_symlink("sub", root / "inlink");
    fs::create_directory_symlink("../out", root / "outlink");
    fs::create_directory_symlink(dir / "out", root / "abslink");
    fs::create_symlink("target", root / "filelink");
    fs::create_symlink("../out/new", root / "dangling");
    // Taken before any write, so that any change outside the root shows up at the end.
    auto outside_before = snapshot(dir / "out");

    struct Case {
        std::string name;
        std::string path;
        ordered_json root;
        std::string expected; // exact, or a prefix when it ends with "*"
    };
    // The root itself and any ".." are refused even when the result would land inside. p2/x is
    // refused although its text begins with p. Relative or empty paths are refused before the root
    // is opened. A final link fails with ELOOP rather than being followed. Intermediate links are
    // followed only while they stay beneath the root.
    const std::vector<Case> cases = {
        { "the root itself", p, p, "error:Path is outside the allowed project folder: " + p },
        { "the root itself with a dot", p + "/.", p, "error:Path is outside the allowed project folder: " + p + "/." },
        { "a parent reference", p + "/../x", p, "error:Path is outside the allowed project folder: " + p + "/../x" },
        { "a parent reference that comes back", p + "/sub/../x", p, "error:Path is outside the allowed project folder: " + p + "/sub/../x" },
        { "a sibling with a common prefix", (dir / "p2" / "x").string(), p,
            "error:Path is outside the allowed project folder: " + (dir / "p2" / "x").string() },
        { "a relative root", p + "/x", "p", "error:Desktop project file mutations require absolute paths" },
        { "a relative path", "x", p, "error:Desktop project file mutations require absolute paths" },
        { "an empty path", "", p, "error:Desktop project file mutations require absolute paths" },
        { "a root that does not exist", (dir / "nope" / "x").string(), (dir / "nope").string(),
            "error:Allowed root error: could not open project folder '" + (dir / "nope").string() + "': No such file*" },
        { "a final symbolic link", p + "/filelink", p, "error:Open error: Too many levels of symbolic links*" },
        { "a dangling final link pointing outside", p + "/dangling", p, "error:Open error: *" },
        { "a directory link inside", p + "/inlink/x", p, OK },
        { "a directory link outside", p + "/outlink/x", p, "error:Mkdir error: *" },
        { "an absolute directory link outside", p + "/abslink/x", p, "error:Mkdir error: *" },
        { "a missing parent below an outside link", p + "/outlink/new/x", p, "error:Mkdir error: *" },
        { "nested parents created", p + "/a/b/c.txt", p, OK },
        { "a trailing separator on the root", p + "/t.txt", p + "/", OK },
        { "a NUL in the path", p + std::string("/n\0x", 4), p, "error:Open error: *" },
        { "a NUL in the root", p + std::string("\0q/x", 4), p + std::string("\0q", 2), "error:Allowed root error: *" },
    };
    for (const auto& c : cases) {
        // The row name is the content, so successful rows can be checked by reading the files
        // afterwards.
        auto got = run(write_request(c.path, c.root, c.name));
        // A trailing star marks a prefix match, used where the system message may vary.
        if (c.expected.ends_with('*'))
            EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 1))) << c.name << ": " << got;
        else
            EXPECT_EQ(got, c.expected) << c.name;
    }
    // The write through inlink landed in sub, where that link points.
    EXPECT_EQ(read_file(root / "sub" / "x"), "a directory link inside");
    EXPECT_EQ(read_file(root / "a" / "b" / "c.txt"), "nested parents created");
    EXPECT_EQ(read_file(root / "t.txt"), "a trailing separator on the root");
    // The filelink row failed, so the target keeps its old content.
    EXPECT_EQ(read_file(root / "target"), "target") << "a final link is never followed";
    EXPECT_TRUE(fs::is_symlink(root / "filelink"));
    // The NUL row created nothing under the part of the name before the NUL.
    EXPECT_FALSE(fs::exists(root / "n"));
    // The "../x" rows created nothing beside the root.
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(dir / "p2" / "x"));
    // Nothing outside changed, in any row.
    EXPECT_EQ(snapshot(dir / "out"), outside_before);
}

// Replace, append, base64 content and shape errors, on each resolution path.
TEST_P(ResolutionTest, WritesAppendsAndContent)
{
    const std::string p = root.string();
    auto file = (root / "f.txt").string();
    EXPECT_EQ(run(write_request(file, p, "first")), OK);
    EXPECT_EQ(run(write_request(file, p, "second")), OK);
    EXPECT_EQ(read_file(file), "second");
    // The fourth argument selects file_append, which adds to the end of the file.
    EXPECT_EQ(run(write_request(file, p, " more", true)), OK);
    EXPECT_EQ(read_file(file), "second more");
    // An append to a missing file creates it and its missing parents.
    EXPECT_EQ(run(write_request((root / "new" / "log").string(), p, "created", true)), OK);
    EXPECT_EQ(read_file(root / "new" / "log"), "created");

    // Base64 content is decoded before it is written; the expected bytes are checked below.
    EXPECT_EQ(run(write_request(file, p, "AAEC/w==", false, true)), OK);
    EXPECT_EQ(read_file(file), std::string("\x00\x01\x02\xFF", 4));
    // Wrong padding, inner whitespace, a trailing newline, padding in the middle and a character
    // outside the alphabet are all refused.
    for (auto bad : { "AAEC/w=", "AAEC /w==", "AAEC/w==\n", "AA=C", "*" })
        EXPECT_TRUE(run(write_request(file, p, bad, false, true)).starts_with("error:Base64 decode error: ")) << bad;
    // The refused writes leave the previous decoded bytes in place.
    EXPECT_EQ(read_file(file), std::string("\x00\x01\x02\xFF", 4)) << "a refused write touches nothing";

    // Text content holding a NUL is written whole, not cut at the NUL.
    EXPECT_EQ(run(write_request(file, p, std::string("a\0b", 3))), OK);
    // All three bytes arrive, so the content's length is used, not its first NUL.
    EXPECT_EQ(read_file(file), std::string("a\0b", 3));

    // Writing over a directory fails; so does a record without content.
    EXPECT_TRUE(run(write_request((root / "sub").string(), p, "x")).starts_with("error:Open error: Is a directory"));
    // A trailing separator names a directory: nothing is created in its place.
    for (auto named : { (root / "fresh").string() + "/", (root / "fresh").string() + "/.", (root / "deeper/fresh").string() + "/" })
        EXPECT_TRUE(run(write_request(named, p, "x")).starts_with("error:Open error: Is a directory")) << named;
    // The trailing-separator cases created no directory and no file.
    EXPECT_FALSE(std::filesystem::exists(root / "fresh"));
    EXPECT_FALSE(std::filesystem::exists(root / "deeper"));
    // These requests have no allowed_root key; the error is about the missing or wrong-typed
    // field.
    EXPECT_EQ(run({ { "type", "file_write" }, { "path", file } }), "error:Invalid JSON: missing field `content`");
    EXPECT_EQ(run({ { "type", "file_write" }, { "path", file }, { "content", nullptr } }),
        "error:Invalid JSON: invalid type: null, expected a string");
    EXPECT_EQ(run({ { "type", "file_write" }, { "path", file }, { "content", "x" }, { "allowed_root", 3 } }),
        "error:Invalid JSON: invalid type: integer `3`, expected a string");

    // No temporary file is left behind by any of it.
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".vantorix-write-")) << entry.path();
}

// The name generator gives each instance a readable suffix, Openat2 or Walk.
INSTANTIATE_TEST_SUITE_P(Both, ResolutionTest, ::testing::Values(beneath::Resolution::Kernel, beneath::Resolution::Walk),
    [](const auto& info) { return info.param == beneath::Resolution::Kernel ? std::string("Openat2") : std::string("Walk"); });

// A sandbox whose seccomp filter refuses openat2: the automatic choice falls back to the walk,
// and confinement still holds. Run in a child, since a filter cannot be removed again.
TEST(FileWrite, FallsBackToTheWalkWhenASandboxRefusesOpenat2)
{
    // The child inherits this folder; the parent checks afterwards what the child wrote.
    TempDir dir;
    auto root = dir / "p";
    fs::create_directories(root);
    fs::create_directories(dir / "out");
    fs::create_directory_symlink("../out", root / "outlink");

    // A fork, so that only the child carries the filter.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Loads the syscall number; for openat2 it returns the errno ENOSYS, and for every other
        // call it allows it.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program { static_cast<unsigned short>(std::size(filter)), filter };
        // Without no_new_privs the kernel refuses an unprivileged filter. Exit code 10 means the
        // filter could not be set.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(10);
        // Automatic must discover the refusal by itself and fall back.
        beneath::set_resolution(beneath::Resolution::Automatic);
        // Exit code 11: a write that needs new parents fails under the walk.
        if (run(write_request((root / "a" / "b" / "f.txt").string(), root.string(), "walked")) != OK)
            ::_exit(11);
        // Exit code 12: the escape through the outside link was not refused.
        if (!run(write_request((root / "outlink" / "x").string(), root.string(), "escape")).starts_with("error:Mkdir error: "))
            ::_exit(12);
        // Exit code 13: after the refusal, the kernel path is still reported as available.
        if (beneath::kernel_resolution_available())
            ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    // The parent waits for the child and requires a normal exit before reading its code.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no filter, 11: the write failed, 12: the escape was not refused, 13: openat2 still used";
    // The file the child wrote is visible here, since both processes share the file system.
    EXPECT_EQ(read_file(root / "a" / "b" / "f.txt"), "walked");
    EXPECT_FALSE(fs::exists(dir / "out" / "x"));
}

// With no root, there is no confinement: links are followed and relative paths are allowed.
TEST(FileWrite, WithoutARootThePathIsUsedAsGiven)
{
    TempDir dir;
    auto nested = dir / "a" / "b" / "c.txt";
    EXPECT_EQ(run(write_request(nested.string(), nullptr, "x")), OK);
    EXPECT_EQ(read_file(nested), "x");
    // A root made only of whitespace counts as no root.
    EXPECT_EQ(run(write_request((dir / "blank.txt").string(), "  \t ", "blank root")), OK) << "a blank root is no root";
    EXPECT_EQ(read_file(dir / "blank.txt"), "blank root");

    // A link's target is replaced; the link stays a link.
    write_file(dir / "real", "old");
    fs::create_symlink("real", dir / "link");
    // Unlike the confined case, a final link is followed here.
    EXPECT_EQ(run(write_request((dir / "link").string(), nullptr, "new")), OK);
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "real"), "new");

    // A dangling link has its target made, as an open with create would.
    fs::create_symlink("made", dir / "dangling");
    // Writing through a dangling link creates its target.
    EXPECT_EQ(run(write_request((dir / "dangling").string(), nullptr, "made")), OK);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(read_file(dir / "made"), "made");

    // A relative path resolves against the working directory.
    auto previous = fs::current_path();
    // The working directory is restored right after the write, before any assertion that could end
    // the test.
    fs::current_path(dir.path());
    EXPECT_EQ(run(write_request("rel/here.txt", nullptr, "relative")), OK);
    fs::current_path(previous);
    EXPECT_EQ(read_file(dir / "rel" / "here.txt"), "relative");

    // A regular file in the place of a parent directory makes parent creation fail.
    EXPECT_TRUE(run(write_request((dir / "real").string() + "/x", nullptr, "x")).starts_with("error:Mkdir error: "));
    EXPECT_TRUE(run(write_request(std::string("n\0x", 3), nullptr, "x")).starts_with("error:Open error: "));
    // A trailing separator names a directory, so nothing is created.
    EXPECT_TRUE(run(write_request((dir / "nodir").string() + "/", nullptr, "x")).starts_with("error:Open error: Is a directory"));
    EXPECT_FALSE(fs::exists(dir / "nodir"));
}

// The write keeps the replaced file's mode and inode.
TEST(FileWrite, KeepsPermissionBitsAndHardLinks)
{
    TempDir dir;
    // With a 022 umask, a new file made with 0666 ends up 0644.
    vantorix::testing::UmaskGuard umask(022);
    auto file = dir / "script.sh";
    write_file(file, "old");
    fs::permissions(file, fs::perms(0750));
    EXPECT_EQ(run(write_request(file.string(), dir.path().string(), "new")), OK);
    // 0750 survives, so the new content does not take a fresh file's default mode.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0750));
    EXPECT_EQ(read_file(file), "new");

    EXPECT_EQ(run(write_request((dir / "fresh").string(), dir.path().string(), "x")), OK);
    EXPECT_EQ(fs::status(dir / "fresh").permissions(), fs::perms(0644)) << "0666 before the umask";

    // A file with two names is written in place: both names see the new content.
    write_file(dir / "one", "old");
    // Two names for one inode.
    fs::create_hard_link(dir / "one", dir / "two");
    EXPECT_EQ(run(write_request((dir / "one").string(), dir.path().string(), "shared")), OK);
    EXPECT_EQ(read_file(dir / "two"), "shared");
    // Still two links, so the file was written in place, not replaced by another inode.
    EXPECT_EQ(fs::hard_link_count(dir / "one"), 2u);
    // The same holds without a root, through the second name.
    EXPECT_EQ(run(write_request((dir / "two").string(), nullptr, "again")), OK);
    EXPECT_EQ(read_file(dir / "one"), "again");
}

// The write fails part-way (the file size limit stands in for a full disk): the old content is
// whole afterwards and no temporary file is left.
TEST(FileWrite, AFailedWriteLeavesTheOldContentWhole)
{
    // The old file is 1000 bytes; each attempt writes 100000 bytes under a 4096-byte limit.
    TempDir dir;
    auto file = dir / "keep.txt";
    const std::string old_content(1000, 'o');
    write_file(file, old_content);

    // With SIGXFSZ ignored, going over the size limit fails the write with EFBIG instead of
    // killing the process.
    auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    // Only the soft limit is lowered, so the saved limits can be put back.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Covers an existing file with a root, the same file without a root, and a new file.
    auto with_root = run(write_request(file.string(), dir.path().string(), std::string(100000, 'n')));
    auto without_root = run(write_request(file.string(), nullptr, std::string(100000, 'n')));
    auto new_file = run(write_request((dir / "new.txt").string(), dir.path().string(), std::string(100000, 'n')));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_TRUE(with_root.starts_with("error:Write error: File too large")) << with_root;
    EXPECT_TRUE(without_root.starts_with("error:Write error: File too large")) << without_root;
    EXPECT_TRUE(new_file.starts_with("error:Write error: ")) << new_file;
    EXPECT_EQ(read_file(file), old_content);
    EXPECT_FALSE(fs::exists(dir / "new.txt")) << "a new file appears only whole";
    // Only the original file remains: no temporary file and no partial new.txt.
    EXPECT_EQ(vantorix::testing::entries(dir.path()), std::vector<std::string> { "keep.txt" });
}

// Blankness includes Unicode spaces encoded as multi-byte UTF-8, not only ASCII whitespace; a
// letter with an accent is not blank.
TEST(FileWrite, BlankRoots)
{
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\r\n"));
    EXPECT_TRUE(is_blank("\xC2\xA0\xE3\x80\x80")); // no-break space, ideographic space
    EXPECT_FALSE(is_blank(" /p "));
    EXPECT_FALSE(is_blank("\xC3\xA9"));
}

} // namespace
} // namespace vantorix::project_files::testing
