// Invoke round trip, page -> native -> page, against the real desktop executable: the page calls
// get_command_stdin_support CALLS times one after the other, times each call with
// performance.now() and posts the figures to /result.

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support.h"

using namespace vantorix::bench;

namespace {

// Goals in milliseconds, checked against the page's median and 99th percentile.
constexpr double GOAL_MEDIAN_MS = 2.0;
constexpr double GOAL_P99_MS = 10.0;

// Warm-up calls are untimed. The Float64Array sort is numeric. With an even CALLS of 10,000, the
// median averages sorted indices 4,999 and 5,000. at(0.99) takes ceil(9,900) - 1 = index 9,899,
// clamped to the array. The mean divides the whole loop's time, loop overhead included, by CALLS.
// clockStep keeps the smallest of 50 observed clock steps.
constexpr const char* PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Invoke benchmark</title></head><body>
<p>Invoke round-trip benchmark.</p>
<script>
const CALLS = 10000;
const WARM_UP = 500;

function post(value) {
  return fetch("/result", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) });
}

// The smallest step of performance.now() seen, so coarse timers show in the report.
function clockStep() {
  let step = Infinity;
  for (let i = 0; i < 50; i++) {
    const a = performance.now();
    let b = a;
    while (b === a) b = performance.now();
    step = Math.min(step, b - a);
  }
  return step;
}

async function run() {
  const bridge = window.__VANTORIX__;
  for (let i = 0; i < WARM_UP; i++) await bridge.invoke("get_command_stdin_support");
  const times = new Float64Array(CALLS);
  const start = performance.now();
  for (let i = 0; i < CALLS; i++) {
    const before = performance.now();
    const answer = await bridge.invoke("get_command_stdin_support");
    times[i] = performance.now() - before;
    if (answer !== true) throw new Error("unexpected answer " + JSON.stringify(answer));
  }
  const total = performance.now() - start;
  times.sort();
  const at = (fraction) => times[Math.min(CALLS, Math.max(1, Math.ceil(fraction * CALLS))) - 1];
  return {
    calls: CALLS,
    median: (times[CALLS / 2 - 1] + times[CALLS / 2]) / 2,
    p99: at(0.99),
    max: times[CALLS - 1],
    mean: total / CALLS,
    clock_step: clockStep(),
    isolated: self.crossOriginIsolated,
  };
}

addEventListener("load", function () {
  // Start once the window has settled after its first load.
  setTimeout(function () {
    run().then(post, function (error) { post({ error: String(error && error.message || error) }); });
  }, 500);
});
</script>
</body></html>)";

} // namespace

int main()
{
    become_subreaper();
    PageServer server;
    // A cross-origin isolated page gets a 20 us performance.now() instead of 1 ms, fine enough to
    // time single calls.
    server.page("/", PAGE, { { "Cross-Origin-Opener-Policy", "same-origin" }, { "Cross-Origin-Embedder-Policy", "require-corp" } });
    TempHome home("invoke");
    auto env = program_environment(home);
    env["VANTORIX_DEV_URL"] = server.url("/");

    // The desktop loads the page through VANTORIX_DEV_URL.
    Launch desktop(VANTORIX_EXECUTABLE, {}, env, home.path() / "desktop");
    // Returns empty if the page posts nothing within 300 s.
    auto body = server.wait_post("/result", 300s);
    desktop.stop();
    if (!body) {
        std::fprintf(stderr, "invoke: the page reported no result; the desktop's standard error:\n%s\n", desktop.stderr_text().c_str());
        return 1;
    }
    // With exceptions turned off, a malformed body yields a discarded value rather than an object,
    // so the check below also catches it.
    auto result = nlohmann::json::parse(*body, nullptr, false);
    if (!result.is_object() || result.contains("error")) {
        std::fprintf(stderr, "invoke: the page failed: %s\n", body->c_str());
        return 1;
    }
    double median = result["median"].get<double>();
    double p99 = result["p99"].get<double>();
    // Both goals are strict, so a median of exactly 2.0 ms counts as MISSED.
    bool met = median < GOAL_MEDIAN_MS && p99 < GOAL_P99_MS;
    std::printf("invoke: %d sequential calls, median %.3f ms, p99 %.3f ms, mean %.3f ms, max %.1f ms "
                "(goal median < %.0f ms, p99 < %.0f ms) %s\n",
        result["calls"].get<int>(), median, p99, result["mean"].get<double>(), result["max"].get<double>(), GOAL_MEDIAN_MS,
        GOAL_P99_MS, met ? "MET" : "MISSED");
    // A missing or false isolated field adds the coarse-clock note.
    std::printf("  page clock step %.3f ms%s\n", result["clock_step"].get<double>(),
        result["isolated"] == true ? "" : " (the page is not cross-origin isolated, so its clock is coarse)");
    return 0;
}
