// Streamed-command benchmarks, run on demand (bench/stream/run):
//
//  1. Throughput, child output to serialised events at an in-process sink, for 256 MiB of ASCII
//     text and of mixed UTF-8 text, side by side with:
//       - the pipe limit: the same bytes through `cat | cat > /dev/null`;
//       - a plain blocking C++ pipe reader with the same decoder and escaper (the yardstick for
//         the pump: goal at least 0.8x), and the same reader with nlohmann's dump and with
//         RapidJSON's writer in place of the escaper (the escaper choice);
//       - a Node.js reader (child_process.spawn, JSON.stringify per chunk; goal at least 1.3x).
//  2. Spawn to first event for `echo hi` against a bare posix_spawn of the same shell line
//     reading its first byte (median of 100; goal within 1 ms).
//  3. A fast child (`yes`) into a receiver that drains slowly: queued bytes and resident memory
//     stay bounded.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#if __has_include(<rapidjson/writer.h>)
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#define HAVE_RAPIDJSON 1
#endif

#include "runtime/runtime.h"
#include "stream/child.h"
#include "stream/output_pump.h"
#include "stream/platform.h"
#include "stream/stream_events.h"
#include "stream/stream_utf8.h"

extern char** environ;

using namespace vantorix;
using namespace vantorix::stream_lifecycle;
using Clock = std::chrono::steady_clock;

namespace {

// 256 MiB is 268,435,456 bytes, and every rate below divides this fixed figure by 10^6, so each
// rate is in decimal megabytes per second of child output.
constexpr std::size_t INPUT_BYTES = 256u * 1024 * 1024;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
// For example, 268,435,456 bytes in 2.0 s gives about 134 MB/s.
double mb_per_s(std::size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

// Wraps the text in single quotes so the shell takes it literally; each embedded quote becomes
// '\'' (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// 256 MiB of text: lines of ASCII words (with the odd quote and tab), or lines mixing accented
// Latin, Cyrillic, CJK and emoji with ASCII.
void write_input(const std::filesystem::path& path, bool mixed)
{
    // Fixed seeds (1 for ASCII, 2 for mixed) make each input file the same on every run, so
    // results from different runs compare like for like.
    std::mt19937 random(mixed ? 2 : 1);
    static const std::vector<std::string> ascii_words = { "stream", "output", "build", "error:", "\"quoted\"", "path/to/file.cpp",
        "\tindent", "12345", "warning", "C:\\dir", "ok", "linking", "[100%]" };
    static const std::vector<std::string> mixed_words = { "caf\xC3\xA9", "na\xC3\xAFve", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xF0\x9F\x98\x80", "\xE2\x82\xAC"
                                                                    "42",
        "ascii", "r\xC3\xA9sum\xC3\xA9", "\xCE\xB1\xCE\xB2\xCE\xB3",
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4", "plain", "text" };
    const auto& words = mixed ? mixed_words : ascii_words;
    std::string block;
    block.reserve(1 << 20);
    std::ofstream out(path, std::ios::binary);
    std::size_t written = 0;
    while (written < INPUT_BYTES) {
        block.clear();
        while (block.size() < (1 << 20) - 256) {
            // Each line aims for 40 to 119 bytes; words are appended until the line reaches that
            // length, so the last word can carry it past the target before the newline.
            std::size_t line = 40 + random() % 80;
            std::size_t start = block.size();
            while (block.size() - start < line) {
                block += words[random() % words.size()];
                block += ' ';
            }
            block += '\n';
        }
        // The final block is cut so the file holds exactly INPUT_BYTES, which every reader's rate
        // and loss check assume.
        std::size_t take = std::min(block.size(), INPUT_BYTES - written);
        out.write(block.data(), static_cast<std::streamsize>(take));
        written += take;
    }
}

// A sink that counts and drops, as a receiver that keeps up would.
class CountingSink final : public EventSink {
public:
    // Counts the serialised length and the event count, and stamps the time of the first event
    // only once; spawn_latency reads that stamp.
    bool send(std::string json_text) override
    {
        m_bytes += json_text.size();
        ++m_events;
        if (!m_first)
            m_first = Clock::now();
        return true;
    }
    // This sink always reports room and its wait finishes at once, so the pump is never held back
    // by the receiver in these runs.
    bool has_room() override { return true; }
    asio::awaitable<void> wait_for_room() override { co_return; }

    std::size_t bytes() const { return m_bytes; }
    std::optional<Clock::time_point> first() const { return m_first; }

private:
    std::size_t m_bytes = 0;
    std::size_t m_events = 0;
    std::optional<Clock::time_point> m_first;
};

platform::Command shell_line(const std::string& line)
{
    return platform::build_command(line, std::nullopt, std::nullopt, platform::StdinMode::Inherit);
}

// Spawns `sh -c line` with stdout on a blocking pipe; answers (pid, read end).
std::pair<pid_t, int> spawn_reading(const std::string& line, const char* flag = "-c")
{
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 file action gives the child a
    // plain copy on fd 1, which survives exec, so the child keeps only its stdout.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The argv pointers point into args, which outlives the posix_spawn call below.
    std::vector<std::string> args { "/bin/sh", flag, line };
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
    // The parent closes its write end next; without that, read would never see end of file after
    // the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawn reports failure through its return value rather than errno.
    if (rc != 0)
        throw std::runtime_error("posix_spawn");
    return { pid, fds[0] };
}

enum class Serializer { Escaper,
    Nlohmann,
    RapidJson };

// The yardstick: a blocking 4 KiB reader doing the same decode and serialisation.
double plain_reader(const std::filesystem::path& file, Serializer serializer)
{
    auto start = Clock::now();
    auto [pid, fd] = spawn_reading("cat " + shell_quote(file.string()));
    // The read size comes from the stream headers, so this reader and the pump read in chunks of
    // the same size.
    std::array<char, READ_BUFFER_BYTES> buffer;
    stream_utf8::Utf8Stream decoder;
    OutputEventWriter event;
    std::size_t produced = 0;
    std::vector<std::string> sink; // each event lands in a container and is dropped, like CountingSink
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // EINTR is retried; end of file (0) or any other error ends the loop.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
        std::string text;
        switch (serializer) {
        // Escaper: the writer is begun with the chunk's size, then the decoder writes decoded text
        // into it; an event is taken only when decode_to reports true.
        case Serializer::Escaper:
            event.begin(OutputStream::Stdout, bytes.size());
            if (decoder.decode_to(bytes, event))
                text = event.take();
            break;
        case Serializer::Nlohmann:
            if (auto decoded = decoder.decode(bytes)) {
                // ordered_json keeps "type" before "data", so the output has the same key order as
                // the escaper's event.
                nlohmann::ordered_json value;
                value["type"] = "stdout";
                value["data"] = std::move(*decoded);
                text = value.dump();
            }
            break;
        case Serializer::RapidJson:
#ifdef HAVE_RAPIDJSON
            if (auto decoded = decoder.decode(bytes)) {
                rapidjson::StringBuffer out;
                rapidjson::Writer<rapidjson::StringBuffer> writer(out);
                writer.StartObject();
                writer.Key("type");
                writer.String("stdout");
                writer.Key("data");
                writer.String(decoded->data(), static_cast<rapidjson::SizeType>(decoded->size()));
                writer.EndObject();
                text.assign(out.GetString(), out.GetSize());
            }
#endif
            break;
        }
        // Each event wraps the decoded text in JSON, so a complete run produces more than
        // INPUT_BYTES; the check after the loop treats a total below that as lost output.
        produced += text.size();
        // The event is moved into a container and dropped at once, so each serialiser pays the
        // same hand-off cost as events reaching CountingSink.
        sink.push_back(std::move(text));
        sink.clear();
    }
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    if (produced < INPUT_BYTES)
        throw std::runtime_error("the plain reader lost output");
    return mb_per_s(INPUT_BYTES, seconds_since(start));
}

// The time includes spawning cat; co_spawn runs stream_until_exit on the runtime's io context, and
// use_future's get blocks this thread until the pump returns.
double pump_reader(runtime::Runtime& runtime, const std::filesystem::path& file)
{
    auto start = Clock::now();
    auto child = spawn_owned(shell_line("cat " + shell_quote(file.string())));
    if (!child)
        throw std::runtime_error(child.error());
    CountingSink sink;
    auto result = asio::co_spawn(runtime.io(), stream_until_exit(*child, std::nullopt, sink), asio::use_future).get();
    double rate = mb_per_s(INPUT_BYTES, seconds_since(start));
    // The run counts only if the pump ended with PumpExited and the sink saw at least INPUT_BYTES
    // of serialised output.
    if (!std::holds_alternative<PumpExited>(result) || sink.bytes() < INPUT_BYTES)
        throw std::runtime_error("the pump did not finish cleanly");
    return rate;
}

double pipe_limit(const std::filesystem::path& file)
{
    auto start = Clock::now();
    std::string line = "cat " + shell_quote(file.string()) + " | cat > /dev/null";
    // std::system goes through /bin/sh, so a nonzero status covers a failing cat or a failing
    // shell alike.
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("cat | cat failed");
    return mb_per_s(INPUT_BYTES, seconds_since(start));
}

// Expects the script to print one number, its rate, on stdout, with stderr discarded; no popen, a
// nonzero exit or empty output gives nullopt, shown as n/a.
std::optional<double> node_reader(const std::filesystem::path& script, const std::filesystem::path& file)
{
    std::string line = "node " + shell_quote(script.string()) + " " + shell_quote(file.string()) + " 2>/dev/null";
    std::FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    char buffer[256] = {};
    std::string out;
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    if (::pclose(pipe) != 0 || out.empty())
        return std::nullopt;
    return std::stod(out);
}

// Takes a copy and sorts it; with an even count the upper middle value is taken, e.g. four values
// give the element at index 2.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void throughput(runtime::Runtime& runtime, const std::filesystem::path& dir, const std::filesystem::path& node_script)
{
    constexpr int RUNS = 4;
    fmt::print("\n== Throughput: 256 MiB through 4 KiB reads to serialised events (best of {}) ==\n", RUNS);
    fmt::print("{:<8} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10} {:>10}\n", "input", "pipe", "plain", "nlohmann", "rapidjson",
        "pump", "node", "pump/plain", "pump/node");
    for (bool mixed : { false, true }) {
        auto file = dir / (mixed ? "mixed.txt" : "ascii.txt");
        write_input(file, mixed);
        // Warm the page cache so every reader starts equal.
        pipe_limit(file);
        // Rounds interleave the readers, so drifting load on the machine hits all of them alike.
        double pipe = 0, plain = 0, nlohmann = 0, rapid = 0, pump = 0;
        std::optional<double> node;
        // Rounds run every reader in turn and keep each reader's best rate, so a slow round caused
        // by outside load does not count against one reader alone.
        for (int round = 0; round < RUNS; ++round) {
            pipe = std::max(pipe, pipe_limit(file));
            plain = std::max(plain, plain_reader(file, Serializer::Escaper));
            nlohmann = std::max(nlohmann, plain_reader(file, Serializer::Nlohmann));
#ifdef HAVE_RAPIDJSON
            rapid = std::max(rapid, plain_reader(file, Serializer::RapidJson));
#endif
            pump = std::max(pump, pump_reader(runtime, file));
            // node stays empty only if every round failed; one good round is enough to fill its
            // column.
            if (auto rate = node_reader(node_script, file))
                node = std::max(node.value_or(0), *rate);
        }
        // rapid stays 0 when RapidJSON was not found at build time, so its column prints n/a.
        fmt::print("{:<8} {:>10.0f} {:>10.0f} {:>10.0f} {:>10} {:>10.0f} {:>10} {:>10.2f} {:>10}\n", mixed ? "mixed" : "ascii", pipe,
            plain, nlohmann, rapid > 0 ? fmt::format("{:.0f}", rapid) : "n/a", pump, node ? fmt::format("{:.0f}", *node) : "n/a",
            pump / plain, node ? fmt::format("{:.2f}", pump / *node) : "n/a");
        // Each input file is removed after its row, so only one 256 MiB file exists at a time.
        std::filesystem::remove(file);
    }
    fmt::print("(MB/s of child output; goals: pump/plain >= 0.8, pump/node >= 1.3)\n");
}

void spawn_latency(runtime::Runtime& runtime)
{
    constexpr int RUNS = 100;
    std::vector<double> bare;
    std::vector<double> ours;
    for (int i = 0; i < RUNS; ++i) {
        {
            auto start = Clock::now();
            // "-lc" passes -l and -c together, so /bin/sh runs as a login shell with echo hi as
            // its command.
            auto [pid, fd] = spawn_reading("echo hi", "-lc");
            char byte;
            // Reads one byte, retrying on EINTR; the clock stops at the first byte, or at end of
            // file or an error.
            while (::read(fd, &byte, 1) < 0 && errno == EINTR) { }
            bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            ::close(fd);
            ::waitpid(pid, nullptr, 0);
        }
        {
            auto start = Clock::now();
            auto command = shell_line("echo hi");
            auto child = spawn_owned(command);
            if (!child)
                throw std::runtime_error(child.error());
            CountingSink sink;
            asio::co_spawn(runtime.io(), stream_until_exit(*child, std::nullopt, sink), asio::use_future).get();
            // Measured from before the command is built, to the first event the sink stamped.
            ours.push_back(std::chrono::duration<double, std::milli>(*sink.first() - start).count());
        }
    }
    double bare_median = median(bare);
    double ours_median = median(ours);
    fmt::print("\n== Spawn to first event, `echo hi` with {} -lc (median of {}) ==\n", platform::get_shell_config().shell, RUNS);
    fmt::print("bare posix_spawn to first byte: {:.3f} ms\npump to first event:            {:.3f} ms\ndifference:                     {:+.3f} ms "
               "(goal: within 1 ms)\n",
        bare_median, ours_median, ours_median - bare_median);
}

long resident_kib()
{
    // VmRSS is given in kB; stol skips the leading spaces and stops at " kB". If no VmRSS line is
    // found, 0 is returned.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

// A receiver draining at a fixed rate, with a high-water mark like the web view's queue.
class SlowSink final : public EventSink {
public:
    SlowSink(std::size_t high_water, double drain_mb_per_s)
        : m_high_water(high_water)
        , m_rate(drain_mb_per_s)
    {
        // The drain thread starts after the other members are set; m_stop is already false when it
        // first looks.
        m_thread = std::thread([this] { drain(); });
    }
    ~SlowSink() override
    {
        // The drain loop checks m_stop about every 2 ms, so join waits no longer than one sleep
        // plus one drain pass.
        m_stop = true;
        m_thread.join();
    }
    bool send(std::string json_text) override
    {
        std::lock_guard lock(m_mutex);
        // send never refuses; the queue stays near the high-water mark only because the pump asks
        // has_room and wait_for_room before sending.
        m_queued += json_text.size();
        m_max_queued = std::max(m_max_queued, m_queued);
        m_queue.push_back(std::move(json_text));
        return true;
    }
    bool has_room() override
    {
        std::lock_guard lock(m_mutex);
        return m_queued < m_high_water;
    }
    asio::awaitable<void> wait_for_room() override
    {
        // Polls every 1 ms on a timer bound to the coroutine's own executor, so waiting suspends
        // the coroutine and leaves the io thread free.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!has_room()) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    std::size_t max_queued()
    {
        std::lock_guard lock(m_mutex);
        return m_max_queued;
    }

private:
    void drain()
    {
        auto start = Clock::now();
        std::size_t drained = 0;
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // allowed is a running total since start; for example, after 0.5 s at 200 MB/s, up to
            // 100,000,000 bytes may have been drained in all.
            auto allowed = static_cast<std::size_t>(seconds_since(start) * m_rate * 1e6);
            std::lock_guard lock(m_mutex);
            // Whole events are popped, so drained can pass allowed by up to one event's size; the
            // next pass drains correspondingly less.
            while (!m_queue.empty() && drained < allowed) {
                drained += m_queue.front().size();
                m_queued -= m_queue.front().size();
                m_queue.pop_front();
            }
        }
    }

    std::size_t m_high_water;
    double m_rate;
    std::mutex m_mutex;
    std::deque<std::string> m_queue;
    std::size_t m_queued = 0;
    std::size_t m_max_queued = 0;
    // m_stop is atomic because the destructor writes it on one thread while drain reads it on
    // another.
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

void backpressure(runtime::Runtime& runtime)
{
    constexpr std::size_t HIGH_WATER = 16u * 1024 * 1024;
    constexpr std::size_t TOTAL = 512u * 1024 * 1024;
    constexpr double DRAIN_MB_PER_S = 200;
    long before = resident_kib();
    auto start = Clock::now();
    // yes | head -c gives exactly TOTAL bytes of "y\n" lines, produced far faster than the sink
    // drains them.
    auto child = spawn_owned(shell_line(fmt::format("yes | head -c {}", TOTAL)));
    if (!child)
        throw std::runtime_error(child.error());
    SlowSink sink(HIGH_WATER, DRAIN_MB_PER_S);
    // The watcher writes peak every 5 ms and main reads it only after join; the baseline is taken
    // before the child is spawned.
    std::atomic<long> peak = 0;
    std::atomic<bool> done = false;
    std::thread watch([&] {
        while (!done) {
            peak = std::max(peak.load(), resident_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    asio::co_spawn(runtime.io(), stream_until_exit(*child, std::nullopt, sink), asio::use_future).get();
    done = true;
    watch.join();
    fmt::print("\n== Backpressure: `yes`, 512 MiB into a receiver draining {} MB/s, high-water mark 16 MiB ==\n", DRAIN_MB_PER_S);
    // Growth is the peak VmRSS minus the reading before the spawn, in KiB, divided by 1024 to give
    // MiB.
    fmt::print("elapsed {:.2f} s; most queued {:.1f} MiB; resident memory grew by at most {:.1f} MiB\n", seconds_since(start),
        static_cast<double>(sink.max_queued()) / (1 << 20), static_cast<double>(peak - before) / 1024);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> selected(argv + 1, argv + argc);
    // With no arguments every benchmark runs; a name that matches none of the three is ignored.
    auto wants = [&](std::string_view name) { return selected.empty() || std::find(selected.begin(), selected.end(), name) != selected.end(); };
    // The process id in the directory name keeps runs started at the same time from sharing files.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("vantorix-stream-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto node_script = std::filesystem::path(BENCH_SOURCE_DIR) / "node_reader.js";
    runtime::Runtime runtime(2);
    int status = 0;
    // An exception in any benchmark skips the rest and sets status 1; the temporary directory is
    // still removed below.
    try {
        if (wants("throughput"))
            throughput(runtime, dir, node_script);
        if (wants("spawn"))
            spawn_latency(runtime);
        if (wants("backpressure"))
            backpressure(runtime);
    } catch (const std::exception& error) {
        fmt::print(stderr, "stream_bench: {}\n", error.what());
        status = 1;
    }
    std::filesystem::remove_all(dir);
    return status;
}
