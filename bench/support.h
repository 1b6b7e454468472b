#pragma once

// Shared pieces of the benchmarks: a private home for launched programs, a loopback page server
// that timestamps requests, launching and ending a program, and a few statistics.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace httplib {
class Server;
}

namespace vantorix::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double to_ms(Clock::duration duration);

// A temporary folder with HOME-style contents, removed at the end.
class TempHome {
public:
    explicit TempHome(const std::string& name);
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // HOME and the XDG directories pointing into this folder.
    std::map<std::string, std::string> environment() const;
    // Puts the same variables into this process's own environment (before GTK starts).
    void apply_to_self() const;

private:
    std::filesystem::path m_path;
};

// A page server on loopback. Pages are reached as http://localhost:<port>/..., so a page holds
// the desktop capability. Every request is timestamped on arrival.
class PageServer {
public:
    PageServer();
    ~PageServer();

    int port() const { return m_port; }
    std::string url(const std::string& path_and_query) const;
    // Serves html at path, never cached, so every launch fetches the page again.
    void page(const std::string& path, std::string html, std::map<std::string, std::string> headers = {});
    // Waits for a GET whose target (path and query) is exactly target; the arrival time.
    std::optional<Clock::time_point> wait_request(const std::string& target, std::chrono::milliseconds timeout);
    // Waits for a POST to path; its body.
    std::optional<std::string> wait_post(const std::string& path, std::chrono::milliseconds timeout);
    httplib::Server& server() { return *m_server; }

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Clock::time_point> m_requests;
    std::map<std::string, std::string> m_posts;
};

// The environment of a launched program: the home's variables, no accessibility bridge, a
// quick login shell and plain log lines.
std::map<std::string, std::string> program_environment(const TempHome& home);

// One launched program. Standard output and error go to log files in the home folder.
class Launch {
public:
    // started() is the clock reading taken just before posix_spawn.
    Launch(const std::string& executable, std::vector<std::string> args, const std::map<std::string, std::string>& env,
        const std::filesystem::path& log_stem);
    ~Launch();
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    pid_t pid() const { return m_pid; }
    Clock::time_point started() const { return m_started; }
    bool running();
    // SIGTERM, then waits for the program and for every process it left behind (the benchmark is
    // their subreaper), so the next launch starts on a quiet machine. SIGKILL after a grace period.
    void stop();
    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    pid_t m_pid = -1;
    Clock::time_point m_started;
    std::filesystem::path m_stdout;
    std::filesystem::path m_stderr;
    bool m_reaped = false;
};

// Makes orphaned descendants of launched programs (the web engine's helper processes) children
// of this process, so that Launch::stop can wait for them too.
void become_subreaper();

// A KiB figure (RssAnon, VmHWM, ...) from /proc/<pid>/status; pid may be "self".
std::optional<long> status_kib(const std::string& pid, const std::string& field);

double median(std::vector<double> values);
double percentile(std::vector<double> values, double fraction);

// The folder of this benchmark executable (the other build products sit beside it).
std::filesystem::path executable_dir();

} // namespace vantorix::bench
