// Start-up: from just before posix_spawn to the first page's load, for the real desktop
// executable (development build, pointed at a page served here) and for the bare WebKitGTK window
// loading the same page. The page reports its own window load event with a request to /loaded,
// so both programs are timed by the same outside observer.
//
// First launches in fresh homes are shown apart (the desktop registers its URL scheme with the
// desktop environment on a first launch only); the goal is about the RUNS launches of each
// program that follow, alternating, in one warmed home. One process runs at a time.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support.h"

using namespace vantorix::bench;

namespace {

constexpr int RUNS = 10;
constexpr int FIRST_LAUNCHES = 3;
constexpr double GOAL_RATIO = 1.10;

// A small page with some text and styling, like a start page; it reports its load event.
constexpr const char* PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Start-up benchmark</title>
<style>body { font: 15px sans-serif; margin: 40px; } h1 { color: #234; }</style>
</head><body>
<h1>Start-up benchmark</h1>
<p>This page reports its load event to the benchmark and does nothing else.</p>
<script>
addEventListener("load", function () { fetch("/loaded" + location.search, { cache: "no-store" }); });
</script>
</body></html>)";

enum class Program { Desktop,
    Bare };

struct Sample {
    double loaded_ms = 0;            // spawn to the page's /loaded request
    std::optional<double> signal_ms; // bare window only: spawn to its load-finished signal
};

class Bench {
public:
    Bench() { m_server.page("/", PAGE); }

    // One launch with home as its private home; nullopt when the page never reported its load.
    std::optional<Sample> launch(Program program, const TempHome& home)
    {
        std::string token = fmt::format("?run={}", ++m_runs);
        std::string page_url = m_server.url("/" + token);
        auto stem = home.path() / fmt::format("launch-{}", m_runs);
        auto env = program_environment(home);
        std::optional<Launch> launch;
        if (program == Program::Desktop) {
            env["VANTORIX_DEV_URL"] = page_url;
            launch.emplace(VANTORIX_EXECUTABLE, std::vector<std::string> {}, env, stem);
        } else {
            launch.emplace(BARE_WINDOW_EXECUTABLE, std::vector<std::string> { "--stay", page_url }, env, stem);
        }
        auto loaded = m_server.wait_request("/loaded" + token, 60s);
        // The bare window prints its own load-finished line, which may come a moment after the
        // page's request; give it that moment (outside the measured time).
        for (auto deadline = Clock::now() + 2s; loaded && program == Program::Bare && Clock::now() < deadline;) {
            if (launch->stdout_text().find("load-finished ") != std::string::npos)
                break;
            std::this_thread::sleep_for(5ms);
        }
        launch->stop();
        if (!loaded) {
            std::fprintf(stderr, "startup: %s never reported its page load; its standard error:\n%s\n",
                program == Program::Desktop ? "vantorix-desktop" : "bare_window", launch->stderr_text().c_str());
            return std::nullopt;
        }
        Sample sample { to_ms(*loaded - launch->started()), std::nullopt };
        long long ns = 0;
        auto output = launch->stdout_text();
        auto line = output.find("load-finished ");
        if (program == Program::Bare && line != std::string::npos && std::sscanf(output.c_str() + line, "load-finished %lld", &ns) == 1) {
            auto finished = Clock::time_point(std::chrono::nanoseconds(ns));
            sample.signal_ms = to_ms(finished - launch->started());
        }
        // Let the display server and the disk settle before the next launch.
        std::this_thread::sleep_for(200ms);
        return sample;
    }

private:
    PageServer m_server;
    int m_runs = 0;
};

std::string list(const std::vector<double>& values)
{
    std::string text;
    for (double value : values)
        text += fmt::format("{}{:.0f}", text.empty() ? "" : " ", value);
    return text;
}

} // namespace

int main()
{
    become_subreaper();
    Bench bench;

    // First launches: each in a home of its own, so neither program inherits the other's
    // caches (the shader cache is shared through XDG_CACHE_HOME).
    std::vector<double> first_desktop;
    std::vector<double> first_bare;
    for (int run = 0; run < FIRST_LAUNCHES; ++run) {
        TempHome desktop_home("startup-first");
        TempHome bare_home("startup-first");
        auto d = bench.launch(Program::Desktop, desktop_home);
        auto b = bench.launch(Program::Bare, bare_home);
        if (!d || !b)
            return 1;
        first_desktop.push_back(d->loaded_ms);
        first_bare.push_back(b->loaded_ms);
    }

    // Counted launches share one home, warmed by one uncounted launch of each program.
    TempHome home("startup");
    if (!bench.launch(Program::Desktop, home) || !bench.launch(Program::Bare, home))
        return 1;
    std::vector<double> desktop;
    std::vector<double> bare;
    std::vector<double> signal_lag;
    for (int run = 0; run < RUNS; ++run) {
        auto d = bench.launch(Program::Desktop, home);
        auto b = bench.launch(Program::Bare, home);
        if (!d || !b)
            return 1;
        desktop.push_back(d->loaded_ms);
        bare.push_back(b->loaded_ms);
        if (b->signal_ms)
            signal_lag.push_back(*b->signal_ms - b->loaded_ms);
    }

    double desktop_median = median(desktop);
    double bare_median = median(bare);
    double ratio = desktop_median / bare_median;
    std::printf("startup: vantorix median %.0f ms, bare median %.0f ms, ratio %.2f (goal <= %.2f) %s\n", desktop_median,
        bare_median, ratio, GOAL_RATIO, ratio <= GOAL_RATIO ? "MET" : "MISSED");
    std::printf("  vantorix runs (ms): %s\n", list(desktop).c_str());
    std::printf("  bare runs (ms):     %s\n", list(bare).c_str());
    // The page's load event and the engine's load-finished signal are close together; this
    // shows how close, for the program that can report the signal itself.
    if (!signal_lag.empty())
        std::printf("  bare window's own load-finished signal: median %+.0f ms from the page's /loaded request\n", median(signal_lag));
    std::printf("  first launch in a fresh home (not counted above), median of %d: vantorix %.0f ms (%s), bare %.0f ms (%s)\n",
        FIRST_LAUNCHES, median(first_desktop), list(first_desktop).c_str(), median(first_bare), list(first_bare).c_str());
    return 0;
}
