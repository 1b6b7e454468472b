/*
 * Tests how shell commands are launched as child processes: choosing the shell, building the
 * command, building the child environment (including dropping AppImage bundle entries from
 * LD_LIBRARY_PATH), decoding the stdin payload, spawn_owned itself, and the asynchronous exit wait
 * and stdin writer. Pure functions are checked against case tables. The spawn tests start real
 * processes through the sh helper and collect their output with run_child, or inspect them under
 * /proc, so they need Linux with /bin/sh. ChildWaits gives each test a runtime::Runtime that
 * run_async uses to drive the waits and writes to completion.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "stream/child.h"
#include "stream/child_environment.h"
#include "stream/command_stdin.h"
#include "stream/platform.h"
#include "stream_pump/pump_support.h"

using namespace vantorix;
using namespace std::chrono_literals;
using child_environment::Keep;
using child_environment::Remove;
using child_environment::Set;
using vantorix::testing::run_async;

namespace {

// A unique directory under the system temp folder, removed with all its contents on destruction.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vantorix-launch-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a mutable std::string
        // passed through data().
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    const std::filesystem::path& path() const { return m_path; }
    // Writes a one-line script, then sets the mode with chmod, so the exact bits apply regardless
    // of the umask.
    std::string file(const std::string& name, ::mode_t mode) const
    {
        auto path = m_path / name;
        std::ofstream(path) << "#!/bin/sh\n";
        ::chmod(path.c_str(), mode);
        return path.string();
    }

private:
    std::filesystem::path m_path;
};

TEST(ShellSelection, TakesTheFirstExecutableCandidate)
{
    TempDir dir;
    auto executable = dir.file("good-shell", 0755);
    auto group_only = dir.file("group-exec", 0610);
    auto not_executable = dir.file("plain", 0644);
    auto link = (dir.path() / "link-to-good").string();
    std::filesystem::create_symlink(executable, link);
    auto folder = (dir.path() / "folder").string();
    std::filesystem::create_directory(folder);
    auto missing = (dir.path() / "missing").string();
    // Tried in order after SHELL; the first executable entry wins.
    const std::string_view fallback[] = { "/nonexistent/sh", "/bin/sh" };
    const std::string_view nothing[] = { "/nonexistent/sh" };

    struct Case {
        const char* name;
        std::optional<std::string> shell_env;
        std::span<const std::string_view> fallbacks;
        std::string expected;
    };
    // Any execute bit is enough, and symlinks are followed. Directories, missing paths, empty
    // values and paths that are not UTF-8 are skipped; when no candidate qualifies, the bare name
    // sh is returned.
    const std::vector<Case> cases = {
        { "SHELL unset", std::nullopt, fallback, "/bin/sh" },
        { "SHELL executable", executable, fallback, executable },
        { "any execute bit counts", group_only, fallback, group_only },
        { "link followed", link, fallback, link },
        { "no execute bit", not_executable, fallback, "/bin/sh" },
        { "a directory", folder, fallback, "/bin/sh" },
        { "missing", missing, fallback, "/bin/sh" },
        { "empty", std::string(), fallback, "/bin/sh" },
        { "not UTF-8", executable + "\xFF", fallback, "/bin/sh" },
        { "no candidate at all", missing, nothing, "sh" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The view points into c.shell_env, which lives for the whole iteration.
        std::optional<std::string_view> env;
        if (c.shell_env)
            env = *c.shell_env;
        EXPECT_EQ(platform::select_shell(env, c.fallbacks), c.expected);
    }
}

// The shell is chosen on the first call and kept: changing SHELL afterwards does not change the
// result. SHELL is restored before the checks run.
TEST(ShellSelection, IsChosenOnceForTheProcess)
{
    auto first = platform::get_shell_config();
    const char* previous = std::getenv("SHELL");
    std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("SHELL", "/bin/false-shell-that-does-not-exist", 1);
    auto second = platform::get_shell_config();
    if (saved)
        ::setenv("SHELL", saved->c_str(), 1);
    else
        ::unsetenv("SHELL");
    EXPECT_EQ(first.shell, second.shell);
    EXPECT_EQ(second.flag, "-lc");
}

TEST(BuildCommand, PassesTheTextUnchangedAsOneArgument)
{
    child_environment::EnvMap env { { "VANTORIX_TEST_A", "1" } };
    // Quotes, the double space and the trailing space must reach the shell unchanged, as the
    // single argument after -lc.
    auto command = platform::build_command("echo \"a  b\" 'c' ", std::string("/tmp"), env, platform::StdinMode::Pipe);
    auto shell = platform::get_shell_config();
    EXPECT_EQ(command.program, shell.shell);
    EXPECT_EQ(command.argv, (std::vector<std::string> { shell.shell, "-lc", "echo \"a  b\" 'c' " }));
    EXPECT_EQ(command.cwd, "/tmp");
    EXPECT_EQ(command.stdin_mode, platform::StdinMode::Pipe);
    EXPECT_FALSE(command.defect);
    EXPECT_NE(std::find(command.environment.begin(), command.environment.end(), "VANTORIX_TEST_A=1"), command.environment.end());

    auto empty = platform::build_command("", std::nullopt, std::nullopt, platform::StdinMode::Inherit);
    // An empty command still produces an empty last argument rather than dropping it.
    EXPECT_EQ(empty.argv.back(), "");
}

TEST(LibraryPath, RemovesOnlyTheBundleEntries)
{
    using V = std::optional<std::string_view>;
    const V image = "/home/u/App.AppImage";
    const V dir = "/tmp/.mount_x";
    struct Case {
        const char* name;
        V appimage, appdir, ld;
        child_environment::LibraryPathOverride expected;
    };
    // Entries under APPDIR are removed only when APPIMAGE and APPDIR are both absolute and free of
    // .. segments. Paths are compared after folding repeated slashes and dots, and on whole path
    // components. The result is Remove when nothing but bundle or empty entries remains, Set with
    // the rest (empty entries kept in place) otherwise, and Keep when anything cannot be judged.
    const std::vector<Case> cases = {
        { "bundle entry first", image, dir, "/tmp/.mount_x/usr/lib:/usr/local/lib", Set { "/usr/local/lib" } },
        { "only bundle entries", image, dir, "/tmp/.mount_x/usr/lib", Remove {} },
        { "bundle entries and empty ones", image, dir, ":/tmp/.mount_x/usr/lib:", Remove {} },
        { "empty entries kept in place", image, dir, "/a::/tmp/.mount_x/lib:/b", Set { "/a::/b" } },
        { "the bundle directory itself", image, dir, "/tmp/.mount_x", Remove {} },
        { "repeated separators and dots", image, dir, "//tmp/./.mount_x//usr/lib:/opt", Set { "/opt" } },
        { "a .. entry cannot be judged", image, dir, "/tmp/.mount_x/../lib", Keep {} },
        { "character prefix is not under", image, dir, "/tmp/.mount_xy/lib", Keep {} },
        { "relative entry", image, dir, "tmp/.mount_x/lib", Keep {} },
        { "relative APPDIR", image, "tmp/.mount_x", "tmp/.mount_x/lib", Keep {} },
        { "APPDIR is the root", image, "/", "/usr/lib", Keep {} },
        { "APPDIR with ..", image, "/tmp/../tmp/.mount_x", "/tmp/.mount_x/lib", Keep {} },
        { "empty APPIMAGE", "", dir, "/tmp/.mount_x/lib", Keep {} },
        { "relative APPIMAGE", "App.AppImage", dir, "/tmp/.mount_x/lib", Keep {} },
        { "APPIMAGE unset", std::nullopt, dir, "/tmp/.mount_x/lib", Keep {} },
        { "APPDIR unset", image, std::nullopt, "/tmp/.mount_x/lib", Keep {} },
        { "LD_LIBRARY_PATH unset", image, dir, std::nullopt, Keep {} },
        { "bytes that are not UTF-8 survive", image, dir, "/tmp/.mount_x/lib:/opt/\xFF", Set { "/opt/\xFF" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(child_environment::library_path_override(c.appimage, c.appdir, c.ld), c.expected);
    }
}

TEST(ChildEnvironment, CallerEntriesWinOverTheOverride)
{
    char a[] = "A=1";
    char ld[] = "LD_LIBRARY_PATH=/tmp/.mount_x/lib";
    char dup[] = "LD_LIBRARY_PATH=/stale";
    // Null-terminated like environ, with a duplicate LD_LIBRARY_PATH entry to show that both
    // copies are replaced.
    char* base[] = { a, ld, dup, nullptr };

    auto removed = child_environment::build(Remove {}, nullptr, base);
    EXPECT_EQ(removed, (std::vector<std::string> { "A=1" }));

    // Set drops every base LD_LIBRARY_PATH entry and appends exactly one with the new value.
    auto set = child_environment::build(Set { "/usr/local/lib" }, nullptr, base);
    EXPECT_EQ(set, (std::vector<std::string> { "A=1", "LD_LIBRARY_PATH=/usr/local/lib" }));

    child_environment::EnvMap caller { { "LD_LIBRARY_PATH", "/mine" }, { "A", "2" }, { "B", "" } };
    auto overridden = child_environment::build(Remove {}, &caller, base);
    // Sorted because the output order is not checked when caller entries are merged; caller values
    // override both the base and the override, and an empty value is kept.
    std::sort(overridden.begin(), overridden.end());
    EXPECT_EQ(overridden, (std::vector<std::string> { "A=2", "B=", "LD_LIBRARY_PATH=/mine" }));
}

TEST(CommandStdin, ValidatesAndDecodesThePayload)
{
    using S = std::optional<std::string>;
    const std::string exceeds(command_stdin::EXCEEDS_LIMIT);
    const std::string invalid(command_stdin::INVALID_ENCODING);
    const std::string mib(command_stdin::MAX_PAYLOAD_BYTES, 'a');
    struct Case {
        const char* name;
        S text, encoding;
        std::expected<S, std::string> expected;
    };
    // An absent text ignores the encoding. Only the exact names utf8 and base64 are accepted, and
    // base64 must be the standard alphabet, padded and canonical, with no whitespace. The limit is
    // inclusive at MAX_PAYLOAD_BYTES.
    const std::vector<Case> cases = {
        { "no stdin", std::nullopt, std::nullopt, S() },
        { "no stdin ignores the encoding", std::nullopt, "bogus", S() },
        { "empty text", "", std::nullopt, S("") },
        { "utf8 explicitly", "h\xC3\xA9", "utf8", S("h\xC3\xA9") },
        { "exactly 1 MiB", mib, std::nullopt, S(mib) },
        { "one byte over 1 MiB", mib + "a", "utf8", std::unexpected(exceeds) },
        { "base64", "aGk=", "base64", S("hi") },
        { "base64 of nothing", "", "base64", S("") },
        { "base64 binary", "AP8=", "base64", S(std::string("\x00\xFF", 2)) },
        { "base64 missing padding", "aGk", "base64", std::unexpected(invalid) },
        { "base64 with a newline", "aGVs\nbG8=", "base64", std::unexpected(invalid) },
        { "base64 with a trailing newline", "aGk=\n", "base64", std::unexpected(invalid) },
        { "base64 non-canonical", "aGl=", "base64", std::unexpected(invalid) },
        { "base64 URL alphabet", "-_8=", "base64", std::unexpected(invalid) },
        { "encoding case matters", "hi", "UTF8", std::unexpected(invalid) },
        { "utf-8 is not utf8", "hi", "utf-8", std::unexpected(invalid) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(command_stdin::decode_stdin(c.text, c.encoding), c.expected);
    }

    // 1 MiB + 3 bytes of base64-decoded data from a text well under 2 MiB.
    std::string over_decoded;
    // Each YWJj group decodes to 3 bytes, so the decoded size passes MAX_PAYLOAD_BYTES while the
    // text stays well under MAX_TEXT_BYTES, showing that the limit is applied after decoding.
    for (std::size_t i = 0; i < (command_stdin::MAX_PAYLOAD_BYTES + 3) / 3; ++i)
        over_decoded += "YWJj";
    EXPECT_EQ(command_stdin::decode_stdin(over_decoded, std::string("base64")), std::unexpected(exceeds));
    // A text over 2 MiB is refused before decoding, even when it would not decode.
    EXPECT_EQ(command_stdin::decode_stdin(std::string(command_stdin::MAX_TEXT_BYTES + 1, '!'), std::string("base64")),
        std::unexpected(exceeds));
}

// Runs a line under /bin/sh in its own session and reads everything it writes to stdout.
struct Ran {
    std::string out;
    // The exit status, or -1 when the child ended by a signal.
    int code;
};

// Throws when the spawn fails. Otherwise it closes the stdin pipe so the child sees end of file,
// then reads stdout until end of file or an error other than EAGAIN, since the pipe is
// non-blocking.
Ran run_child(platform::Command command)
{
    auto child = stream_lifecycle::spawn_owned(command);
    if (!child)
        throw std::runtime_error(child.error());
    child->stdin_pipe.reset();
    std::string out;
    char buffer[4096];
    for (;;) {
        pollfd fd { child->stdout_pipe.get(), POLLIN, 0 };
        ::poll(&fd, 1, 5000);
        ssize_t n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer);
        if (n > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EAGAIN)
            break;
    }
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    return { out, WIFEXITED(status) ? WEXITSTATUS(status) : -1 };
}

// Builds a Command by hand rather than with build_command, with /bin/sh -c and the environment
// passed through via Keep.
platform::Command sh(std::string line, std::optional<std::string> cwd = std::nullopt)
{
    platform::Command command;
    command.program = "/bin/sh";
    command.argv = { "/bin/sh", "-c", std::move(line) };
    command.cwd = std::move(cwd);
    command.environment = child_environment::build(Keep {}, nullptr);
    return command;
}

TEST(SpawnOwned, StartsTheChildInItsOwnSessionAndFolder)
{
    TempDir dir;
    // Fields 1, 5 and 6 of /proc/<pid>/stat: pid, process group, session.
    auto ran = run_child(sh("read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; echo $pid $pgrp $sid; pwd",
        dir.path().string()));
    std::istringstream fields(ran.out);
    long pid, pgrp, sid;
    std::string cwd;
    fields >> pid >> pgrp >> sid >> cwd;
    EXPECT_EQ(pid, pgrp);
    EXPECT_EQ(pid, sid);
    // Both sides are canonicalised because the temp path may run through a symlink.
    EXPECT_EQ(std::filesystem::canonical(cwd), std::filesystem::canonical(dir.path()));
}

TEST(SpawnOwned, GivesTheChildOnlyItsStandardDescriptorsAndDefaultSignals)
{
    // The spawned program is read directly through /proc: a shell in between would fork for its
    // own commands and block signals around the fork, so what it reports is not the spawn's work.
    auto previous = ::signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &block, &old_mask);
    platform::Command command;
    command.program = "/bin/sleep";
    command.argv = { "sleep", "30" };
    // posix_spawn returns once the child has executed the program, so /proc shows sleep itself.
    auto child = stream_lifecycle::spawn_owned(command);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGPIPE, previous);
    ASSERT_TRUE(child) << child.error();
    const std::string proc = "/proc/" + std::to_string(child->pid);

    // Not even descriptors this process inherited without close-on-exec reach the child.
    std::set<int> expected { 0, 1, 2 };
    std::set<int> seen;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd"))
        seen.insert(std::stoi(entry.path().filename().string()));
    // Read before the kill and reap, since the /proc entry disappears once the child is reaped.
    std::ifstream status_file(proc + "/status");
    std::string status((std::istreambuf_iterator<char>(status_file)), std::istreambuf_iterator<char>());
    ::kill(child->pid, SIGKILL);
    ::waitpid(child->pid, nullptr, 0);

    EXPECT_EQ(seen, expected) << "a descriptor of the desktop leaked into the child";
    auto mask_of = [&](std::string_view name) {
        auto at = status.find(name);
        // SigIgn and SigBlk hold hex bit masks in which signal n is bit n - 1.
        return std::stoull(status.substr(at + name.size()), nullptr, 16);
    };
    EXPECT_EQ(mask_of("SigIgn:") & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored in the child";
    EXPECT_EQ(mask_of("SigBlk:"), 0u) << status;
}

TEST(SpawnOwned, AppliesTheEnvironmentExactly)
{
    // ${LD_LIBRARY_PATH-unset} prints unset only when the variable is absent rather than empty, so
    // the output proves that Remove drops it entirely.
    auto command = sh("printf '%s|%s' \"${LD_LIBRARY_PATH-unset}\" \"$VANTORIX_TEST_VALUE\"");
    char one[] = "LD_LIBRARY_PATH=/tmp/.mount_x/lib";
    char* base[] = { one, nullptr };
    child_environment::EnvMap caller { { "VANTORIX_TEST_VALUE", "a b\"c" } };
    command.environment = child_environment::build(Remove {}, &caller, base);
    EXPECT_EQ(run_child(command).out, "unset|a b\"c");
}

TEST(SpawnOwned, FindsABareShellNameOnTheSearchPath)
{
    auto command = sh("echo found");
    // A name without a slash must be found through the search path.
    command.program = "sh";
    EXPECT_EQ(run_child(command).out, "found\n");
}

TEST(SpawnOwned, ReportsFailuresWithTheSystemText)
{
    auto missing_dir = stream_lifecycle::spawn_owned(sh("true", "/nonexistent/folder"));
    ASSERT_FALSE(missing_dir);
    // Errors carry the prefix plus the system's message for the errno: ENOENT for a missing
    // working folder, EACCES for a file without an execute bit.
    EXPECT_EQ(missing_dir.error(), "Failed to spawn: " + std::error_code(ENOENT, std::system_category()).message());

    TempDir dir;
    auto not_executable = sh("true");
    not_executable.program = dir.file("no-execute-bit", 0644);
    auto refused = stream_lifecycle::spawn_owned(not_executable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Failed to spawn: " + std::error_code(EACCES, std::system_category()).message());

    // A NUL byte would run a shorter command than the one approved.
    auto nul = platform::build_command(std::string("echo safe\0; rm -rf /", 21), std::nullopt, std::nullopt,
        platform::StdinMode::Inherit);
    auto cut = stream_lifecycle::spawn_owned(nul);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "Failed to spawn: the command text contains a NUL byte");

    // A name containing '=' is refused at spawn time rather than by build_command.
    auto bad_name = platform::build_command("true", std::nullopt, child_environment::EnvMap { { "A=B", "c" } },
        platform::StdinMode::Inherit);
    EXPECT_EQ(stream_lifecycle::spawn_owned(bad_name).error(), "Failed to spawn: invalid environment variable name");
}

TEST(SpawnOwned, OpensAStdinPipeOnlyWhenAsked)
{
    auto inherit = stream_lifecycle::spawn_owned(sh("exit 0"));
    ASSERT_TRUE(inherit);
    EXPECT_FALSE(inherit->stdin_pipe);
    auto piped_command = sh("exit 0");
    piped_command.stdin_mode = platform::StdinMode::Pipe;
    auto piped = stream_lifecycle::spawn_owned(piped_command);
    ASSERT_TRUE(piped);
    EXPECT_TRUE(piped->stdin_pipe);
    // The stdout pipe is non-blocking, which run_child's EAGAIN handling relies on.
    EXPECT_NE(::fcntl(piped->stdout_pipe.get(), F_GETFL) & O_NONBLOCK, 0);
    // Both children are reaped so no zombies outlive the test.
    for (auto* child : { &*inherit, &*piped })
        ::waitpid(child->pid, nullptr, 0);
}

class ChildWaits : public ::testing::Test {
protected:
    runtime::Runtime runtime { 2 };
};

TEST_F(ChildWaits, ReapsWithinTheDeadlineOrTimesOut)
{
    auto child = stream_lifecycle::spawn_owned(sh("sleep 0.3; exit 7"));
    ASSERT_TRUE(child);
    // try_reap returns false while the child is still running.
    EXPECT_EQ(child->try_reap(), false);

    auto begin = std::chrono::steady_clock::now();
    auto early = run_async(runtime, stream_lifecycle::wait_exit_until(*child, std::chrono::steady_clock::now() + 50ms));
    EXPECT_EQ(early, false);
    // A 50 ms deadline must give up promptly instead of waiting for the 0.3 s child.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 250ms);

    auto reaped = run_async(runtime, stream_lifecycle::wait_exit_until(*child, std::chrono::steady_clock::now() + 5s));
    EXPECT_EQ(reaped, true);
    ASSERT_TRUE(child->exit_status);
    EXPECT_EQ(child->exit_status->code, 7);
    EXPECT_EQ(stream_lifecycle::exit_code(*child->exit_status), 7);
    EXPECT_EQ(child->try_reap(), true) << "asking again after the reap is harmless";

    auto killed = stream_lifecycle::spawn_owned(sh("kill -TERM $$"));
    ASSERT_TRUE(killed);
    EXPECT_EQ(run_async(runtime, stream_lifecycle::wait_exit_until(*killed, std::chrono::steady_clock::now() + 5s)), true);
    EXPECT_EQ(killed->exit_status->signal, SIGTERM);
    // A child ended by a signal records the signal, and exit_code maps it to -1.
    EXPECT_EQ(stream_lifecycle::exit_code(*killed->exit_status), -1);
}

TEST_F(ChildWaits, ManyShortChildrenAreNeverMissed)
{
    // Exits that land between the check and the arming of the wait must still be seen at once.
    for (int i = 0; i < 50; ++i) {
        auto child = stream_lifecycle::spawn_owned(sh("exit 0"));
        ASSERT_TRUE(child);
        auto begin = std::chrono::steady_clock::now();
        ASSERT_EQ(run_async(runtime, stream_lifecycle::wait_exit_until(*child, std::chrono::steady_clock::now() + 10s)), true);
        // The 2 s bound, far below the 10 s deadline, separates a prompt wake-up from one that
        // only happens when the deadline runs out.
        ASSERT_LT(std::chrono::steady_clock::now() - begin, 2s);
    }
}

TEST_F(ChildWaits, WritesStdinAndReportsItsFailures)
{
    using command_stdin::write;
    // No payload: done at once.
    EXPECT_TRUE(run_async(runtime, write(runtime::UniqueFd(), std::nullopt)));
    // A payload without a pipe.
    auto unavailable = run_async(runtime, write(runtime::UniqueFd(), std::string("x")));
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().message(), "Command stdin unavailable");

    // A reader that takes everything: the pipe is closed at the end, so wc sees end of file.
    auto counting = sh("wc -c");
    counting.stdin_mode = platform::StdinMode::Pipe;
    auto child = stream_lifecycle::spawn_owned(counting);
    ASSERT_TRUE(child);
    // 700000 bytes is larger than a default Linux pipe buffer, so the writer has to keep writing
    // while wc drains the pipe; it takes ownership of the pipe and closes it at the end.
    EXPECT_TRUE(run_async(runtime, write(std::move(child->stdin_pipe), std::string(700000, 'z'))));
    char buffer[64] = {};
    pollfd fd { child->stdout_pipe.get(), POLLIN, 0 };
    ::poll(&fd, 1, 5000);
    ::read(child->stdout_pipe.get(), buffer, sizeof buffer - 1);
    EXPECT_EQ(std::stol(buffer), 700000);
    ::waitpid(child->pid, nullptr, 0);

    // A child that exits without reading: a broken pipe, and the desktop survives it.
    auto deaf = sh("exit 0");
    deaf.stdin_mode = platform::StdinMode::Pipe;
    auto gone = stream_lifecycle::spawn_owned(deaf);
    ASSERT_TRUE(gone);
    // Writing to a pipe whose reader has exited must come back as EPIPE rather than ending this
    // test process.
    auto broken = run_async(runtime, write(std::move(gone->stdin_pipe), std::string(command_stdin::MAX_PAYLOAD_BYTES, 'z')));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), std::error_code(EPIPE, std::system_category()));
    ::waitpid(gone->pid, nullptr, 0);
}

} // namespace
