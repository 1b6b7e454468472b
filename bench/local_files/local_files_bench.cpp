// Local files end to end: the real desktop executable (development build) in a real window. The
// page picks a file (the bench answers the real chooser with xdotool: Ctrl+L, the path, Return),
// then reads it with read_local_file three times, each from the invoke call to the decoded bytes
// (atob) in the page; then it previews a 10 MiB file three times.
//
//   read 10 MiB and 100 MiB: median time, MB/s (10^6 B of file data), and the UI process's peak
//   RssAnon growth over its level just before the first read (sampled every 2 ms), against the goal
//   of less than 2.5 times the file size. Beside it the bench pings the window with _NET_WM_PING
//   every 10 ms through the X server (GDK answers from the main loop): the longest round trip while
//   the reads ran bounds the main loop's longest block (goal 50 ms).
//   preview 10 MiB: median time from invoke to the answer.
//
//   local_files_bench [MiB ...]      file sizes to read (default 10 100); other sizes probe how
//                                    large a file still arrives whole

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <poll.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support.h"

namespace vantorix::bench {
namespace {

using json = nlohmann::json;

std::string run_command(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        ::pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

// Like a person: focus the chooser, Ctrl+L, type the path, Return (again while the chooser is still
// there: the first may only close the completion list), with a moment between the steps.
bool answer_open_dialog(const std::filesystem::path& path)
{
    std::string query = "--onlyvisible --name '^Open File$' 2>/dev/null | head -n 1";
    auto open = [&] { return !run_command("xdotool search " + query).empty(); };
    std::string window = run_command("timeout 60 xdotool search --sync " + query);
    if (window.empty())
        return false;
    run_command("xdotool windowfocus --sync " + window);
    run_command("xdotool sleep 0.3");
    run_command("xdotool key --clearmodifiers ctrl+l");
    run_command("xdotool sleep 0.3");
    run_command("xdotool type --delay 15 '" + path.string() + "'");
    run_command("xdotool sleep 0.5");
    for (int attempt = 0; attempt < 4 && open(); ++attempt) {
        run_command("xdotool key --clearmodifiers Return");
        run_command("xdotool sleep 0.5");
    }
    return !open();
}

// RssAnon of a process every 2 ms, with the time of each sample.
class MemorySampler {
public:
    struct Sample {
        Clock::time_point at;
        long kib;
    };
    explicit MemorySampler(pid_t pid)
        : m_pid(std::to_string(pid))
        , m_thread([this] {
            while (!m_stop) {
                if (auto kib = status_kib(m_pid, "RssAnon")) {
                    std::lock_guard lock(m_mutex);
                    m_samples.push_back({ Clock::now(), *kib });
                }
                std::this_thread::sleep_for(2ms);
            }
        })
    {
    }
    ~MemorySampler()
    {
        m_stop = true;
        m_thread.join();
    }
    // The last sample before from, and the largest between from and to.
    std::pair<long, long> baseline_and_peak(Clock::time_point from, Clock::time_point to)
    {
        std::lock_guard lock(m_mutex);
        long baseline = 0;
        long peak = 0;
        for (const auto& sample : m_samples) {
            if (sample.at <= from)
                baseline = sample.kib;
            else if (sample.at <= to)
                peak = std::max(peak, sample.kib);
        }
        return { baseline, std::max(peak, baseline) };
    }

private:
    std::string m_pid;
    std::atomic<bool> m_stop = false;
    std::mutex m_mutex;
    std::vector<Sample> m_samples;
    std::thread m_thread;
};

// Pings the desktop's window with _NET_WM_PING every 10 ms, one at a time. There is no window
// manager under Xvfb, so GDK's answer (resent to the root window) reaches every client watching it.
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
    std::vector<Ping> pings()
    {
        std::lock_guard lock(m_mutex);
        return m_pings;
    }

private:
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
        if (!display)
            return;
        Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
        Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
        Atom ping = XInternAtom(display, "_NET_WM_PING", False);
        XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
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
            if (answered) {
                std::lock_guard lock(m_mutex);
                m_pings.push_back({ sent, to_ms(Clock::now() - sent) });
            }
            std::this_thread::sleep_for(10ms);
        }
        XCloseDisplay(display);
    }

    pid_t m_pid;
    std::atomic<bool> m_stop = false;
    std::mutex m_mutex;
    std::vector<Ping> m_pings;
    std::thread m_thread;
};

const char* PAGE = R"(<!doctype html><html><head><meta charset="utf-8"><title>local files bench</title></head><body><script>
const invoke = window.__VANTORIX__.invoke;
const post = (path, value) => fetch(path, { method: "POST", body: JSON.stringify(value) });
(async () => {
  const labels = new URLSearchParams(location.search).get("sizes").split(",");
  for (const label of labels) {
    // The bench's server takes POSTs to lower-case letter paths: digits become letters.
    const tag = label.replace(/[0-9]/g, (d) => "abcdefghij"[d]);
    try {
      const picked = await invoke("pick_local_files");
      await post("/start_" + tag, picked);
      const times = [];
      let length = 0;
      for (let i = 0; i < 3; i++) {
        const t0 = performance.now();
        const record = await invoke("read_local_file", { path: picked[0] });
        length = atob(record.base64).length;
        times.push(performance.now() - t0);
      }
      await post("/read_" + tag, { times: times, length: length });
      if (label === "10") {
        const previews = [];
        for (let i = 0; i < 3; i++) {
          const t0 = performance.now();
          await invoke("read_local_preview_file", { path: picked[0] });
          previews.push(performance.now() - t0);
        }
        await post("/preview", { times: previews });
      }
    } catch (error) {
      await post("/error_" + tag, { error: String(error) });
    }
  }
})();
</script></body></html>)";

void write_file(const std::filesystem::path& path, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

int run(std::vector<std::size_t> mebibytes)
{
    become_subreaper();
    TempHome home("local-files");
    constexpr std::size_t MIB = 1024 * 1024;
    struct Size {
        std::string label;
        std::size_t bytes;
        std::filesystem::path path;
        // The label with its digits as letters (a for 0), as the page posts it.
        std::string tag() const
        {
            std::string text = label;
            for (char& c : text)
                c = static_cast<char>('a' + (c - '0'));
            return text;
        }
    };
    std::vector<Size> sizes;
    std::string labels;
    for (auto count : mebibytes) {
        sizes.push_back({ std::to_string(count), count * MIB, home.path() / fmt::format("file-{}.bin", count) });
        write_file(sizes.back().path, sizes.back().bytes);
        labels += (labels.empty() ? "" : ",") + std::to_string(count);
    }

    PageServer server;
    server.page("/bench", PAGE);
    Launch desktop(
        VANTORIX_EXECUTABLE, {}, [&] {
            auto env = program_environment(home);
            env["VANTORIX_DEV_URL"] = server.url("/bench?sizes=" + labels);
            return env;
        }(),
        home.path() / "desktop");

    std::unique_ptr<WindowPinger> pinger;
    MemorySampler memory(desktop.pid());
    for (const auto& size : sizes) {
        if (!answer_open_dialog(size.path)) {
            std::fprintf(stderr, "local_files: the file chooser never appeared\n%s\n", desktop.stderr_text().c_str());
            return 1;
        }
        if (!server.wait_post("/start_" + size.tag(), 60s)) {
            std::fprintf(stderr, "local_files: no pick was reported\n%s\n", desktop.stderr_text().c_str());
            return 1;
        }
        auto started = Clock::now();
        if (!pinger)
            pinger = std::make_unique<WindowPinger>(desktop.pid());
        std::optional<std::string> body;
        std::optional<std::string> error;
        while (!body && !error && Clock::now() - started < 600s) {
            body = server.wait_post("/read_" + size.tag(), 200ms);
            error = server.wait_post("/error_" + size.tag(), 1ms);
        }
        auto ended = Clock::now();
        if (!body) {
            std::printf("local_files read %s MiB: did not arrive (%s; desktop %s)\n", size.label.c_str(), error.value_or("no answer").c_str(),
                desktop.running() ? "running" : "gone");
            if (!desktop.running())
                break;
            continue;
        }
        auto result = json::parse(*body);
        std::vector<double> times = result["times"].get<std::vector<double>>();
        double ms = median(times);
        auto [baseline, peak] = memory.baseline_and_peak(started, ended);
        double growth = static_cast<double>(peak - baseline) * 1024.0 / static_cast<double>(size.bytes);
        double longest_ping = 0;
        int pings = 0;
        for (const auto& ping : pinger->pings())
            if (ping.sent >= started && ping.sent <= ended) {
                longest_ping = std::max(longest_ping, ping.ms);
                ++pings;
            }
        bool whole = result["length"].get<std::size_t>() == size.bytes;
        bool met = whole && growth < 2.5 && longest_ping <= 50.0;
        std::printf("local_files read %s MiB: median %.0f ms, %.0f MB/s, peak RssAnon growth %.1f MiB (%.2fx the file), longest window "
                    "ping %.1f ms (%d pings) %s\n",
            size.label.c_str(), ms, static_cast<double>(size.bytes) / 1e6 / (ms / 1000.0), static_cast<double>(peak - baseline) / 1024.0,
            growth, longest_ping, pings, met ? "MET" : "MISSED");
        std::printf("  runs: %.0f / %.0f / %.0f ms; decoded length %s\n", times[0], times[1], times[2], whole ? "whole" : "WRONG");
        if (size.label == "10") {
            auto preview = server.wait_post("/preview", 120s);
            if (preview) {
                auto preview_times = json::parse(*preview)["times"].get<std::vector<double>>();
                std::printf("local_files preview 10 MiB: median %.0f ms (runs %.0f / %.0f / %.0f ms)\n", median(preview_times), preview_times[0],
                    preview_times[1], preview_times[2]);
            }
        }
    }
    pinger.reset();
    desktop.stop();
    return 0;
}

} // namespace vantorix::bench

int main(int argc, char** argv)
{
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(static_cast<std::size_t>(std::stoul(argv[i])));
    if (sizes.empty())
        sizes = { 10, 100 };
    return vantorix::bench::run(sizes);
}
