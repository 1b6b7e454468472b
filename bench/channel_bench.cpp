// Native -> page channel throughput. This program embeds the shell itself (development
// configuration, pointed at a page it serves on loopback) and grants itself one command,
// bench_flood, which sends a number of messages of a given size down a page's channel from a
// separate thread, then answers. The page counts the bytes that reach channel.onmessage and times
// each flood up to the answer (an answer never overtakes the messages sent before it).
//
// A GLib timeout every TICK on the GTK main thread records the longest gap between two ticks
// while the measured floods run: the longest time the main loop was blocked, plus at most TICK.

#include <algorithm>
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

// One warm-up flood, then three measured floods of 128 MiB in 4 KiB messages.
constexpr const char* PAGE = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Channel benchmark</title></head><body>
<p>Channel throughput benchmark.</p>
<script>
const SIZE = 4096;
const ROUNDS = 3;
const MESSAGES_PER_ROUND = 32768;

function post(value) {
  return fetch("/result", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) });
}

async function flood(count, measured) {
  const bridge = window.__VANTORIX__;
  let bytes = 0;
  let messages = 0;
  const channel = new bridge.Channel();
  channel.onmessage = function (message) { bytes += message.length; messages++; };
  const start = performance.now();
  const answer = await bridge.invoke("bench_flood", { channel: channel, count: count, size: SIZE, measured: measured });
  const ms = performance.now() - start;
  if (answer.sent !== count || messages !== count || bytes !== count * SIZE) {
    throw new Error("sent " + answer.sent + ", received " + messages + " messages and " + bytes + " bytes of " + count);
  }
  return { bytes: bytes, ms: ms };
}

async function run() {
  await flood(2048, false);
  const rounds = [];
  for (let i = 0; i < ROUNDS; i++) rounds.push(await flood(MESSAGES_PER_ROUND, true));
  return { size: SIZE, rounds: rounds };
}

addEventListener("load", function () {
  setTimeout(function () {
    run().then(post, function (error) { post({ error: String(error && error.message || error) }); });
  }, 300);
});
</script>
</body></html>)";

// Main-loop watch; touched on the main thread only, apart from the flag.
struct LoopWatch {
    std::atomic<bool> watching { false };
    Clock::time_point last_tick;
    Clock::duration longest_gap {};
    std::uint64_t ticks = 0;
};

// Anonymous resident memory of this process, sampled from its own thread so that the main loop
// is not disturbed: the figure at the first flood and the peak during the floods show how much
// the path to the page buffers.
struct MemoryWatch {
    std::atomic<long> before_kib { -1 };
    std::atomic<long> peak_kib { 0 };
};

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

    LoopWatch watch;
    MemoryWatch memory;
    std::mutex senders_mutex;
    std::vector<std::thread> senders;

    shell::ShellHooks hooks;
    hooks.setup = [&] {
        watch.last_tick = Clock::now();
        g_timeout_add(static_cast<guint>(TICK.count()), +[](gpointer data) -> gboolean {
            auto* watch = static_cast<LoopWatch*>(data);
            auto now = Clock::now();
            if (watch->watching) {
                watch->longest_gap = std::max(watch->longest_gap, now - watch->last_tick);
                ++watch->ticks;
            }
            watch->last_tick = now;
            return G_SOURCE_CONTINUE;
        }, &watch);
    };
    hooks.invoke = [&](const std::shared_ptr<shell::Invocation>& invocation) {
        if (invocation->command() != COMMAND)
            return false;
        shell::Args args(COMMAND, invocation->args());
        auto handle = args.string("channel");
        auto count = args.integer("count");
        auto size = args.integer("size");
        auto measured = args.optional_boolean("measured");
        if (!handle || !count || !size || !measured) {
            invocation->reject(!handle ? handle.error() : !count ? count.error() : !size ? size.error() : measured.error());
            return true;
        }
        auto id = shell::parse_channel_handle(*handle);
        if (!id || *count < 0 || *size < 0) {
            invocation->reject(fmt::format("Invalid invocation of {}: bad channel, count or size", COMMAND));
            return true;
        }
        auto channel = invocation->webview()->channel(*id);
        if (memory.before_kib < 0)
            memory.before_kib = status_kib("self", "RssAnon").value_or(0);
        if (measured->value_or(false) && !watch.watching.exchange(true))
            watch.last_tick = Clock::now();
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
            if (memory.before_kib >= 0)
                memory.peak_kib = std::max(memory.peak_kib.load(), status_kib("self", "RssAnon").value_or(0));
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
        watch.watching = false;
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
        double bytes = round["bytes"].get<double>();
        double ms = round["ms"].get<double>();
        rates.push_back(bytes / (ms / 1000.0) / 1e6);
        total_bytes += bytes;
        total_ms += ms;
    }
    double sustained = total_bytes / (total_ms / 1000.0) / 1e6;
    double slowest = *std::min_element(rates.begin(), rates.end());
    double longest_block = std::chrono::duration<double, std::milli>(watch.longest_gap).count();
    bool met = slowest >= GOAL_MB_PER_S && longest_block <= GOAL_BLOCK_MS;
    std::printf("channel: %d B messages, %zu x %.0f MiB: %.0f MB/s sustained (slowest round %.0f MB/s), longest main-loop gap "
                "%.1f ms (goal >= %.0f MB/s, gap <= %.0f ms) %s\n",
        result["size"].get<int>(), rates.size(), total_bytes / static_cast<double>(rates.size()) / (1024.0 * 1024.0), sustained,
        slowest, longest_block, GOAL_MB_PER_S, GOAL_BLOCK_MS, met ? "MET" : "MISSED");
    std::string rounds_text;
    for (double rate : rates)
        rounds_text += fmt::format("{}{:.0f}", rounds_text.empty() ? "" : " ", rate);
    std::printf("  rounds (MB/s, 1 MB = 10^6 B): %s; %llu ticks of %lld ms watched\n", rounds_text.c_str(),
        static_cast<unsigned long long>(watch.ticks), static_cast<long long>(TICK.count()));
    std::printf("  this process's anonymous resident memory: %.0f MiB at the first flood, peak %.0f MiB during the floods\n",
        static_cast<double>(memory.before_kib) / 1024.0, static_cast<double>(memory.peak_kib) / 1024.0);
    return code;
}
