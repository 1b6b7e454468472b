// Streamed commands end to end: the real desktop executable (development build) in a real window,
// a page served here on loopback running an authorized streamed command, every byte counted by
// the page's own onmessage handler.
//
//   throughput  512 MiB of ASCII from `head | tr` into a page that only counts it: MB/s (10^6 B)
//               from the invoke call to the exit event. Meanwhile the page invokes
//               get_command_stdin_support every 10 ms and keeps the longest round trip.
//   memory      1 GiB into a page that consumes at about 40 MB/s (it busy-waits in onmessage):
//               RssAnon of the UI process every 100 ms, idle baseline against peak during the
//               stream. The page must still count every byte and see exit code 0.
//
//   bodies      no stream: the page sends a 64 MiB request body (refused at the gate) and a 30 MiB
//               one (answered) while the window is pinged: the longest block of the GTK main
//               loop while the bodies are read and parsed (goal < 50 ms).
//
//   stream_e2e_bench [--executable PATH] [throughput] [memory] [bodies]   (all when none is named)
//
// --executable launches another build of the desktop than the one this bench was built against,
// to compare a candidate change side by side.
//
// The longest invoke round trip stands in for the longest block of the desktop's GTK main loop:
// the request is handled on that loop, but its answer leaves through the same ordered queue as the
// stream's data, so the figure also holds the page's own timer delay and the delivery of the
// stream data queued ahead of the answer. It is an upper bound on the main loop's longest block.
// Beside it, the bench pings the window itself every 10 ms with the window manager's
// _NET_WM_PING through the X server, which GDK answers from the main loop's event source: that
// round trip is the main loop's own responsiveness, without the page.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <poll.h>

#include "support.h"

// Last: Xlib defines macros (Success, None, Status) that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

using namespace vantorix::bench;
using json = nlohmann::json;

namespace {

constexpr long long THROUGHPUT_BYTES = 512LL * 1024 * 1024;
constexpr long long MEMORY_BYTES = 1024LL * 1024 * 1024;
// The slow page's consumption rate, bytes per millisecond (40 MB/s).
constexpr double SLOW_PAGE_BYTES_PER_MS = 40'000;

constexpr double GOAL_MB_PER_S = 100;
constexpr double GOAL_ROUND_TRIP_MS = 50;
constexpr double GOAL_GROWTH_MIB = 32;

constexpr auto SAMPLE_EVERY = 100ms;
// The page idles this long after its load before it starts the stream; the bench's baseline is
// the UI process's memory over the last part of it.
constexpr int IDLE_BEFORE_STREAM_MS = 3000;
constexpr auto BASELINE_SETTLE = 1s;

// The page script, shared by both runs; CONFIG is defined ahead of it. Results go to
// CONFIG.resultPath as JSON.
constexpr std::string_view PAGE_SCRIPT = R"JS(
const bridge = window.__VANTORIX__;

function post(path, value) {
  return fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) });
}
function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

async function run() {
  // Warm the invoke path so the first probe does not pay for it.
  for (let i = 0; i < 50; i++) await bridge.invoke("get_command_stdin_support");

  let bytes = 0;
  let messages = 0;
  let exitCode = null;
  let exitAt = 0;
  const unexpected = [];
  let finish;
  const finished = new Promise((resolve) => { finish = resolve; });
  let start = 0;
  const rate = CONFIG.bytesPerMs;

  const channel = new bridge.Channel();
  channel.onmessage = (event) => {
    if (event.type === "stdout") {
      bytes += event.data.length;
      messages++;
      if (rate > 0) {
        // A slow consumer: never ahead of `rate` bytes per millisecond since the start.
        const due = start + bytes / rate;
        while (performance.now() < due) { }
      }
    } else if (event.type === "exit") {
      exitCode = event.exitCode;
      exitAt = performance.now();
      finish();
    } else {
      if (unexpected.length < 5) unexpected.push(event);
      if (event.type === "error") finish();
    }
  };

  // The probe: one get_command_stdin_support at a time, 10 ms apart; it counts from the stream's
  // start.
  let probing = true;
  const roundTrips = [];
  let timerLateMax = 0;
  let badProbe = null;
  const probe = (async () => {
    while (probing) {
      const before = performance.now();
      const answer = await bridge.invoke("get_command_stdin_support");
      if (start > 0) roundTrips.push(performance.now() - before);
      if (answer !== true && badProbe === null) badProbe = answer;
      const asleep = performance.now();
      await sleep(10);
      if (start > 0) timerLateMax = Math.max(timerLateMax, performance.now() - asleep - 10);
    }
  })();

  await fetch("/started?" + CONFIG.name, { cache: "no-store" });
  start = performance.now();
  let answer;
  if (CONFIG.bodies) {
    const outcome = (promise) => promise.then((value) => ({ ok: true }), (error) => ({ ok: false, error: String(error) }));
    const refused = await outcome(bridge.invoke("get_desktop_os_info", { junk: "x".repeat(64 * 1024 * 1024) }));
    await sleep(200);
    const answered = await outcome(bridge.invoke("get_desktop_os_info", { junk: "x".repeat(30 * 1024 * 1024) }));
    await sleep(200);
    answer = { refused, answered };
    exitCode = 0;
    exitAt = performance.now();
    finish();
  } else try {
    answer = { ok: true, value: await bridge.invoke("execute_authorized_stream_command", {
      authorizationId: "ab".repeat(32),
      message: { type: "command", commandId: "bench-" + CONFIG.name, command: CONFIG.command, timeout: CONFIG.timeoutMs },
      onEvent: channel,
    }) };
  } catch (error) {
    answer = { ok: false, error: error };
    finish();
  }
  await finished;
  probing = false;
  await probe;

  roundTrips.sort((a, b) => a - b);
  const at = (fraction) => roundTrips.length
    ? roundTrips[Math.min(roundTrips.length, Math.max(1, Math.ceil(fraction * roundTrips.length))) - 1] : 0;
  return {
    answer: answer,
    bytes: bytes,
    messages: messages,
    exitCode: exitCode,
    elapsedMs: exitAt ? exitAt - start : performance.now() - start,
    unexpected: unexpected,
    probes: roundTrips.length,
    roundTripMedian: at(0.5),
    roundTripP99: at(0.99),
    roundTripMax: roundTrips.length ? roundTrips[roundTrips.length - 1] : 0,
    timerLateMax: timerLateMax,
    badProbe: badProbe,
    isolated: self.crossOriginIsolated,
  };
}

addEventListener("load", () => {
  fetch("/loaded?" + CONFIG.name, { cache: "no-store" });
  setTimeout(() => {
    run().then((result) => post(CONFIG.resultPath, result),
      (error) => post(CONFIG.resultPath, { error: String(error && error.message || error) }));
  }, CONFIG.idleMs);
});
)JS";

struct Scenario {
    std::string name;
    long long bytes = 0;
    double bytes_per_ms = 0; // 0: the page consumes as fast as it can
    bool bodies = false;     // huge request bodies instead of a stream
};

std::string page_html(const Scenario& scenario)
{
    json config = {
        { "name", scenario.name },
        { "resultPath", "/" + scenario.name + "_result" },
        { "command", fmt::format("head -c {} /dev/zero | tr '\\0' a", scenario.bytes) },
        { "bytesPerMs", scenario.bytes_per_ms },
        { "timeoutMs", 900'000 },
        { "idleMs", IDLE_BEFORE_STREAM_MS },
        { "bodies", scenario.bodies },
    };
    return fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>Streamed command benchmark</title></head>"
                       "<body><p>Streamed command benchmark: {}.</p><script>const CONFIG = {};\n{}</script></body></html>",
        scenario.name, config.dump(), PAGE_SCRIPT);
}

struct Sample {
    Clock::time_point at;
    double ui_mib = 0;
    double engine_mib = 0; // the web engine's helper processes together
};

// RssAnon of the web engine's helper processes (direct children of the UI process named
// WebKit...), in KiB. The command's own processes are children too and are left out.
long engine_rss_kib(pid_t parent)
{
    long total = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        auto open = line.find('(');
        auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size())
            continue;
        std::string name = line.substr(open + 1, close - open - 1);
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) != 2 || ppid != parent || !name.starts_with("WebKit"))
            continue;
        total += status_kib(entry.path().filename().string(), "RssAnon").value_or(0);
    }
    return total;
}

// Pings the desktop's window with _NET_WM_PING every 10 ms, one at a time, from a thread of its
// own, and keeps each round trip with its send time. There is no window manager under Xvfb, so
// the answer (GDK resends the message to the root window) reaches every client watching the root.
class WindowPinger {
public:
    struct Ping {
        Clock::time_point sent;
        double ms = 0;
    };

    explicit WindowPinger(pid_t pid)
        : m_pid(pid)
        , m_thread([this] { run(); })
    {
    }
    ~WindowPinger()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    WindowPinger(const WindowPinger&) = delete;
    WindowPinger& operator=(const WindowPinger&) = delete;

    // Stops pinging; the round trips so far, and why there are none when the window never answered.
    std::vector<Ping> finish(std::string& problem)
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        problem = m_problem;
        return m_pings;
    }

private:
    // A mapped top-level window of the process, once it has one.
    Window find_window(Display* display, Atom pid_atom)
    {
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count))
            return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) == Success
                && data) {
                XWindowAttributes attributes;
                if (items == 1 && format == 32 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == m_pid
                    && XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
                    found = children[i];
                XFree(data);
            }
        }
        if (children)
            XFree(children);
        return found;
    }

    void run()
    {
        Display* display = XOpenDisplay(nullptr);
        if (!display) {
            m_problem = "no X display";
            return;
        }
        Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
        Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
        Atom ping = XInternAtom(display, "_NET_WM_PING", False);
        Window root = DefaultRootWindow(display);
        XSelectInput(display, root, SubstructureNotifyMask);
        Window window = 0;
        while (!m_stop && !(window = find_window(display, pid_atom)))
            std::this_thread::sleep_for(50ms);
        long serial = 0;
        while (!m_stop) {
            XEvent event {};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(ping);
            event.xclient.data.l[1] = ++serial;
            event.xclient.data.l[2] = static_cast<long>(window);
            auto sent = Clock::now();
            XSendEvent(display, window, False, NoEventMask, &event);
            XFlush(display);
            bool answered = false;
            while (!answered && !m_stop) {
                while (!answered && XPending(display)) {
                    XEvent reply;
                    XNextEvent(display, &reply);
                    answered = reply.type == ClientMessage && reply.xclient.message_type == protocols
                        && reply.xclient.data.l[0] == static_cast<long>(ping) && reply.xclient.data.l[1] == serial;
                }
                if (!answered) {
                    pollfd descriptor { ConnectionNumber(display), POLLIN, 0 };
                    ::poll(&descriptor, 1, 20);
                }
            }
            if (answered)
                m_pings.push_back({ sent, to_ms(Clock::now() - sent) });
            std::this_thread::sleep_for(10ms);
        }
        if (!window)
            m_problem = "the window was never found";
        XCloseDisplay(display);
    }

    pid_t m_pid;
    std::atomic<bool> m_stop = false;
    std::vector<Ping> m_pings;
    std::string m_problem;
    std::thread m_thread;
};

struct RunOutcome {
    json result;
    std::vector<Sample> samples;
    std::vector<WindowPinger::Ping> pings;
    std::string ping_problem;
    Clock::time_point loaded;
    Clock::time_point started;
};

std::string DESKTOP_EXECUTABLE = VANTORIX_EXECUTABLE;

std::optional<RunOutcome> run_scenario(PageServer& server, const Scenario& scenario)
{
    server.page("/" + scenario.name, page_html(scenario),
        // A cross-origin isolated page gets a 20 us performance.now() instead of 1 ms.
        { { "Cross-Origin-Opener-Policy", "same-origin" }, { "Cross-Origin-Embedder-Policy", "require-corp" } });
    TempHome home("stream-e2e-" + scenario.name);
    auto env = program_environment(home);
    env["VANTORIX_DEV_URL"] = server.url("/" + scenario.name);

    Launch desktop(DESKTOP_EXECUTABLE, {}, env, home.path() / "desktop");
    std::string pid = std::to_string(desktop.pid());
    RunOutcome outcome;
    WindowPinger pinger(desktop.pid());
    std::optional<std::string> body;
    auto next = Clock::now();
    auto deadline = next + 600s;
    while (!body && Clock::now() < deadline && desktop.running()) {
        if (auto kib = status_kib(pid, "RssAnon"))
            outcome.samples.push_back({ Clock::now(), *kib / 1024.0, engine_rss_kib(desktop.pid()) / 1024.0 });
        next += SAMPLE_EVERY;
        body = server.wait_post("/" + scenario.name + "_result", std::chrono::duration_cast<std::chrono::milliseconds>(std::max(Clock::duration::zero(), next - Clock::now())));
    }
    auto loaded = server.wait_request("/loaded?" + scenario.name, 0ms);
    auto started = server.wait_request("/started?" + scenario.name, 0ms);
    outcome.pings = pinger.finish(outcome.ping_problem);
    desktop.stop();
    if (!body || !loaded || !started) {
        std::fprintf(stderr, "stream-e2e %s: the page reported no result (%s); the desktop's standard error:\n%s\n", scenario.name.c_str(),
            !loaded ? "never loaded" : !started ? "never started the stream"
                                                : "timed out or the desktop ended",
            desktop.stderr_text().c_str());
        return std::nullopt;
    }
    outcome.result = json::parse(*body, nullptr, false);
    if (!outcome.result.is_object() || outcome.result.contains("error")) {
        std::fprintf(stderr, "stream-e2e %s: the page failed: %s\n", scenario.name.c_str(), body->c_str());
        return std::nullopt;
    }
    outcome.loaded = *loaded;
    outcome.started = *started;
    return outcome;
}

// Whether the page saw the whole stream: every byte, exit code 0, a null answer, nothing else.
bool check_complete(const std::string& name, const json& result, long long expected)
{
    auto bytes = result["bytes"].get<long long>();
    bool complete = bytes == expected && result["exitCode"] == 0 && result["answer"] == json({ { "ok", true }, { "value", nullptr } })
        && result["unexpected"].empty() && result["badProbe"].is_null();
    if (!complete)
        std::printf("stream-e2e %s: INCOMPLETE: page counted %lld of %lld bytes, exit code %s, answer %s, other events %s, odd probe answer %s\n",
            name.c_str(), bytes, expected, result["exitCode"].dump().c_str(), result["answer"].dump().c_str(),
            result["unexpected"].dump().c_str(), result["badProbe"].dump().c_str());
    return complete;
}

// The window pings sent while the stream ran.
void print_pings(const RunOutcome& outcome)
{
    std::vector<double> during;
    for (const auto& ping : outcome.pings)
        if (ping.sent >= outcome.started)
            during.push_back(ping.ms);
    if (during.empty()) {
        std::printf("  window ping: no answers during the stream (%s)\n", outcome.ping_problem.empty() ? "none sent" : outcome.ping_problem.c_str());
        return;
    }
    std::printf("  GTK main loop, _NET_WM_PING to the window: %zu round trips, median %.1f ms, p99 %.1f ms, max %.1f ms\n",
        during.size(), median(during), percentile(during, 0.99), *std::max_element(during.begin(), during.end()));
}

void print_probe(const json& result)
{
    std::printf("  invoke probe: %d round trips, median %.1f ms, p99 %.1f ms, max %.1f ms; page timer lateness max %.1f ms%s\n",
        result["probes"].get<int>(), result["roundTripMedian"].get<double>(), result["roundTripP99"].get<double>(),
        result["roundTripMax"].get<double>(), result["timerLateMax"].get<double>(),
        result["isolated"] == true ? "" : " (page not cross-origin isolated: 1 ms clock)");
}

// Both runs answer whether the page received the whole stream; a missed goal is reported in the
// result line but is not a failure of the benchmark itself.
bool throughput(PageServer& server)
{
    Scenario scenario { "throughput", THROUGHPUT_BYTES, 0 };
    auto outcome = run_scenario(server, scenario);
    if (!outcome)
        return false;
    const json& result = outcome->result;
    bool complete = check_complete(scenario.name, result, scenario.bytes);
    double seconds = result["elapsedMs"].get<double>() / 1000.0;
    double mb_per_s = static_cast<double>(result["bytes"].get<long long>()) / 1e6 / seconds;
    double longest = result["roundTripMax"].get<double>();
    bool met = complete && mb_per_s >= GOAL_MB_PER_S && longest <= GOAL_ROUND_TRIP_MS;
    std::printf("stream-e2e throughput: %.0f MB/s (goal >= %.0f), longest invoke round trip during stream %.0f ms (goal <= %.0f) %s\n",
        mb_per_s, GOAL_MB_PER_S, longest, GOAL_ROUND_TRIP_MS, met ? "MET" : "MISSED");
    std::printf("  %lld bytes in %lld messages, invoke to exit event %.2f s, exit code %s\n", result["bytes"].get<long long>(),
        result["messages"].get<long long>(), seconds, result["exitCode"].dump().c_str());
    print_probe(result);
    print_pings(*outcome);
    double ui_peak = 0;
    for (const auto& sample : outcome->samples)
        if (sample.at >= outcome->started)
            ui_peak = std::max(ui_peak, sample.ui_mib);
    std::printf("  UI process RssAnon peak during the stream %.1f MiB\n", ui_peak);
    return complete;
}

bool memory(PageServer& server)
{
    Scenario scenario { "memory", MEMORY_BYTES, SLOW_PAGE_BYTES_PER_MS };
    auto outcome = run_scenario(server, scenario);
    if (!outcome)
        return false;
    const json& result = outcome->result;
    bool complete = check_complete(scenario.name, result, scenario.bytes);

    std::vector<double> idle_ui;
    std::vector<double> idle_engine;
    double ui_peak = 0;
    double engine_peak = 0;
    int during = 0;
    for (const auto& sample : outcome->samples) {
        if (sample.at >= outcome->loaded + BASELINE_SETTLE && sample.at < outcome->started) {
            idle_ui.push_back(sample.ui_mib);
            idle_engine.push_back(sample.engine_mib);
        } else if (sample.at >= outcome->started) {
            ui_peak = std::max(ui_peak, sample.ui_mib);
            engine_peak = std::max(engine_peak, sample.engine_mib);
            ++during;
        }
    }
    if (idle_ui.empty() || during == 0) {
        std::fprintf(stderr, "stream-e2e memory: too few samples (%zu idle, %d during the stream)\n", idle_ui.size(), during);
        return false;
    }
    double baseline = median(idle_ui);
    double growth = ui_peak - baseline;
    double seconds = result["elapsedMs"].get<double>() / 1000.0;
    bool met = complete && growth < GOAL_GROWTH_MIB;
    std::printf("stream-e2e memory: baseline %.1f MiB, peak %.1f MiB, growth %.1f MiB (goal < %.0f) %s\n", baseline, ui_peak, growth,
        GOAL_GROWTH_MIB, met ? "MET" : "MISSED");
    std::printf("  UI process RssAnon, %zu idle samples and %d during the stream, every %lld ms; page counted %lld bytes, exit code %s\n",
        idle_ui.size(), during, static_cast<long long>(SAMPLE_EVERY.count()), result["bytes"].get<long long>(),
        result["exitCode"].dump().c_str());
    std::printf("  the page consumed at %.1f MB/s (its cap %.0f MB/s), invoke to exit event %.1f s\n",
        static_cast<double>(result["bytes"].get<long long>()) / 1e6 / seconds, SLOW_PAGE_BYTES_PER_MS / 1e3, seconds);
    std::printf("  web engine helper processes RssAnon (not in the goal): baseline %.1f MiB, peak %.1f MiB, growth %.1f MiB\n",
        median(idle_engine), engine_peak, engine_peak - median(idle_engine));
    print_probe(result);
    print_pings(*outcome);
    return complete;
}

// The main loop's longest block while the page sends bodies of 64 MiB (refused) and 30 MiB.
bool bodies(PageServer& server)
{
    Scenario scenario { "bodies", 0, 0, true };
    auto outcome = run_scenario(server, scenario);
    if (!outcome)
        return false;
    const json& answer = outcome->result["answer"];
    bool complete = answer["refused"]["ok"] == false && answer["answered"]["ok"] == true;
    std::vector<double> during;
    for (const auto& ping : outcome->pings)
        if (ping.sent >= outcome->started)
            during.push_back(ping.ms);
    double longest = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
    bool met = complete && !during.empty() && longest < GOAL_ROUND_TRIP_MS;
    std::printf("stream-e2e bodies: longest GTK main loop round trip while 64 MiB and 30 MiB bodies are read %.1f ms (goal < %.0f) %s\n",
        longest, GOAL_ROUND_TRIP_MS, met ? "MET" : "MISSED");
    std::printf("  the 64 MiB body: %s; the 30 MiB body: %s; %.2f s from the first send to the second answer\n",
        answer["refused"].dump().c_str(), answer["answered"].dump().c_str(), outcome->result["elapsedMs"].get<double>() / 1000.0);
    print_probe(outcome->result);
    print_pings(*outcome);
    return complete;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> selected;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--executable" && i + 1 < argc)
            DESKTOP_EXECUTABLE = argv[++i];
        else
            selected.push_back(argument);
    }
    if (selected.empty())
        selected = { "throughput", "memory", "bodies" };
    for (const auto& name : selected) {
        if (name != "throughput" && name != "memory" && name != "bodies") {
            std::fprintf(stderr, "stream_e2e_bench: unknown benchmark '%s' (choose from: throughput memory bodies)\n", name.c_str());
            return 2;
        }
    }

    become_subreaper();
    PageServer server;
    // The desktop redeems each authorization at the page's origin; this app approves every one.
    server.server().Post("/api/desktop/authorized-operation", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"approved":true})", "application/json");
    });

    int failures = 0;
    for (const auto& name : selected) {
        bool ok = name == "throughput" ? throughput(server) : name == "memory" ? memory(server) : bodies(server);
        std::fflush(stdout);
        if (!ok)
            ++failures;
    }
    return failures == 0 ? 0 : 1;
}
