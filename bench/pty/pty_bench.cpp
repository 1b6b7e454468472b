// Terminal sessions against the yardstick of a plain forkpty reader (blocking reads, no decoding,
// no channel): throughput, bytes lost at exit, keystroke echo latency, and the cost of idle
// sessions.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pty/pty_manager.h"
#include "stream/termination.h"

using namespace vantorix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the text the session sends, as a page channel with room to spare would receive it.
class CountingSink final : public stream_lifecycle::EventSink {
public:
    // Measures the terminal sessions of pty::PtyManager against a direct forkpty loop running the
    // same commands, in four parts chosen on the command line: throughput on 256 MiB of output,
    // runs whose output count is off over seq, keystroke echo latency, and CPU and thread wake-ups
    // of 20 idle sessions. Each session's messages pass through a Forward into a CountingSink,
    // which counts decoded bytes and wakes its waiters on every message, while the sessions run on
    // Runtime's two io threads. Each part waits for its sessions' exit messages and then calls
    // wait_until_empty before it returns. Results are printed as text lines.
    bool send(std::string json_text) override
    {
        // send may run on the Runtime's io threads while the main thread waits in wait_exit or
        // wait_text, so all state is read and written under m_mutex.
        std::lock_guard lock(m_mutex);
        // Each message arrives as JSON string text, so the exit message {"exitCode":... appears
        // quoted with its inner quotes escaped; it sets m_exited and is neither counted nor kept
        // as m_last.
        if (json_text.starts_with("\"{\\\"exitCode\\\":")) {
            m_exited = true;
            m_changed.notify_all();
            return true;
        }
        // Escaped text (line ends) is counted as the page decodes it.
        if (json_text.find('\\') != std::string::npos)
            m_bytes += nlohmann::json::parse(json_text).get_ref<const std::string&>().size();
        else
            m_bytes += json_text.size() - 2;
        // Only the latest message is kept, for wait_text.
        m_last = json_text;
        m_changed.notify_all();
        return true;
    }
    // Room is always reported, so the session never waits on this sink and the counts reflect the
    // session's own pace.
    bool has_room() override { return true; }
    asio::awaitable<void> wait_for_room() override { co_return; }

    // Blocks with no timeout until the exit message has been sent, then returns every output byte
    // counted for the session.
    std::size_t wait_exit()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_exited; });
        return m_bytes;
    }
    // Blocks until the most recent message contains needle, then clears it so the next call needs
    // a new message.
    void wait_text(const std::string& needle)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_last.find(needle) != std::string::npos; });
        m_last.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_bytes = 0;
    std::string m_last;
    bool m_exited = false;
};

// Passes each message on to a CountingSink it does not own; create receives the Forward as a
// unique_ptr, while the caller keeps the sink and must keep it alive until the exit message.
class Forward final : public stream_lifecycle::EventSink {
public:
    explicit Forward(CountingSink& to)
        : m_to(to)
    {
    }
    bool send(std::string text) override { return m_to.send(std::move(text)); }
    bool has_room() override { return true; }
    asio::awaitable<void> wait_for_room() override { co_return; }

private:
    CountingSink& m_to;
};

// Two threads run one io_context, and the work guard keeps run() from returning while no handler
// is queued; the destructor drops the guard and joins, so the threads end once queued work is
// done.
struct Runtime {
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work { io.get_executor() };
    std::vector<std::thread> threads;
    Runtime()
    {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    ~Runtime()
    {
        work.reset();
        for (auto& thread : threads)
            thread.join();
    }
};

// Only the session id and command are set; every other field keeps its default.
pty::PtyCreateMessage message(std::string id, std::string command)
{
    pty::PtyCreateMessage created;
    created.session_id = std::move(id);
    created.command = std::move(command);
    return created;
}

// Ours: bytes delivered by a child that writes command's output, and the seconds it took.
std::pair<std::size_t, double> ours(Runtime& runtime, pty::PtyManager& manager, const std::string& command)
{
    CountingSink sink;
    auto start = Clock::now();
    // The page generation passed is the manager's current one, read just before the call.
    auto created = manager.create(message("bench", command), std::make_unique<Forward>(sink), runtime.io.get_executor(), manager.page_generation());
    if (!created) {
        fmt::print(stderr, "create failed: {}\n", created.error());
        std::exit(1);
    }
    // The time includes session start-up and stops at the exit message, after the last output.
    auto bytes = sink.wait_exit();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Bounded at 2000 ms; the outcome is not checked.
    manager.wait_until_empty(2000ms);
    return { bytes, seconds };
}

// The yardstick: forkpty, blocking reads until EIO, then the exit status.
std::pair<std::size_t, double> plain(const std::string& command)
{
    auto start = Clock::now();
    int master = -1;
    // No terminal name or window size, so the child gets forkpty's defaults.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
        ::_exit(127);
    }
    std::size_t bytes = 0;
    char buffer[4096];
    // Reads until end of file or an error other than EINTR; on Linux the master returns EIO once
    // the child side has closed, which ends the loop.
    for (;;) {
        ssize_t count = ::read(master, buffer, sizeof buffer);
        if (count > 0)
            bytes += static_cast<std::size_t>(count);
        else if (count < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    // The time covers the fork, all reads and the waitpid for the child.
    return { bytes, std::chrono::duration<double>(Clock::now() - start).count() };
}

// node-pty, when NODE_PATH finds it: bytes received until its exit event, and the seconds.
std::optional<std::pair<std::size_t, double>> node_pty(const std::string& command)
{
    if (!std::getenv("NODE_PATH"))
        return std::nullopt;
    // Wraps the command in single quotes for the shell, turning each ' into '\'' so that it's
    // becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : command)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("node " BENCH_SOURCE_DIR "/node_pty_reader.js " + quoted).c_str(), "r"), ::pclose);
    if (!pipe)
        return std::nullopt;
    unsigned long long bytes = 0;
    double seconds = 0;
    // The script prints the byte count and the seconds; any other output, including none, gives
    // nullopt.
    if (std::fscanf(pipe.get(), "%llu %lf", &bytes, &seconds) != 2)
        return std::nullopt;
    return std::pair<std::size_t, double> { bytes, seconds };
}

void throughput(Runtime& runtime, pty::PtyManager& manager)
{
    // 256 MiB of 'a' with no newline, so line-end translation adds nothing and a complete read is
    // exactly 268435456 bytes.
    const std::string command = "head -c 268435456 /dev/zero | tr '\\0' a";
    for (int round = 0; round < 3; ++round) {
        auto [our_bytes, our_seconds] = ours(runtime, manager, command);
        auto [plain_bytes, plain_seconds] = plain(command);
        // Rates are in 10^6 bytes per second; a ratio above 1 means the session delivered faster
        // than the plain reader.
        double our_rate = our_bytes / our_seconds / 1e6;
        double plain_rate = plain_bytes / plain_seconds / 1e6;
        fmt::print("throughput 256 MiB: ours {:.1f} MB/s ({} bytes), plain forkpty {:.1f} MB/s ({} bytes), ratio {:.2f}\n", our_rate,
            our_bytes, plain_rate, plain_bytes, our_rate / plain_rate);
        if (auto node = node_pty(command))
            fmt::print("  node-pty {:.1f} MB/s ({} bytes)\n", node->first / node->second / 1e6, node->first);
    }
}

void lost(Runtime& runtime, pty::PtyManager& manager)
{
    // seq 1 20000 through a terminal: its lines with \r\n.
    std::size_t expected = 0;
    // Each number's digits plus \r\n: 9*3 + 90*4 + 900*5 + 9000*6 + 10001*7 = 128894 bytes.
    for (int i = 1; i <= 20000; ++i)
        expected += std::to_string(i).size() + 2;
    int our_lost = 0, plain_lost = 0, node_lost = 0;
    bool with_node = std::getenv("NODE_PATH") != nullptr;
    // A run counts as lost when a total differs from expected in either direction; with NODE_PATH
    // set, node-pty goes first in each run, and a node-pty run that fails also counts as lost.
    for (int run = 0; run < 100; ++run) {
        if (with_node) {
            auto node = node_pty("seq 1 20000");
            if (!node || node->first != expected)
                ++node_lost;
        }
        if (ours(runtime, manager, "seq 1 20000").first != expected)
            ++our_lost;
        if (plain("seq 1 20000").first != expected)
            ++plain_lost;
    }
    fmt::print("lost output over 100 runs of seq 1 20000: ours {} runs, plain forkpty {} runs\n", our_lost, plain_lost);
    if (with_node)
        fmt::print("  node-pty lost output in {} runs\n", node_lost);
}

struct Percentiles {
    double median_us, p99_us;
};
// Sorts a copy and picks by index: for 1000 samples the median is element 500 and p99 is element
// 990.
Percentiles percentiles(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return { samples[samples.size() / 2], samples[samples.size() * 99 / 100] };
}

void echo(Runtime& runtime, pty::PtyManager& manager)
{
    constexpr int SAMPLES = 1000;
    std::vector<double> our_samples, plain_samples;
    {
        CountingSink sink;
        // cat > /dev/null prints nothing itself, so the only output is the terminal's echo of the
        // typed key.
        auto created = manager.create(message("echo", "cat > /dev/null"), std::make_unique<Forward>(sink), runtime.io.get_executor(),
            manager.page_generation());
        auto writer = manager.writer("echo");
        if (!created || !writer)
            std::exit(1);
        for (int i = 0; i < SAMPLES; ++i) {
            // Keys cycle from a to z, so consecutive samples never wait for the same letter.
            std::string key(1, static_cast<char>('a' + i % 26));
            auto start = Clock::now();
            (void)(*writer)->write_all(key);
            // Timed until a message holding the key reaches the sink, after the session's read,
            // encoding and Forward.
            sink.wait_text(key);
            our_samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        manager.kill("echo");
        sink.wait_exit();
        manager.wait_until_empty(2000ms);
    }
    {
        int master = -1;
        pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", "cat > /dev/null", nullptr);
            ::_exit(127);
        }
        char buffer[64];
        for (int i = 0; i < SAMPLES; ++i) {
            char key = static_cast<char>('a' + i % 26);
            auto start = Clock::now();
            (void)!::write(master, &key, 1);
            // Reads until a chunk contains the echoed key: the same echo with no session, encoding
            // or channel in between.
            for (;;) {
                ssize_t count = ::read(master, buffer, sizeof buffer);
                if (count > 0 && std::memchr(buffer, key, static_cast<std::size_t>(count)))
                    break;
            }
            plain_samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(master);
    }
    auto a = percentiles(our_samples);
    auto b = percentiles(plain_samples);
    fmt::print("keystroke echo over {}: ours median {:.0f} us p99 {:.0f} us; plain forkpty median {:.0f} us p99 {:.0f} us\n", SAMPLES,
        a.median_us, a.p99_us, b.median_us, b.p99_us);
}

// Context switches of every thread of this process: each wake-up of a thread counts one.
long long context_switches()
{
    long long total = 0;
    // Each entry of /proc/self/task is one thread; . and .. are skipped.
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
    while (auto* entry = ::readdir(tasks.get())) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(fmt::format("/proc/self/task/{}/status", entry->d_name));
        std::string line;
        // Adds both voluntary and nonvoluntary counts; stoll skips the spaces after the colon.
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stoll(line.substr(line.find(':') + 1));
    }
    return total;
}

double cpu_seconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // User plus system time of all the process's threads, with the microseconds summed before
    // dividing.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void idle(Runtime& runtime, pty::PtyManager& manager, int seconds)
{
    // Held by unique_ptr so each sink keeps its address as the vector grows, because each
    // session's Forward refers to it.
    std::vector<std::unique_ptr<CountingSink>> sinks;
    for (int i = 0; i < 20; ++i) {
        sinks.push_back(std::make_unique<CountingSink>());
        auto created = manager.create(message(fmt::format("idle{}", i), ""), std::make_unique<Forward>(*sinks.back()),
            runtime.io.get_executor(), manager.page_generation());
        if (!created)
            std::exit(1);
    }
    std::this_thread::sleep_for(1s); // the shells' prompts
    auto switches = context_switches();
    auto cpu = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Wake-ups and CPU cover only the sleep, taken after the one-second settle, so session
    // start-up is left out.
    auto woke = context_switches() - switches;
    auto used = cpu_seconds() - cpu;
    // For example, 0.03 s of CPU in 60 s prints 0.0500 %.
    fmt::print("idle: 20 interactive sessions for {} s: {:.4f} % of one core, {} thread wake-ups\n", seconds, used / seconds * 100, woke);
    manager.kill_all();
    // Every session's exit message is awaited before the sinks go out of scope.
    for (auto& sink : sinks)
        sink->wait_exit();
    manager.wait_until_empty(2000ms);
}

bool selected(int argc, char** argv, std::string_view name)
{
    // With no arguments every part runs; otherwise a part runs when its name appears among them,
    // always in main's fixed order.
    if (argc < 2)
        return true;
    for (int i = 1; i < argc; ++i)
        if (name == argv[i])
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    (void)stream_lifecycle::termination::become_child_subreaper();
    Runtime runtime;
    // Declared after runtime, so it is destroyed first, while the io threads still run.
    pty::PtyManager manager;
    // ours-only times one 256 MiB session alone, without the plain reader.
    if (argc > 1 && std::string_view(argv[1]) == "ours-only") {
        auto [bytes, seconds] = ours(runtime, manager, "head -c 268435456 /dev/zero | tr '\\0' a");
        fmt::print("ours {:.1f} MB/s\n", bytes / seconds / 1e6);
        return 0;
    }
    if (selected(argc, argv, "throughput"))
        throughput(runtime, manager);
    if (selected(argc, argv, "lost"))
        lost(runtime, manager);
    if (selected(argc, argv, "echo"))
        echo(runtime, manager);
    if (selected(argc, argv, "idle"))
        idle(runtime, manager, std::getenv("PTY_BENCH_IDLE_SECONDS") ? std::atoi(std::getenv("PTY_BENCH_IDLE_SECONDS")) : 60);
    return 0;
}
