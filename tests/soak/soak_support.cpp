/*
 * Implements the outside checks declared in soak.h by reading /proc: command lines for marker
 * searches, status for resident memory, fd links for descriptor kinds, and the process table for
 * descendants. wait_none_with repeats processes_with until nothing matches or the deadline passes,
 * and full_size chooses between the reduced and full counts from the VANTORIX_SOAK environment
 * variable.
 */
#include "soak.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace vantorix::soak {

namespace fs = std::filesystem;

bool full_size()
{
    const char* value = std::getenv("VANTORIX_SOAK");
    // Only the exact text "full" selects full sizes; an unset variable or any other value gives
    // the reduced sizes.
    return value && std::string(value) == "full";
}

std::vector<pid_t> processes_with(const std::string& marker)
{
    std::vector<pid_t> found;
    for (const auto& facts : process_table()) {
        if (facts.pid == ::getpid())
            continue;
        std::string command_line = read_text("/proc/" + std::to_string(facts.pid) + "/cmdline");
        // Arguments in cmdline are separated by NUL bytes; turning them into spaces lets a marker
        // of several words, such as "sleep 9001", match across argument boundaries.
        for (auto& c : command_line)
            if (c == '\0')
                c = ' ';
        if (command_line.find(marker) != std::string::npos)
            found.push_back(facts.pid);
    }
    return found;
}

std::vector<pid_t> wait_none_with(const std::string& marker, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = processes_with(marker);
        // The table is scanned before the deadline is checked, so even a zero timeout gives one
        // scan, and the pids found on the last scan are returned.
        if (left.empty() || std::chrono::steady_clock::now() >= deadline)
            return left;
        // Polling the process table: there is no event for "no process of this kind remains".
        std::this_thread::sleep_for(100ms);
    }
}

long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

int session_descriptors(pid_t pid)
{
    int count = 0;
    std::error_code error;
    // The error_code overloads turn a process vanishing mid-scan into the end of the loop, with
    // the count so far, instead of an exception.
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error); !error && it != fs::directory_iterator(); it.increment(error)) {
        std::string target = fs::read_symlink(it->path(), error).string();
        // Counts pty masters and slaves, pipes and pidfds; sockets, regular files and other
        // descriptors are not counted.
        if (target == "/dev/ptmx" || target.starts_with("/dev/pts/") || target.starts_with("pipe:") || target == "anon_inode:[pidfd]")
            ++count;
    }
    return count;
}

std::vector<pid_t> descendants(pid_t pid, bool without_web_processes)
{
    auto table = process_table();
    // Maps each parent pid to its children; the pointers refer into table, which lives until the
    // function returns.
    std::multimap<pid_t, const ProcessFacts*> children;
    for (const auto& facts : table)
        children.emplace(facts.parent, &facts);
    std::vector<pid_t> found;
    std::vector<pid_t> pending { pid };
    while (!pending.empty()) {
        pid_t next = pending.back();
        pending.pop_back();
        auto [begin, end] = children.equal_range(next);
        for (auto it = begin; it != end; ++it) {
            // A skipped WebKit process is never pushed, so its whole subtree is left out as well.
            if (without_web_processes && it->second->name.starts_with("WebKit"))
                continue;
            found.push_back(it->second->pid);
            pending.push_back(it->second->pid);
        }
    }
    return found;
}

fs::path data_dir(const fs::path& home) { return home / ".local/share/com.vantorix.desktop"; }

} // namespace vantorix::soak
