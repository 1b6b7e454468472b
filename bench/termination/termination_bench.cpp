// Cancelling a streamed command's process group: time from the stop request to a confirmed stop,
// for a group whose background child ignores SIGTERM (the stop needs the SIGKILL stage) and, as a
// reference, for a group that ends on SIGTERM. Each case runs first without and then with the
// child subreaper, to show the effect of orphans that the session's init reaps late.
//
//   termination_bench [runs]      (default 15 runs per case)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "runtime/runtime.h"
#include "stream/termination.h"

extern char** environ;

namespace {

using namespace vantorix::stream_lifecycle;
using namespace vantorix::stream_lifecycle::termination;
using Clock = std::chrono::steady_clock;

OwnedChild spawn_session(const std::string& script)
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
    if (posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    OwnedChild child;
    child.pid = pid;
    child.pidfd = vantorix::runtime::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return child;
}

struct Figures {
    std::vector<double> confirmed_ms;
    int unconfirmed = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Figures run_case(vantorix::runtime::Runtime& runtime, const std::string& script, int runs)
{
    Figures figures;
    for (int run = 0; run < runs; ++run) {
        auto child = spawn_session(script);
        // Let the shell start its background child and set its traps.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

        std::atomic<std::uint8_t> phase { 1 };
        vantorix::update_safety::UpdateGate gate;
        Settings settings;
        settings.gate = &gate;
        auto start = Clock::now();
        auto result = asio::co_spawn(runtime.executor(), terminate_owned(child, phase, settings), asio::use_future).get();
        auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (result.clean())
            figures.confirmed_ms.push_back(elapsed);
        else
            ++figures.unconfirmed;
        // Leave nothing behind for the next run, whatever the outcome.
        ::kill(-child.pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (::waitpid(-child.pid, nullptr, WNOHANG) > 0) { }
    }
    return figures;
}

void report(const char* name, const char* mode, const Figures& figures, int runs)
{
    if (figures.confirmed_ms.empty()) {
        fmt::print("{:<34} {:<14} confirmed 0/{}\n", name, mode, runs);
        return;
    }
    auto [min, max] = std::minmax_element(figures.confirmed_ms.begin(), figures.confirmed_ms.end());
    fmt::print("{:<34} {:<14} confirmed {:>2}/{:<2}  median {:7.1f} ms  min {:7.1f} ms  max {:7.1f} ms\n", name, mode,
        figures.confirmed_ms.size(), runs, median(figures.confirmed_ms), *min, *max);
}

} // namespace

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    vantorix::runtime::Runtime runtime(2);

    struct Case {
        const char* name;
        std::string script;
    };
    const Case cases[] = {
        { "background child ignores SIGTERM", "( trap '' TERM; exec sleep 60 ) & wait" },
        { "group ends on SIGTERM", "sleep 60 & wait" },
    };

    fmt::print("Time from a stop request to a confirmed stop (terminate_owned), {} runs per case\n", runs);
    for (bool subreaper : { false, true }) {
        ::prctl(PR_SET_CHILD_SUBREAPER, subreaper ? 1 : 0, 0, 0, 0);
        for (const auto& c : cases)
            report(c.name, subreaper ? "subreaper" : "no subreaper", run_case(runtime, c.script, runs), runs);
    }
    return 0;
}
