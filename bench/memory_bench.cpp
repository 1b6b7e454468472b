// Memory at idle: anonymous resident memory (RssAnon) of the UI process, IDLE after the first
// page's load, for the real desktop executable and for the bare WebKitGTK window on the same page.
// The web engine's own processes are not counted: both programs have the same ones.

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support.h"

using namespace vantorix::bench;

namespace {

// Launches each program on a local page whose load handler fetches /loaded with the launch's
// query, waits for that request, lets the program sit for IDLE, then reads the UI process's
// RssAnon and stops it. Desktop and bare launches alternate RUNS times; any launch that never
// reports loading, or has ended before the reading, ends the benchmark with status 1. The medians
// are printed with a MET or MISSED verdict that depends only on the desktop median, followed by
// each run's pair.
constexpr int RUNS = 3;
constexpr auto IDLE = 3s;
constexpr double GOAL_MIB = 40.0;

constexpr const char* PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Memory benchmark</title>
<style>body { font: 15px sans-serif; margin: 40px; }</style>
</head><body>
<h1>Memory benchmark</h1>
<p>This page reports its load event to the benchmark and then stays idle.</p>
<script>
addEventListener("load", function () { fetch("/loaded" + location.search, { cache: "no-store" }); });
</script>
</body></html>)";

} // namespace

int main()
{
    become_subreaper();
    PageServer server;
    server.page("/", PAGE);
    TempHome home("memory");
    auto env = program_environment(home);

    int runs = 0;
    auto measure = [&](bool desktop) -> std::optional<double> {
        // Each launch gets its own query, e.g. ?run=3, so the request waited for below matches
        // only this launch's page.
        std::string token = fmt::format("?run={}", ++runs);
        auto stem = home.path() / fmt::format("launch-{}", runs);
        auto run_env = env;
        std::optional<Launch> launch;
        if (desktop) {
            // The desktop takes its page from the environment and the bare window from its
            // arguments; both start from the same base environment.
            run_env["VANTORIX_DEV_URL"] = server.url("/" + token);
            launch.emplace(VANTORIX_EXECUTABLE, std::vector<std::string> {}, run_env, stem);
        } else {
            launch.emplace(BARE_WINDOW_EXECUTABLE, std::vector<std::string> { "--stay", server.url("/" + token) }, run_env, stem);
        }
        std::optional<long> kib;
        // Up to 60 s for the page's load, then the fixed IDLE before the reading; if the process
        // has ended by then, kib stays empty and the run fails.
        if (server.wait_request("/loaded" + token, 60s)) {
            std::this_thread::sleep_for(IDLE);
            if (launch->running())
                kib = status_kib(std::to_string(launch->pid()), "RssAnon");
        }
        launch->stop();
        if (!kib) {
            std::fprintf(stderr, "memory: %s did not reach idle; its standard error:\n%s\n", desktop ? "vantorix-desktop" : "bare_window",
                launch->stderr_text().c_str());
            return std::nullopt;
        }
        // KiB to MiB: 40960 KiB gives 40.0 MiB, exactly the goal, which is MISSED because the
        // check is strict.
        return static_cast<double>(*kib) / 1024.0;
    };

    std::vector<double> desktop;
    std::vector<double> bare;
    for (int run = 0; run < RUNS; ++run) {
        // Desktop then bare within each run, so the two programs' readings interleave.
        auto d = measure(true);
        auto b = measure(false);
        if (!d || !b)
            return 1;
        desktop.push_back(*d);
        bare.push_back(*b);
    }
    double desktop_median = median(desktop);
    double bare_median = median(bare);
    std::printf("memory: vantorix UI process RssAnon %.1f MiB at idle, bare %.1f MiB (median of %d, %lld s after load; goal < %.0f MiB) %s\n",
        desktop_median, bare_median, RUNS, static_cast<long long>(IDLE.count()), GOAL_MIB, desktop_median < GOAL_MIB ? "MET" : "MISSED");
    std::string runs_text;
    for (std::size_t i = 0; i < desktop.size(); ++i)
        runs_text += fmt::format("{}{:.1f}/{:.1f}", i ? " " : "", desktop[i], bare[i]);
    std::printf("  runs (vantorix/bare MiB): %s\n", runs_text.c_str());
    return 0;
}
