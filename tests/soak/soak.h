#pragma once

// Soak and fault cases: the real program under load and faults, checked from outside it (the
// process table, files on disk, the page's own counts). Sizes are reduced unless VANTORIX_SOAK is
// "full" (scripts/soak), so that every test run still walks each case.

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

#include "harness.h"

namespace vantorix::soak {

using namespace vantorix::e2e;

bool full_size();
// The count for this run: reduced in ordinary test runs, full under scripts/soak.
template <typename T>
T sized(T reduced, T full)
{
    return full_size() ? full : reduced;
}

// A figure for the closing report; scripts/soak collects the lines that start with "[soak]".
template <typename... Args>
void figure(const char* format, Args... args)
{
    std::printf("[soak] ");
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

// Processes whose command line holds marker (this test's commands carry one), other than us.
std::vector<pid_t> processes_with(const std::string& marker);
// Waits up to timeout for no process with marker to remain; those left at the end.
std::vector<pid_t> wait_none_with(const std::string& marker, std::chrono::milliseconds timeout);
// Resident memory of a process in KiB (0 when gone).
long rss_kib(pid_t pid);
// Open descriptors of a process of the kinds a session or a command holds: terminals, pipes, pidfds.
int session_descriptors(pid_t pid);
// Descendants of a process (children of children included), optionally without WebKit's.
std::vector<pid_t> descendants(pid_t pid, bool without_web_processes = true);

// The desktop's application data directory under a private home.
std::filesystem::path data_dir(const std::filesystem::path& home);

} // namespace vantorix::soak
