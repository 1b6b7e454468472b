// Terminal sessions end to end: the real desktop executable (development build) in a real window,
// a page served here on loopback that creates authorized terminal sessions running `yes` and reads
// their output through its onData channel. Every authorization is redeemed at this server's
// loopback endpoint, which approves a well-formed redemption.
//
//   interrupt  ROUNDS rounds, each a fresh session flooding the page for FLOOD_MS, then Ctrl-C
//              (execute_authorized_pty_input with "\u0003"): the page's time from the input call
//              to the session's exit message, and to the last output before it. The redemption of
//              the input's authorization is part of the figure, as it is for a user.
//   memory     `yes` for MEMORY_SECONDS into a page whose onmessage busy-waits BUSY_MS_PER_MESSAGE on
//              every message, so the page is the bottleneck: RssAnon of the UI process every
//              100 ms, its idle level before the session against its peak while the flood runs.
//
//   pty_e2e_bench [--executable PATH] [interrupt] [memory]     (both when none is named)
//
// --executable launches another build of the desktop than the one this bench was built against.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support.h"

using namespace vantorix::bench;
using json = nlohmann::json;

namespace {

// Measures terminal sessions end to end. For each chosen benchmark, run_page serves a page built
// from PAGE_SCRIPT and CONFIG, launches the desktop on it, samples the UI process's RssAnon every
// SAMPLE_EVERY and waits for the page to post its JSON result. interrupt checks that every round
// ended cleanly and reports Ctrl-C to exit-message times against GOAL_INTERRUPT_MS; memory splits
// the samples by the page's marker requests into an idle baseline and the flood, and reports the
// growth against GOAL_GROWTH_MIB. main registers the authorization endpoint and fails the run when
// a benchmark did not run as meant or any redemption was refused.
constexpr int ROUNDS = 10;
constexpr int FLOOD_MS = 1000;
constexpr int ROUND_TIMEOUT_MS = 10'000;
constexpr int MEMORY_SECONDS = 60;
// At 2 ms per message the page takes at most about 500 messages a second, whatever their size.
constexpr double BUSY_MS_PER_MESSAGE = 2;
// How long the slow page may take after Ctrl-C to work through queued output to the exit message.
constexpr int DRAIN_TIMEOUT_MS = 60'000;

// The interrupt goal applies to the slowest round and the memory goal to peak minus baseline;
// missing either prints MISSED without failing the run.
constexpr double GOAL_INTERRUPT_MS = 250;
constexpr double GOAL_GROWTH_MIB = 32;

constexpr auto SAMPLE_EVERY = 100ms;
// The page idles this long after its load before its first session; the memory baseline is the UI
// process's level over the last part of it.
constexpr int IDLE_BEFORE_START_MS = 3000;
// Samples from the first second after load are left out of the baseline; with the 3000 ms idle
// this leaves about 2 s, roughly 20 samples.
constexpr auto BASELINE_SETTLE = 1s;

// The page script; CONFIG is defined ahead of it. Results go to CONFIG.resultPath as JSON.
constexpr std::string_view PAGE_SCRIPT = R"JS(
const bridge = window.__VANTORIX__;

function post(path, value) {
  return fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) });
}
function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }
const invoke = (command, message, extra = {}) =>
  bridge.invoke(command, { authorizationId: "ab".repeat(32), message, ...extra });
const isExit = (message) => typeof message === "string" && message.startsWith('{"exitCode":');

// One session running `yes` whose output goes to onOutput(message); resolves `exited` with the
// exit message's arrival time.
async function floodSession(sessionId, onOutput) {
  const session = { exitAt: 0, exitMessage: null, afterExit: 0, other: [] };
  let gotExit;
  session.exited = new Promise((resolve) => { gotExit = resolve; });
  let gotOutput;
  session.flowing = new Promise((resolve) => { gotOutput = resolve; });
  const channel = new bridge.Channel();
  channel.onmessage = (message) => {
    const now = performance.now();
    if (session.exitAt) {
      session.afterExit++;
    } else if (isExit(message)) {
      session.exitAt = now;
      session.exitMessage = message;
      gotExit(now);
    } else if (typeof message === "string") {
      onOutput(message, now);
      gotOutput();
    } else if (session.other.length < 5) {
      session.other.push(message);
    }
  };
  session.created = await invoke("execute_authorized_pty_create", { type: "pty_create", sessionId, command: "yes" },
    { onData: channel });
  return session;
}

async function interruptRound(round) {
  const sessionId = "interrupt-" + round;
  let bytes = 0;
  let messages = 0;
  let lastOutputAt = 0;
  const session = await floodSession(sessionId, (message, now) => { bytes += message.length; messages++; lastOutputAt = now; });
  await session.flowing;
  await sleep(CONFIG.floodMs);
  const bytesBefore = bytes;
  const sentAt = performance.now();
  let inputAnsweredAt = 0;
  let inputError = null;
  const input = invoke("execute_authorized_pty_input", { type: "pty_input", sessionId, data: "\u0003" })
    .then(() => { inputAnsweredAt = performance.now(); }, (error) => { inputError = error; });
  const timedOut = await Promise.race([session.exited.then(() => false), sleep(CONFIG.roundTimeoutMs).then(() => true)]);
  await input;
  if (timedOut) {
    await invoke("execute_authorized_pty_kill", { type: "pty_kill", sessionId }).catch(() => {});
    await Promise.race([session.exited, sleep(5000)]);
  }
  // Anything arriving after the exit message is counted.
  await sleep(200);
  return {
    timedOut: timedOut,
    toExitMs: timedOut ? null : session.exitAt - sentAt,
    toLastOutputMs: lastOutputAt - sentAt,
    inputAnsweredMs: inputAnsweredAt ? inputAnsweredAt - sentAt : null,
    inputError: inputError,
    bytesBeforeInput: bytesBefore,
    bytesAfterInput: bytes - bytesBefore,
    messages: messages,
    exitMessage: session.exitMessage,
    afterExit: session.afterExit,
    other: session.other,
  };
}

async function interrupt() {
  const rounds = [];
  for (let round = 0; round < CONFIG.rounds; round++)
    rounds.push(await interruptRound(round));
  return { rounds: rounds };
}

async function memory() {
  let bytes = 0;
  let messages = 0;
  let busyMs = 0;
  const busy = CONFIG.busyMsPerMessage;
  await fetch("/started?memory", { cache: "no-store" });
  const start = performance.now();
  const session = await floodSession("memory", (message, now) => {
    bytes += message.length;
    messages++;
    // The page's work per message: it reads slower than the terminal writes.
    const until = now + busy;
    while (performance.now() < until) { }
    busyMs += performance.now() - now;
  });
  await session.flowing;
  await sleep(CONFIG.memorySeconds * 1000);
  const floodMs = performance.now() - start;
  const floodBytes = bytes;
  const floodBusyMs = busyMs;
  await fetch("/stopping?memory", { cache: "no-store" });
  let inputError = null;
  const sentAt = performance.now();
  await invoke("execute_authorized_pty_input", { type: "pty_input", sessionId: "memory", data: "\u0003" })
    .catch((error) => { inputError = error; });
  // The slow page still works through what was queued before the exit message.
  const exited = await Promise.race([session.exited.then(() => true), sleep(CONFIG.drainTimeoutMs).then(() => false)]);
  return {
    floodMs: floodMs,
    floodBytes: floodBytes,
    floodBusyMs: floodBusyMs,
    bytes: bytes,
    messages: messages,
    exited: exited,
    toExitMs: exited ? session.exitAt - sentAt : null,
    exitMessage: session.exitMessage,
    inputError: inputError,
    other: session.other,
  };
}

addEventListener("load", () => {
  fetch("/loaded?" + CONFIG.name, { cache: "no-store" });
  setTimeout(() => {
    (CONFIG.name === "interrupt" ? interrupt() : memory()).then((result) => post(CONFIG.resultPath, result),
      (error) => post(CONFIG.resultPath, { error: String(error && error.message || error) }));
  }, CONFIG.idleMs);
});
)JS";

std::string page_html(const std::string& name)
{
    // Dumped as a JSON object, which is also a valid JavaScript literal for the script's CONFIG;
    // resultPath is, e.g., /memory_result, the path run_page waits on.
    json config = {
        { "name", name },
        { "resultPath", "/" + name + "_result" },
        { "rounds", ROUNDS },
        { "floodMs", FLOOD_MS },
        { "roundTimeoutMs", ROUND_TIMEOUT_MS },
        { "memorySeconds", MEMORY_SECONDS },
        { "drainTimeoutMs", DRAIN_TIMEOUT_MS },
        { "busyMsPerMessage", BUSY_MS_PER_MESSAGE },
        { "idleMs", IDLE_BEFORE_START_MS },
    };
    // name is one of the two names main accepts.
    return fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>Terminal session benchmark</title></head>"
                       "<body><p>Terminal session benchmark: {}.</p><script>const CONFIG = {};\n{}</script></body></html>",
        name, config.dump(), PAGE_SCRIPT);
}

// One RssAnon reading of the UI process in MiB, stamped with the bench clock's time of the
// reading.
struct Sample {
    Clock::time_point at;
    double ui_mib = 0;
};

// The page's parsed result, every memory sample, and the time the page's /loaded request reached
// the server.
struct RunOutcome {
    json result;
    std::vector<Sample> samples;
    Clock::time_point loaded;
};

// main replaces this with the --executable argument before any page runs.
std::string DESKTOP_EXECUTABLE = VANTORIX_EXECUTABLE;
// The id the page puts in every request ("ab" 32 times).
const std::string AUTHORIZATION_ID = [] {
    std::string id;
    for (int i = 0; i < 32; ++i)
        id += "ab";
    return id;
}();
// Incremented in the endpoint's handler while main reads them at the end, hence atomic.
std::atomic<int> redemptions = 0;
std::atomic<int> refused_redemptions = 0;

// Launches the desktop on the named page, samples the UI process's RssAnon until the page posts
// its result, and ends the desktop.
std::optional<RunOutcome> run_page(PageServer& server, const std::string& name)
{
    server.page("/" + name, page_html(name),
        // A cross-origin isolated page gets a 20 us performance.now() instead of 1 ms.
        { { "Cross-Origin-Opener-Policy", "same-origin" }, { "Cross-Origin-Embedder-Policy", "require-corp" } });
    TempHome home("pty-e2e-" + name);
    auto env = program_environment(home);
    env["VANTORIX_DEV_URL"] = server.url("/" + name);

    Launch desktop(DESKTOP_EXECUTABLE, {}, env, home.path() / "desktop");
    // The pid is taken once, and each sample reads that process's status.
    std::string pid = std::to_string(desktop.pid());
    RunOutcome outcome;
    std::optional<std::string> body;
    auto next = Clock::now();
    auto deadline = next + 600s;
    // Ends when the result arrives, after 600 s, or once the desktop has exited; each pass takes
    // one sample and then waits for the result only until the next sample is due.
    while (!body && Clock::now() < deadline && desktop.running()) {
        if (auto kib = status_kib(pid, "RssAnon"))
            outcome.samples.push_back({ Clock::now(), *kib / 1024.0 });
        next += SAMPLE_EVERY;
        // next advances by a fixed 100 ms from launch, so a slow reading does not shift later
        // samples; when a sample is already due, the wait is zero.
        body = server.wait_post("/" + name + "_result",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::max(Clock::duration::zero(), next - Clock::now())));
    }
    // Zero wait: by now the page's load request has either been recorded or never came.
    auto loaded = server.wait_request("/loaded?" + name, 0ms);
    desktop.stop();
    if (!body || !loaded) {
        std::fprintf(stderr, "pty-e2e %s: the page reported no result (%s); the desktop's standard error:\n%s\n", name.c_str(),
            !loaded ? "never loaded" : "timed out or the desktop ended", desktop.stderr_text().c_str());
        return std::nullopt;
    }
    // Parsed without exceptions, so text that is not JSON gives a non-object and takes the failure
    // branch.
    outcome.result = json::parse(*body, nullptr, false);
    if (!outcome.result.is_object() || outcome.result.contains("error")) {
        std::fprintf(stderr, "pty-e2e %s: the page failed: %s\nthe desktop's standard error:\n%s\n", name.c_str(), body->c_str(),
            desktop.stderr_text().c_str());
        return std::nullopt;
    }
    outcome.loaded = *loaded;
    return outcome;
}

// Used for inputAnsweredMs, which is null when the input call never resolved and then prints as
// -1.
double number_or(const json& value, double fallback) { return value.is_number() ? value.get<double>() : fallback; }

// The benchmarks answer whether they ran as meant (sessions created, interrupted, exited); a
// missed goal is reported in the result line but is not a failure of the benchmark itself.
bool interrupt(PageServer& server)
{
    // Both benchmarks share the one server, and each registers its own page path.
    auto outcome = run_page(server, "interrupt");
    if (!outcome)
        return false;
    const json& rounds = outcome->result["rounds"];
    std::vector<double> to_exit;
    std::vector<double> to_last_output;
    // The figures need all ROUNDS rounds.
    bool sound = rounds.is_array() && rounds.size() == ROUNDS;
    for (std::size_t i = 0; sound && i < rounds.size(); ++i) {
        const json& round = rounds[i];
        // A round is sound only if Ctrl-C ended it before the timeout, the input call did not
        // reject, nothing arrived after the exit message, no non-string message came, and the page
        // read some output before the input.
        bool ok = round["timedOut"] == false && round["inputError"].is_null() && round["afterExit"] == 0 && round["other"].empty()
            && round["exitMessage"].is_string() && round["bytesBeforeInput"].get<long long>() > 0;
        if (!ok) {
            std::printf("pty-e2e interrupt: round %zu went wrong: %s\n", i + 1, round.dump().c_str());
            sound = false;
            break;
        }
        to_exit.push_back(round["toExitMs"].get<double>());
        // Negative when the last output arrived before the input was sent.
        to_last_output.push_back(round["toLastOutputMs"].get<double>());
    }
    if (!sound) {
        std::printf("pty-e2e interrupt: Ctrl-C to exit message: no figure MISSED\n");
        return false;
    }
    // The goal covers every round, so the longest time decides: nine rounds near 40 ms and one at
    // 260 ms give MISSED.
    double longest = *std::max_element(to_exit.begin(), to_exit.end());
    bool met = longest < GOAL_INTERRUPT_MS;
    std::printf("pty-e2e interrupt: Ctrl-C to exit message under a `yes` flood, median %.1f ms, max %.1f ms over %d rounds "
                "(goal: every round < %.0f ms) %s\n",
        median(to_exit), longest, ROUNDS, GOAL_INTERRUPT_MS, met ? "MET" : "MISSED");
    std::printf("  Ctrl-C to the last output message: median %.1f ms, max %.1f ms\n", median(to_last_output),
        *std::max_element(to_last_output.begin(), to_last_output.end()));
    std::printf("  per round (input call to exit message ms / to input answer ms / output bytes after the input / exit message):\n");
    // Per round: time to the exit message, time to the input's answer (-1 when absent), output
    // bytes read after the input, and the exit message's text.
    for (const auto& round : rounds)
        std::printf("    %.1f / %.1f / %lld / %s\n", round["toExitMs"].get<double>(), number_or(round["inputAnsweredMs"], -1),
            round["bytesAfterInput"].get<long long>(), round["exitMessage"].get<std::string>().c_str());
    long long before = 0;
    for (const auto& round : rounds)
        before += round["bytesBeforeInput"].get<long long>();
    // The page's message.length counts UTF-16 units, the same as bytes for yes's ASCII output;
    // 80000000 bytes over 10 rounds prints 8.0 MB.
    std::printf("  each round flooded the page %d ms first: %.1f MB (10^6 B) read by the page per round on average\n", FLOOD_MS,
        static_cast<double>(before) / 1e6 / ROUNDS);
    return true;
}

bool memory(PageServer& server)
{
    auto outcome = run_page(server, "memory");
    if (!outcome)
        return false;
    const json& result = outcome->result;
    // The page fetched both markers during the run; the zero wait only reads their recorded times.
    auto started = server.wait_request("/started?memory", 0ms);
    auto stopping = server.wait_request("/stopping?memory", 0ms);
    if (!started || !stopping) {
        std::fprintf(stderr, "pty-e2e memory: the page never marked the flood's start and end\n");
        return false;
    }
    std::vector<double> idle;
    double peak = 0;
    double last = 0;
    int during = 0;
    for (const auto& sample : outcome->samples) {
        // Idle samples run from one second after load to the start marker, and flood samples from
        // the start to the stopping marker; samples taken while the page drains after stopping
        // count in neither.
        if (sample.at >= outcome->loaded + BASELINE_SETTLE && sample.at < *started) {
            idle.push_back(sample.ui_mib);
        } else if (sample.at >= *started && sample.at <= *stopping) {
            peak = std::max(peak, sample.ui_mib);
            last = sample.ui_mib;
            ++during;
        }
    }
    if (idle.empty() || during == 0) {
        std::fprintf(stderr, "pty-e2e memory: too few samples (%zu idle, %d during the flood)\n", idle.size(), during);
        return false;
    }
    // The session ended from Ctrl-C within the drain timeout, with no input error, no non-string
    // message and some output during the flood.
    bool sound = result["exited"] == true && result["inputError"].is_null() && result["other"].empty()
        && result["floodBytes"].get<long long>() > 0;
    double baseline = median(idle);
    // A baseline of 35.0 MiB and a peak of 60.5 MiB give a growth of 25.5 MiB, under the 32 MiB
    // goal.
    double growth = peak - baseline;
    // A session that did not end as asked is MISSED even when growth is small.
    bool met = sound && growth < GOAL_GROWTH_MIB;
    double flood_s = result["floodMs"].get<double>() / 1000.0;
    std::printf("pty-e2e memory: `yes` for %d s into a slow page, UI process RssAnon baseline %.1f MiB, peak %.1f MiB, "
                "growth %.1f MiB (goal < %.0f) %s\n",
        MEMORY_SECONDS, baseline, peak, growth, GOAL_GROWTH_MIB, met ? "MET" : "MISSED");
    std::printf("  %zu idle samples and %d during the flood, every %lld ms; at the flood's end %.1f MiB\n", idle.size(), during,
        static_cast<long long>(SAMPLE_EVERY.count()), last);
    // Busy share is the time spent in onmessage over the flood's time; near 100% means the page,
    // not the terminal, set the pace.
    std::printf("  the page read %.1f MB (10^6 B) in %.1f s (%.2f MB/s), busy in onmessage %.0f%% of that time "
                "(%.0f ms per message); %lld bytes in %lld messages in all\n",
        result["floodBytes"].get<double>() / 1e6, flood_s, result["floodBytes"].get<double>() / 1e6 / flood_s,
        100.0 * result["floodBusyMs"].get<double>() / result["floodMs"].get<double>(), BUSY_MS_PER_MESSAGE,
        result["bytes"].get<long long>(), result["messages"].get<long long>());
    if (!sound)
        std::printf("  the session did not end as asked: %s\n", result.dump().c_str());
    else
        std::printf("  Ctrl-C ended it, its exit message reached the slow page after %.0f ms: %s\n", result["toExitMs"].get<double>(),
            result["exitMessage"].get<std::string>().c_str());
    // A missed growth goal alone does not fail the run.
    return sound;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> selected;
    // --executable takes the next argument; as the last argument it is kept as a benchmark name
    // and rejected below.
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--executable" && i + 1 < argc)
            DESKTOP_EXECUTABLE = argv[++i];
        else
            selected.push_back(argument);
    }
    // No names means both benchmarks, interrupt first.
    if (selected.empty())
        selected = { "interrupt", "memory" };
    for (const auto& name : selected) {
        if (name != "interrupt" && name != "memory") {
            std::fprintf(stderr, "pty_e2e_bench: unknown benchmark '%s' (choose from: interrupt memory)\n", name.c_str());
            return 2;
        }
    }

    become_subreaper();
    PageServer server;
    // The desktop redeems each authorization at the page's origin. This endpoint approves a
    // redemption that carries the page's authorization id and a SHA-256 digest of the message.
    server.server().Post("/api/desktop/authorized-operation", [](const httplib::Request& request, httplib::Response& response) {
        // The id must match the page's 64-character id; the digest is only checked to be 64
        // lowercase hex digits, not recomputed.
        static const std::regex DIGEST("[0-9a-f]{64}");
        auto body = json::parse(request.body, nullptr, false);
        bool well_formed = body.is_object() && body.contains("id") && body["id"] == AUTHORIZATION_ID && body.contains("digest")
            && body["digest"].is_string() && std::regex_match(body["digest"].get<std::string>(), DIGEST);
        (well_formed ? redemptions : refused_redemptions)++;
        response.set_content(well_formed ? R"({"approved":true})" : R"({"approved":false})", "application/json");
    });

    int failures = 0;
    for (const auto& name : selected) {
        bool ok = name == "interrupt" ? interrupt(server) : memory(server);
        // Each benchmark's lines are flushed before the next benchmark's desktop starts.
        std::fflush(stdout);
        if (!ok)
            ++failures;
    }
    std::printf("pty-e2e: %d authorization redemption(s) approved, %d malformed and refused\n", redemptions.load(),
        refused_redemptions.load());
    // Any refused redemption fails the run, even when both benchmarks ran as meant.
    if (refused_redemptions > 0)
        ++failures;
    // Exit 0 only with no failures; status 2 is kept for unknown names.
    return failures == 0 ? 0 : 1;
}
