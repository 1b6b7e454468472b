#include "stream/child.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vantorix::stream_lifecycle {

namespace {

// Debian 12's glibc has neither the wrapper nor the id type name.
constexpr idtype_t ID_PIDFD = static_cast<idtype_t>(3);

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string system_text(int error) { return std::system_category().message(error); }

std::unexpected<std::string> spawn_error(std::string_view text) { return std::unexpected("Failed to spawn: " + std::string(text)); }

struct Pipe {
    runtime::UniqueFd read;
    runtime::UniqueFd write;
};

std::expected<Pipe, int> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    return Pipe { runtime::UniqueFd(fds[0]), runtime::UniqueFd(fds[1]) };
}

bool set_non_blocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

class FileActions {
public:
    FileActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~FileActions()
    {
        if (m_ok)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return m_ok; }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
    bool m_ok = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { m_ok = posix_spawnattr_init(&m_attributes) == 0; }
    ~SpawnAttributes()
    {
        if (m_ok)
            posix_spawnattr_destroy(&m_attributes);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return m_ok; }
    posix_spawnattr_t* get() { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
    bool m_ok = false;
};

std::vector<char*> c_strings(const std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const auto& text : strings)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

std::expected<bool, std::error_code> OwnedChild::try_reap()
{
    if (exit_status)
        return true;
    if (!pidfd)
        return std::unexpected(std::error_code(EBADF, std::system_category()));
    siginfo_t info {};
    int result;
    do
        result = ::waitid(ID_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
    while (result < 0 && errno == EINTR);
    if (result < 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    if (info.si_pid == 0)
        return false;
    ExitStatus status;
    if (info.si_code == CLD_EXITED)
        status.code = info.si_status;
    else
        status.signal = info.si_status;
    exit_status = status;
    return true;
}

int exit_code(const ExitStatus& status) { return status.code ? *status.code : -1; }

std::expected<OwnedChild, std::string> spawn_owned(const platform::Command& command)
{
    if (command.defect)
        return spawn_error(*command.defect);

    auto out = make_pipe();
    if (!out)
        return spawn_error(system_text(out.error()));
    auto err = make_pipe();
    if (!err)
        return spawn_error(system_text(err.error()));
    std::optional<Pipe> in;
    if (command.stdin_mode == platform::StdinMode::Pipe) {
        auto made = make_pipe();
        if (!made)
            return spawn_error(system_text(made.error()));
        in = std::move(*made);
    }

    FileActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok())
        return spawn_error(system_text(ENOMEM));
    // dup2 onto 0, 1 and 2 clears close-on-exec there; everything above 2 is closed in the child,
    // including descriptors the desktop inherited from whatever started it or that a library
    // opened without close-on-exec, so the child holds only its own ends.
    int rc = 0;
    if (in)
        rc = posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), STDIN_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    if (rc == 0 && command.cwd)
        rc = posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str());
    if (rc != 0)
        return spawn_error(system_text(rc));

    // Our own session and group, so the whole command can be signalled through its id. The
    // desktop's blocked signals and ignored dispositions (SIGPIPE, for one) must not reach the
    // user's command.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t all;
    sigfillset(&all);
    rc = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(attributes.get(), &empty);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(attributes.get(), &all);
    if (rc != 0)
        return spawn_error(system_text(rc));

    auto argv = c_strings(command.argv);
    auto envp = c_strings(command.environment);
    pid_t pid = -1;
    // A bare program name (the "sh" fallback) is looked up on the search path.
    if (command.program.find('/') == std::string::npos)
        rc = posix_spawnp(&pid, command.program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    else
        rc = posix_spawn(&pid, command.program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0)
        return spawn_error(system_text(rc));

    OwnedChild child;
    child.pid = pid;
    int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        // Without a descriptor the child cannot be owned; it has only just started and nothing
        // knows of it yet, so end it here rather than leave it running unowned.
        int error = errno;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
        return spawn_error(system_text(error));
    }
    child.pidfd = runtime::UniqueFd(pidfd);
    // Our ends only; the child's ends close here.
    child.stdout_pipe = std::move(out->read);
    child.stderr_pipe = std::move(err->read);
    if (in)
        child.stdin_pipe = std::move(in->write);
    for (const auto* end : { &child.stdout_pipe, &child.stderr_pipe, &child.stdin_pipe })
        if (*end)
            set_non_blocking(end->get());
    return child;
}

asio::awaitable<std::expected<bool, std::error_code>> wait_exit_until(OwnedChild& child,
    std::chrono::steady_clock::time_point deadline)
{
    using namespace asio::experimental::awaitable_operators;
    constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
    for (;;) {
        auto reaped = child.try_reap();
        if (!reaped)
            co_return std::unexpected(reaped.error());
        if (*reaped)
            co_return true;
        if (std::chrono::steady_clock::now() >= deadline)
            co_return false;

        // Watch a duplicate so the runtime's registration never closes the child's own pidfd.
        // Arming the wait re-reads the descriptor's state under asio's lock, so an exit between
        // the check above and the wait cannot be missed.
        auto executor = co_await asio::this_coro::executor;
        int duplicate = ::fcntl(child.pidfd.get(), F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0)
            co_return std::unexpected(std::error_code(errno, std::system_category()));
        asio::posix::stream_descriptor watch(executor);
        asio::error_code error;
        watch.assign(duplicate, error);
        if (error) {
            ::close(duplicate);
            co_return std::unexpected(error);
        }
        asio::steady_timer timer(executor, deadline);
        auto woke = co_await (watch.async_wait(asio::posix::descriptor_base::wait_read, as_tuple) || timer.async_wait(as_tuple));
        auto first_error = std::visit([](const auto& result) { return std::get<0>(result); }, woke);
        if (first_error == asio::error::operation_aborted)
            throw asio::system_error(first_error); // cancelled by the caller
    }
}

} // namespace vantorix::stream_lifecycle
