// The activity log's cost on the streamed-command path, run on demand (bench/run activity).
//
// Every run goes the whole way a page's streamed command goes: the redemption at a loopback
// authorization endpoint, admission, spawn, the output pump into a channel that counts and drops,
// and the end of the run. The same runs are made with the activity log on and off, interleaved,
// so drift on the machine falls on both alike.
//
//  1. Throughput: 256 MiB of ASCII from `head -c | tr`, from the call to the end of the run,
//     5 runs per arm: MB/s (10^6 B). Goal: the log costs under 1 %.
//  2. Spawn to first event: `echo hi`, from the call to the first event at the channel, 200 runs
//     per arm, medians. Goal: the log costs under 0.1 ms per operation.
//  Each of the two has three arms in rotating order: log off, log on, log off again. The two arms
//  without the log differ only by chance, which shows the noise the cost is read against.
//  3. The call that records a line, on the calling thread, while the writer writes: mean of
//     100,000 calls; and the writer's own time per line.
//
//   activity_bench [throughput] [spawn] [record]     (all when none is named)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "activity/activity.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "stream/stream_command.h"
#include "stream/stream_lifecycle.h"

using namespace vantorix;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

constexpr long long THROUGHPUT_BYTES = 256LL * 1024 * 1024;
constexpr int THROUGHPUT_RUNS = 5;
constexpr int SPAWN_RUNS = 200;
constexpr int RECORD_CALLS = 100'000;
constexpr double GOAL_THROUGHPUT_COST = 0.01;
constexpr double GOAL_PER_OPERATION_MS = 0.1;

// A page channel that counts what reaches it and notes when the first message came.
class CountingChannel final : public shell::Channel {
public:
    bool send(const json& message) override { return send_serialized(message.dump()); }
    bool send_serialized(std::string text) override
    {
        if (m_bytes.fetch_add(text.size()) == 0) {
            std::lock_guard lock(m_mutex);
            m_first = Clock::now();
        }
        return true;
    }
    std::uint64_t id() const override { return 1; }
    std::optional<Clock::time_point> first() const
    {
        std::lock_guard lock(m_mutex);
        return m_first;
    }

private:
    std::atomic<std::size_t> m_bytes { 0 };
    mutable std::mutex m_mutex;
    std::optional<Clock::time_point> m_first;
};

class BenchWebview final : public shell::Webview {
public:
    explicit BenchWebview(std::string url)
        : m_url(std::move(url))
    {
    }
    std::string label() const override { return "main"; }
    std::expected<std::string, std::string> current_url() const override { return m_url; }
    std::expected<void, std::string> navigate(const std::string&) override { return {}; }
    std::expected<void, std::string> set_focus() override { return {}; }
    std::shared_ptr<shell::Channel> channel(std::uint64_t) override { return nullptr; }

private:
    std::string m_url;
};

class Endpoint {
public:
    Endpoint()
    {
        m_server.Post("/api/desktop/authorized-operation",
            [](const httplib::Request&, httplib::Response& response) { response.set_content(R"({"approved":true})", "application/json"); });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~Endpoint()
    {
        m_server.stop();
        m_thread.join();
    }
    std::string page_url() const { return fmt::format("http://localhost:{}/", m_port); }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

struct Bench {
    runtime::Runtime runtime;
    Endpoint endpoint;
    std::shared_ptr<stream_lifecycle::StreamLifecycle> lifecycle = std::make_shared<stream_lifecycle::StreamLifecycle>();
    std::shared_ptr<shell::Webview> webview = std::make_shared<BenchWebview>(endpoint.page_url());
    std::filesystem::path directory;
    std::shared_ptr<activity::ActivityLog> log;
    int next_id = 0;

    Bench()
    {
        char pattern[] = "/tmp/vantorix-activity-bench-XXXXXX";
        directory = ::mkdtemp(pattern);
        log = std::make_shared<activity::ActivityLog>(activity::Settings { .directory = directory });
    }
    ~Bench()
    {
        log.reset();
        std::filesystem::remove_all(directory);
    }

    // One whole run; answers (seconds to its end, ms to its first event).
    std::pair<double, double> run(const std::string& command, bool logged)
    {
        auto channel = std::make_shared<CountingChannel>();
        stream_command::AuthorizedStreamRequest request;
        request.lifecycle = lifecycle;
        request.window = webview;
        request.authorization_id = std::string(64, 'a');
        request.message = { { "type", "command" }, { "commandId", fmt::format("run-{}", ++next_id) }, { "command", command },
            { "timeout", 600000 } };
        request.event_channel = channel;
        request.arguments = json::object();
        request.page_generation = lifecycle->generation();
        request.origin = activity::page_origin(webview.get());
        stream_command::Facilities facilities;
        if (logged)
            facilities.activity = log;
        auto start = Clock::now();
        auto result = asio::co_spawn(runtime.executor(), stream_command::respond_authorized_stream_command(std::move(request), std::move(facilities)),
            asio::use_future)
                          .get();
        auto end = Clock::now();
        if (!result) {
            fmt::print(stderr, "run failed: {}\n", result.error().dump());
            std::exit(1);
        }
        auto first = channel->first().value_or(end);
        return { std::chrono::duration<double>(end - start).count(), std::chrono::duration<double, std::milli>(first - start).count() };
    }
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Three arms run in rotating order (off, on, off'): the two arms without the log show how far
// apart identical runs land on this machine, the noise the log's cost is read against.
struct Arms {
    std::vector<double> off, on, control;
};

template <class Measure>
Arms run_arms(int rounds, Measure measure)
{
    Arms arms;
    for (int i = 0; i < rounds; ++i)
        for (int k = 0; k < 3; ++k) {
            switch ((i + k) % 3) {
            case 0: arms.off.push_back(measure(false)); break;
            case 1: arms.on.push_back(measure(true)); break;
            case 2: arms.control.push_back(measure(false)); break;
            }
        }
    return arms;
}

bool throughput(Bench& bench)
{
    auto command = fmt::format("head -c {} /dev/zero | tr '\\0' 'a'", THROUGHPUT_BYTES);
    bench.run(command, false); // warm-up
    auto arms = run_arms(THROUGHPUT_RUNS, [&](bool logged) {
        auto [seconds, first] = bench.run(command, logged);
        return static_cast<double>(THROUGHPUT_BYTES) / 1e6 / seconds;
    });
    double off = median(arms.off), on = median(arms.on), control = median(arms.control);
    double without = (off + control) / 2;
    double cost = (without - on) / without;
    double noise = std::abs(off - control) / without;
    bool met = cost < GOAL_THROUGHPUT_COST;
    // When identical arms differ by more than the goal, the machine cannot show the goal either way.
    const char* verdict = noise >= GOAL_THROUGHPUT_COST ? "INCONCLUSIVE (noise above the goal)" : met ? "MET"
                                                                                                      : "MISSED";
    auto list = [](const std::vector<double>& values) {
        std::string text;
        for (double v : values)
            text += fmt::format(" {:.0f}", v);
        return text;
    };
    fmt::print("\n== Throughput, 256 MiB through a streamed command (median of {} per arm) ==\n", THROUGHPUT_RUNS);
    fmt::print("log off:        {:7.1f} MB/s   runs:{}\n", off, list(arms.off));
    fmt::print("log on:         {:7.1f} MB/s   runs:{}\n", on, list(arms.on));
    fmt::print("log off again:  {:7.1f} MB/s   runs:{}\n", control, list(arms.control));
    fmt::print("cost of the log: {:+.2f} %  (noise between the two arms without it: {:.2f} %)  goal < 1 %  {}\n", cost * 100, noise * 100,
        verdict);
    return met;
}

bool spawn(Bench& bench)
{
    for (int i = 0; i < 10; ++i)
        bench.run("echo hi", i % 2);
    auto arms = run_arms(SPAWN_RUNS, [&](bool logged) { return bench.run("echo hi", logged).second; });
    double off = median(arms.off), on = median(arms.on), control = median(arms.control);
    double cost = on - (off + control) / 2;
    double noise = std::abs(off - control);
    bool met = cost < GOAL_PER_OPERATION_MS;
    const char* verdict = noise >= GOAL_PER_OPERATION_MS ? "INCONCLUSIVE (noise above the goal)" : met ? "MET"
                                                                                                       : "MISSED";
    fmt::print("\n== Call to first event, `echo hi` with redemption (median of {} per arm) ==\n", SPAWN_RUNS);
    fmt::print("log off:        {:.3f} ms\nlog on:         {:.3f} ms\nlog off again:  {:.3f} ms\n", off, on, control);
    fmt::print("cost of the log: {:+.3f} ms per operation  (noise between the two arms without it: {:.3f} ms)  goal < 0.1 ms  {}\n", cost,
        noise, verdict);
    return met;
}

bool record(Bench& bench)
{
    Clock::duration spent {};
    Clock::duration catching_up {};
    for (int batch = 0; batch < RECORD_CALLS / 5000; ++batch) {
        auto start = Clock::now();
        for (int i = 0; i < 5000; ++i) {
            activity::Entry entry;
            entry.origin = "http://localhost:3000";
            entry.operation = "stream_command";
            entry.details = { { "command", "npm test -- --watch=false" }, { "cwd", "/home/user/project" }, { "commandId", "c1" } };
            entry.authorization_id = std::string(64, 'a');
            entry.digest = std::string(64, 'b');
            entry.outcome = "exited";
            entry.exit_code = 0;
            bench.log->record(std::move(entry));
        }
        auto recorded = Clock::now();
        spent += recorded - start;
        // Between batches the writer catches up, so the calls measure recording, not a full queue.
        bench.log->flush();
        catching_up += Clock::now() - recorded;
    }
    double per_call_us = std::chrono::duration<double, std::micro>(spent).count() / RECORD_CALLS;
    double writer_us = std::chrono::duration<double, std::micro>(spent + catching_up).count() / RECORD_CALLS;
    bool met = per_call_us / 1000 < GOAL_PER_OPERATION_MS;
    fmt::print("\n== Recording a line on the calling thread while the writer writes (mean of {}) ==\n", RECORD_CALLS);
    fmt::print("{:.2f} us per line, building the entry included  (goal < 100 us)  {}\n", per_call_us, met ? "MET" : "MISSED");
    fmt::print("the writer thread, formatting and one write(2) per line: at most {:.2f} us per line (from the first record of a batch to its flush)\n",
        writer_us);
    return met;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> wanted(argv + 1, argv + argc);
    auto wants = [&](const char* name) { return wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end(); };
    Bench bench;
    bool met = true;
    if (wants("throughput"))
        met = throughput(bench) && met;
    if (wants("spawn"))
        met = spawn(bench) && met;
    if (wants("record"))
        met = record(bench) && met;
    fmt::print("\nactivity_bench: {}\n", met ? "MET" : "MISSED");
    return 0;
}
