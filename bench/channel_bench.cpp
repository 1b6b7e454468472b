// Native -> page channel throughput. This program embeds the shell itself (development
// configuration, pointed at a page it serves on loopback) and grants itself one command,
// bench_flood, which sends a number of messages of a given size down a page's channel from a
// separate thread, then answers. The page counts the bytes that reach channel.onmessage and times
// each flood up to the answer (an answer never overtakes the messages sent before it).
//
// Two phases: three floods into a page that only counts (the throughput goal), then one flood into
// a page that works on every message, so the page and not the shell is the bottleneck; there the
// producer must be held back by the page without blocking the GTK thread or piling up memory.
//
// A GLib timeout every TICK on the GTK main thread records the longest gap between two ticks in
// each phase: the longest time the main loop was blocked, plus at most TICK. A sampling thread
// records this process's anonymous resident memory.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "shell/args.h"
#include "shell/gtk_shell.h"
#include "support.h"

using namespace vantorix::bench;
namespace shell = vantorix::shell;

namespace {

constexpr const char* COMMAND = "bench_flood";
constexpr auto TICK = 5ms;
constexpr double GOAL_MB_PER_S = 150.0;
constexpr double GOAL_BLOCK_MS = 50.0;

// A warm-up flood, three floods of 128 MiB in 4 KiB messages into a page that only counts, then
// 32 MiB into a page that reads every message forty times over.
constexpr const char* PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Channel benchmark</title></head><body>
<p>Channel throughput benchmark.</p>
<script>
const SIZE = 4096;
const ROUNDS = 3;
const MESSAGES_PER_ROUND = 32768;
const SLOW_MESSAGES = 8192;

function post(value) {
  return fetch("/result", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) });
}

let checksum = 0;
function work(message) {
  for (let pass = 0; pass < 40; pass++) {
    for (let i = 0; i < message.length; i += 4) checksum = (checksum + message.charCodeAt(i)) | 0;
  }
}

async function flood(count, phase, slow) {
  const bridge = window.__VANTORIX__;
  let bytes = 0;
  let messages = 0;
  const channel = new bridge.Channel();
  channel.onmessage = function (message) {
    if (slow) work(message);
    bytes += message.length;
    messages++;
  };
  const start = performance.now();
  const answer = await bridge.invoke("bench_flood", { channel: channel, count: count, size: SIZE, phase: phase });
  const ms = performance.now() - start;
  if (answer.sent !== count || messages !== count || bytes !== count * SIZE) {
    throw new Error("sent " + answer.sent + ", received " + messages + " messages and " + bytes + " bytes of " + count);
  }
  return { bytes: bytes, ms: ms };
}

async function run() {
  await flood(2048, "warm-up", false);
  const rounds = [];
  for (let i = 0; i < ROUNDS; i++) rounds.push(await flood(MESSAGES_PER_ROUND, "fast", false));
  const slow = await flood(SLOW_MESSAGES, "slow", true);
  await finish();
  return { size: SIZE, rounds: rounds, slow: slow };
}

// Ends the last phase once the page has run everything.
function finish() {
  return window.__VANTORIX__.invoke("bench_flood", { channel: new window.__VANTORIX__.Channel(), count: 0, size: 0, phase: "done" });
}

addEventListener("load", function () {
  setTimeout(function () {
    run().then(post, function (error) { post({ error: String(error && error.message || error) }); });
  }, 300);
});
</script>
</body></html>)";

enum Phase { WarmUp,
    Fast,
    Slow,
    Done,
    PHASES };

std::optional<Phase> phase_named(const std::string& name)
{
    constexpr std::array<const char*, PHASES> NAMES = { "warm-up", "fast", "slow", "done" };
    for (std::size_t i = 0; i < NAMES.size(); ++i)
        if (name == NAMES[i])
            return static_cast<Phase>(i);
    return std::nullopt;
}

// What each phase did to the main loop and to memory. The phase changes on the GTK thread when a
// flood starts; by then the page has run everything of the previous flood.
struct Watch {
    std::atomic<int> phase { -1 };
    Clock::time_point last_tick;                        // GTK thread only
    std::array<Clock::duration, PHASES> longest_gap {}; // GTK thread only
    std::array<std::atomic<long>, PHASES> peak_kib {};
    std::atomic<long> before_kib { -1 };
};

double mb_per_s(double bytes, double ms) { return bytes / (ms / 1000.0) / 1e6; }
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
double ms_of(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

} // namespace

int main(int argc, char** argv)
{
    TempHome home("channel");
    home.apply_to_self();
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("SHELL", "/bin/sh", 1);

    PageServer server;
    server.page("/", PAGE);

    auto config = vantorix::config::materialise(true, server.url("/").c_str());
    config.additional_granted_commands.push_back(COMMAND);

    Watch watch;
    std::mutex senders_mutex;
    std::vector<std::thread> senders;

    shell::ShellHooks hooks;
    hooks.setup = [&] {
        watch.last_tick = Clock::now();
        g_timeout_add(
            static_cast<guint>(TICK.count()), +[](gpointer data) -> gboolean {
                auto* watch = static_cast<Watch*>(data);
                auto now = Clock::now();
                if (int phase = watch->phase; phase >= 0)
                    watch->longest_gap[phase] = std::max(watch->longest_gap[phase], now - watch->last_tick);
                watch->last_tick = now;
                return G_SOURCE_CONTINUE;
            },
            &watch);
    };
    hooks.invoke = [&](const std::shared_ptr<shell::Invocation>& invocation) {
        if (invocation->command() != COMMAND)
            return false;
        shell::Args args(COMMAND, invocation->args());
        auto handle = args.string("channel");
        auto count = args.integer("count");
        auto size = args.integer("size");
        auto phase_name = args.string("phase");
        if (!handle || !count || !size || !phase_name) {
            invocation->reject(!handle ? handle.error() : !count ? count.error()
                    : !size                                      ? size.error()
                                                                 : phase_name.error());
            return true;
        }
        auto id = shell::parse_channel_handle(*handle);
        auto phase = phase_named(*phase_name);
        if (!id || !phase || *count < 0 || *size < 0) {
            invocation->reject(fmt::format("Invalid invocation of {}: bad channel, count, size or phase", COMMAND));
            return true;
        }
        if (watch.before_kib < 0)
            watch.before_kib = status_kib("self", "RssAnon").value_or(0);
        watch.phase = *phase;
        watch.last_tick = Clock::now();

        auto channel = invocation->webview()->channel(*id);
        // The GTK thread stays free to flush the page queue while this thread produces.
        std::lock_guard lock(senders_mutex);
        senders.emplace_back([channel, invocation, count = *count, size = *size] {
            // A JSON string of size ASCII bytes.
            std::string message(static_cast<std::size_t>(size) + 2, 'x');
            message.front() = message.back() = '"';
            std::int64_t sent = 0;
            while (sent < count && channel->send_serialized(message))
                ++sent;
            invocation->resolve(nlohmann::json { { "sent", sent } });
        });
        return true;
    };

    shell::GtkShell app(std::move(config), std::move(hooks));

    std::atomic<bool> loop_ended { false };
    std::thread sampler([&] {
        while (!loop_ended) {
            if (int phase = watch.phase; phase >= 0) {
                long now = status_kib("self", "RssAnon").value_or(0);
                watch.peak_kib[phase] = std::max(watch.peak_kib[phase].load(), now);
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    std::optional<std::string> body;
    std::thread waiter([&] {
        auto deadline = Clock::now() + 300s;
        while (!loop_ended && Clock::now() < deadline) {
            if ((body = server.wait_post("/result", 100ms)))
                break;
        }
        app.exit(body ? 0 : 1);
    });

    char* shell_argv[] = { argv[0], nullptr };
    int code = app.run(1, shell_argv);
    loop_ended = true;
    waiter.join();
    sampler.join();
    for (auto& sender : senders)
        sender.join();
    (void)argc;

    if (!body) {
        std::fprintf(stderr, "channel: the page reported no result (shell exit code %d)\n", code);
        return 1;
    }
    auto result = nlohmann::json::parse(*body, nullptr, false);
    if (!result.is_object() || result.contains("error")) {
        std::fprintf(stderr, "channel: the page failed: %s\n", body->c_str());
        return 1;
    }

    std::vector<double> rates;
    double total_bytes = 0;
    double total_ms = 0;
    for (const auto& round : result["rounds"]) {
        rates.push_back(mb_per_s(round["bytes"].get<double>(), round["ms"].get<double>()));
        total_bytes += round["bytes"].get<double>();
        total_ms += round["ms"].get<double>();
    }
    double slowest = *std::min_element(rates.begin(), rates.end());
    double fast_gap = ms_of(watch.longest_gap[Fast]);
    double slow_gap = ms_of(watch.longest_gap[Slow]);
    bool met = slowest >= GOAL_MB_PER_S && fast_gap <= GOAL_BLOCK_MS && slow_gap <= GOAL_BLOCK_MS;
    std::printf("channel: %d B messages, %zu x %.0f MiB: %.0f MB/s sustained (slowest round %.0f MB/s), longest main-loop gap "
                "%.1f ms, %.1f ms under a slow page (goal >= %.0f MB/s, gap <= %.0f ms) %s\n",
        result["size"].get<int>(), rates.size(), total_bytes / static_cast<double>(rates.size()) / (1024.0 * 1024.0),
        mb_per_s(total_bytes, total_ms), slowest, fast_gap, slow_gap, GOAL_MB_PER_S, GOAL_BLOCK_MS, met ? "MET" : "MISSED");
    std::string rounds_text;
    for (double rate : rates)
        rounds_text += fmt::format("{}{:.0f}", rounds_text.empty() ? "" : " ", rate);
    std::printf("  rounds (MB/s, 1 MB = 10^6 B): %s\n", rounds_text.c_str());
    const auto& slow = result["slow"];
    std::printf("  slow page (works on every message): %.0f MiB at %.0f MB/s, the page being the bottleneck\n",
        slow["bytes"].get<double>() / (1024.0 * 1024.0), mb_per_s(slow["bytes"].get<double>(), slow["ms"].get<double>()));
    std::printf("  this process's anonymous resident memory: %.0f MiB at the first flood, peak %.0f MiB with the counting page, "
                "%.0f MiB with the slow page\n",
        mib(watch.before_kib), mib(watch.peak_kib[Fast]), mib(watch.peak_kib[Slow]));
    return code;
}
