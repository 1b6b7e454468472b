#pragma once

// Real children for the termination tests: /bin/sh scripts in their own session and process
// group, filled into an OwnedChild the way the launcher does (pid = pgid = sid, plus a pidfd).

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "runtime/runtime.h"
#include "stream/child.h"

extern char** environ;

namespace vantorix::testing {

// Spawns `/bin/sh -c script` as the leader of a new session; standard streams go to /dev/null so
// that a leaked process can never hold the test runner's output open.
inline stream_lifecycle::OwnedChild spawn_session(const std::string& script)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : { 0, 1, 2 })
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    const char* argv[] = { "/bin/sh", "-c", script.c_str(), nullptr };
    pid_t pid = -1;
    int error = posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        throw std::runtime_error("posix_spawn failed");

    stream_lifecycle::OwnedChild child;
    child.pid = pid;
    child.pidfd = runtime::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!child.pidfd)
        throw std::runtime_error("pidfd_open failed");
    return child;
}

// The state letter of /proc/<pid>/stat, or nothing when there is no such process.
inline std::optional<char> process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return std::nullopt;
    return text[close + 2];
}

inline bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Polls a condition every 5 ms for up to limit.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads a pid that a script wrote to a file, once the file is complete.
inline pid_t read_pid_file(const std::filesystem::path& path)
{
    pid_t pid = -1;
    eventually([&] {
        std::ifstream file(path);
        std::string line;
        if (!std::getline(file, line) || line.empty())
            return false;
        pid = std::stoi(line);
        return true;
    });
    return pid;
}

// Runs an awaitable on the runtime and waits for its result.
template <class T>
T run_on(runtime::Runtime& runtime, asio::awaitable<T> awaitable)
{
    return asio::co_spawn(runtime.executor(), std::move(awaitable), asio::use_future).get();
}

// Kills and reaps a helper process that a test left running on purpose.
inline void kill_and_reap(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace vantorix::testing
