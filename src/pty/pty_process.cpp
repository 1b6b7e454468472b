#include "pty/pty_process.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace vantorix::pty {

namespace {

using Clock = std::chrono::steady_clock;

std::error_code last_error() { return { errno, std::system_category() }; }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Through syscall(): glibc 2.36 declares pidfd_send_signal without C linkage for C++.
void pidfd_signal(int pidfd, int signal) { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const auto& text : strings)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

struct Member {
    pid_t pid = -1;
    runtime::UniqueFd pidfd;
};

// The live members of the session with a pidfd each. A pid is kept only when it still belongs to
// the session after its pidfd was opened, so a reused pid is never signalled.
std::vector<Member> open_members(pid_t session)
{
    std::vector<Member> members;
    for (pid_t pid : session_members(session)) {
        runtime::UniqueFd pidfd(pidfd_open(pid));
        if (!pidfd || session_of(pid) != session)
            continue;
        members.push_back(Member { pid, std::move(pidfd) });
    }
    return members;
}

// Waits until every member has exited or the deadline passes. A pidfd becomes readable when its
// process exits, after the process's own children have been handed to their new parent.
asio::awaitable<void> wait_exited(std::vector<Member>& members, Clock::time_point deadline)
{
    using namespace asio::experimental::awaitable_operators;
    constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    for (auto& member : members) {
        if (Clock::now() >= deadline)
            co_return;
        int duplicate = ::fcntl(member.pidfd.get(), F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0)
            continue;
        asio::posix::stream_descriptor watch(executor);
        asio::error_code error;
        watch.assign(duplicate, error);
        if (error) {
            ::close(duplicate);
            continue;
        }
        co_await (watch.async_wait(asio::posix::descriptor_base::wait_read, as_tuple) || timer.async_wait(as_tuple));
    }
}

void reap(std::vector<Member>& members, stream_lifecycle::OwnedChild& leader)
{
    for (auto& member : members) {
        if (member.pid == leader.pid) {
            (void)leader.try_reap();
            continue;
        }
        // Members that are not (or no longer) our children answer ECHILD; the orphan sweep may
        // have been first.
        siginfo_t info {};
        while (::waitid(P_PID, static_cast<id_t>(member.pid), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) { }
    }
}

} // namespace

std::expected<Terminal, std::error_code> open_terminal(std::uint16_t rows, std::uint16_t cols)
{
    runtime::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master)
        return std::unexpected(last_error());
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        return std::unexpected(last_error());
    char name[128];
    if (int error = ::ptsname_r(master.get(), name, sizeof name); error != 0)
        return std::unexpected(std::error_code(error, std::system_category()));
    if (auto resized = resize_terminal(master.get(), rows, cols); !resized)
        return std::unexpected(resized.error());
    return Terminal { std::move(master), std::string(name) };
}

std::expected<void, std::error_code> resize_terminal(int master, std::uint16_t rows, std::uint16_t cols)
{
    struct winsize size { };
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(master, TIOCSWINSZ, &size) != 0)
        return std::unexpected(last_error());
    return {};
}

platform::Command build_terminal_command(std::string command_text, std::optional<std::string> cwd,
    std::optional<child_environment::EnvMap> env)
{
    if (!env)
        env.emplace();
    // Terminal programs need a terminal type; the caller's own TERM wins.
    env->try_emplace("TERM", "xterm-256color");
    if (!cwd) {
        // Like a terminal window, a session starts at home unless told otherwise.
        const char* home = std::getenv("HOME");
        struct stat info { };
        if (home && *home && ::stat(home, &info) == 0 && S_ISDIR(info.st_mode))
            cwd = home;
    }
    bool interactive = command_text.empty();
    // The streamed command's builder gives the shell, the environment and the checks against
    // texts that cannot be executed faithfully; only the arguments differ.
    auto command = platform::build_command(command_text, std::move(cwd), env, platform::StdinMode::Inherit);
    if (interactive)
        command.argv = { command.program };
    else
        command.argv = { command.program, command.program.find("cmd") != std::string::npos ? "/C" : "-c", std::move(command_text) };
    return command;
}

std::expected<stream_lifecycle::OwnedChild, std::string> spawn_on_terminal(const platform::Command& command,
    const std::string& slave_path)
{
    if (command.defect)
        return std::unexpected(*command.defect);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return std::unexpected(std::system_category().message(ENOMEM));
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(std::system_category().message(ENOMEM));
    }
    struct Cleanup {
        posix_spawn_file_actions_t* actions;
        posix_spawnattr_t* attributes;
        ~Cleanup()
        {
            posix_spawn_file_actions_destroy(actions);
            posix_spawnattr_destroy(attributes);
        }
    } cleanup { &actions, &attributes };

    // The login_tty steps inside the spawn: the new session comes first (the attribute is applied
    // before the file actions), so opening the terminal side without O_NOCTTY makes it the
    // session's controlling terminal; then it becomes standard input, output and error, and every
    // other descriptor is closed.
    int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, slave_path.c_str(), O_RDWR, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (rc == 0 && command.cwd)
        rc = posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
    if (rc != 0)
        return std::unexpected(std::system_category().message(rc));

    // The desktop's blocked signals and ignored dispositions (SIGPIPE, for one) must not reach the
    // user's shell.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attributes, &empty);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attributes, &all);
    if (rc != 0)
        return std::unexpected(std::system_category().message(rc));

    auto argv = c_strings(command.argv);
    auto envp = c_strings(command.environment);
    pid_t pid = -1;
    // A bare program name (the "sh" fallback) is looked up on the search path.
    if (command.program.find('/') == std::string::npos)
        rc = posix_spawnp(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    else
        rc = posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    if (rc != 0)
        return std::unexpected(std::system_category().message(rc));

    stream_lifecycle::OwnedChild child;
    child.pid = pid;
    int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        // Without a descriptor the child cannot be owned; nothing knows of it yet, so end it here.
        int error = errno;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return std::unexpected(std::system_category().message(error));
    }
    child.pidfd = runtime::UniqueFd(pidfd);
    return child;
}

asio::awaitable<void> end_session(stream_lifecycle::OwnedChild& leader, std::chrono::milliseconds grace)
{
    const pid_t session = leader.pid;
    if (session <= 1)
        co_return;
    // A process may fork while the first signals land; later rounds catch what it started.
    constexpr int ROUNDS = 4;
    for (int round = 0; round < ROUNDS; ++round) {
        auto members = open_members(session);
        if (members.empty())
            co_return;
        for (auto& member : members) {
            if (round == 0) {
                pidfd_signal(member.pidfd.get(), SIGHUP);
                pidfd_signal(member.pidfd.get(), SIGCONT);
            } else {
                pidfd_signal(member.pidfd.get(), SIGKILL);
            }
        }
        co_await wait_exited(members, Clock::now() + (round == 0 ? grace : std::chrono::milliseconds(1000)));
        reap(members, leader);
    }
}

} // namespace vantorix::pty
