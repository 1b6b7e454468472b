// Project files: the line count of a 1 GiB file in the page cache next to wc -l of the same file,
// then requests from a page in the real desktop window (development build), each timed in the
// page from invoke to answer (performance.now()), median of five:
//   the last 100 lines of the 1 GiB file (a ranged read over the full-read limit),
//   a whole read of a 1 MiB file,
//   file_list of a 100,000-entry directory, next to ls -f of the same directory.
//
//   files_bench

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "files/project_files.h"
#include "support.h"

// Passed to posix_spawnp so each spawned program inherits this process's environment.
extern char** environ;

namespace vantorix::bench {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Used both for the in-process loops here and, through the page's CONFIG, for the page's own
// loops, so every median is taken over the same count.
constexpr int RUNS = 5;
// Target size only; make_lines_file writes whole 1 MiB blocks, so the real size is read back with
// fs::file_size afterwards.
constexpr std::uint64_t BIG_BYTES = 1ull << 30;

// Runs a program with its output discarded; the wall time in ms.
double time_program(std::vector<std::string> argv)
{
    // The pointers point into the by-value argv strings, which live until the function returns.
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    // posix_spawnp needs a null-terminated argument array.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptor 1 goes to /dev/null, so printing output costs nothing measurable while
    // standard error still reaches the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The clock starts before the spawn, so process creation and exit are part of the measured
    // time.
    auto start = Clock::now();
    pid_t pid = -1;
    // A spawn failure returns -1 instead of a time.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return to_ms(Clock::now() - start);
}

// Lines of 64 bytes with a little variety, up to size bytes.
std::uint64_t make_lines_file(const fs::path& path, std::uint64_t size)
{
    // The file is truncated, so a second run over the same path starts empty.
    std::ofstream file(path, std::ios::binary);
    std::string block;
    std::uint64_t lines = 0;
    // Each line is 6 + 45 + 12 + 1 = 64 bytes, so the block stops at exactly 1 MiB after 16,384
    // lines (i up to 16,383; i * 7919 stays under 12 digits).
    for (int i = 0; block.size() < (1 << 20); ++i) {
        block += fmt::format("{:06} the quick brown fox jumps over the lazy dog {:>12}\n", i, i * 7919);
        ++lines;
    }
    std::uint64_t per_block = lines;
    // From here on, lines counts the lines written to the file, not the lines in the block.
    lines = 0;
    std::uint64_t written = 0;
    // Only whole blocks are written, so the returned count matches the file exactly; for 1 GiB
    // that is 1,024 blocks and 16,777,216 lines, and any remainder below one block is left
    // unwritten.
    while (written + block.size() <= size) {
        file.write(block.data(), static_cast<std::streamsize>(block.size()));
        written += block.size();
        lines += per_block;
    }
    return lines;
}

// Reading the file once through cat, with its output discarded, loads it into the page cache
// before anything is timed.
void warm(const fs::path& path) { time_program({ "cat", path.string() }); }

// Runs after the CONFIG constant that the page defines in front of it. Each answer is checked only
// after its time is taken. The tail read starts at line bigLines - 99, so its content splits into
// 101 pieces: 100 lines plus the empty piece after the final newline. The first failure ends all
// three series, and the result object is posted either way.
const char* PAGE_SCRIPT = R"(
const request = (message) => window.__VANTORIX__.invoke("authorized_desktop_file_request",
    { authorizationId: "ab".repeat(32), message });
async function timed(message, check) {
  const times = [];
  for (let i = 0; i < CONFIG.runs; i++) {
    const start = performance.now();
    const value = await request(message);
    times.push(performance.now() - start);
    check(value);
  }
  return times;
}
(async () => {
  const result = {};
  try {
    result.tail = await timed({ type: "file_read", path: CONFIG.big, range: [CONFIG.bigLines - 99] },
      (value) => { if (value.content.split("\n").length !== 101) throw new Error("tail: wrong line count"); });
    result.whole = await timed({ type: "file_read", path: CONFIG.small },
      (value) => { if (value.content.length !== CONFIG.smallBytes || value.truncated) throw new Error("whole: wrong size"); });
    result.list = await timed({ type: "file_list", path: CONFIG.dir },
      (value) => { if (value.length !== CONFIG.entries) throw new Error("list: wrong count " + value.length); });
  } catch (error) {
    result.error = String(error);
  }
  await fetch("/files_result", { method: "POST", body: JSON.stringify(result) });
})();
)";

// Prints one row: the median from the shared helper, then the extremes.
void print_times(const char* what, const std::vector<double>& times)
{
    std::printf("  %-44s median %8.1f ms  (min %.1f, max %.1f)\n", what, median(times), *std::min_element(times.begin(), times.end()),
        *std::max_element(times.begin(), times.end()));
}

} // namespace
} // namespace vantorix::bench

int main()
{
    using namespace vantorix::bench;
    become_subreaper();
    TempHome home("files");
    auto big = home.path() / "big.txt";
    auto small = home.path() / "small.txt";
    auto dir = home.path() / "many";

    std::printf("files: preparing a 1 GiB file, a 1 MiB file and a 100,000-entry directory\n");
    std::fflush(stdout);
    // 16,777,216 lines for the 1 GiB target.
    std::uint64_t big_lines = make_lines_file(big, BIG_BYTES);
    auto big_size = fs::file_size(big);
    {
        std::ofstream file(small, std::ios::binary);
        std::string line(63, 'x');
        // 16,384 lines of 64 bytes give exactly 1,048,576 bytes, the smallBytes the page compares
        // against content.length (ASCII, so characters equal bytes).
        for (int i = 0; i < (1 << 20) / 64; ++i)
            file << line << '\n';
    }
    fs::create_directories(dir);
    for (int i = 0; i < 100000; ++i)
        ::close(::open((dir / fmt::format("entry-{:06}.txt", i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    warm(big);

    // 1. Line counting in process, next to wc -l.
    std::vector<double> ours, wc;
    // The two programs alternate within each run, so both see the same cache state.
    for (int run = 0; run < RUNS; ++run) {
        auto start = Clock::now();
        auto lines = vantorix::project_files::count_file_lines(big.string(), big_size);
        ours.push_back(to_ms(Clock::now() - start));
        // An empty result or a count that disagrees with the file's known line count ends the
        // bench before any figure is printed.
        if (!lines || *lines != big_lines) {
            std::fprintf(stderr, "files: wrong line count\n");
            return 1;
        }
        wc.push_back(time_program({ "wc", "-l", big.string() }));
    }
    std::printf("files: line count of a 1 GiB file in the page cache (%llu lines), median of %d\n",
        static_cast<unsigned long long>(big_lines), RUNS);
    print_times("count_file_lines", ours);
    print_times("wc -l", wc);
    // Above 1 means ours is faster; for example, wc at 200 ms and ours at 180 ms give 1.11x, which
    // is MET.
    const double relative = median(wc) / median(ours);
    std::printf("  speed relative to wc -l: %.2fx (goal >= 0.90x) %s\n", relative, relative >= 0.90 ? "MET" : "MISSED");
    std::fflush(stdout);

    // Timed before the desktop starts, so the desktop's load does not affect ls; the figure is
    // printed at the end beside file_list.
    std::vector<double> ls;
    for (int run = 0; run < RUNS; ++run)
        ls.push_back(time_program({ "ls", "-f", dir.string() }));

    // 2. Requests from the page.
    PageServer server;
    // Every POST to this path is answered approved:true, whatever its body.
    server.server().Post("/api/desktop/authorized-operation", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"approved":true})", "application/json");
    });
    json config = { { "runs", RUNS }, { "big", big.string() }, { "bigLines", big_lines }, { "small", small.string() },
        { "smallBytes", fs::file_size(small) }, { "dir", dir.string() }, { "entries", 100000 } };
    // The configuration becomes a JavaScript literal ahead of the script. The two isolation
    // headers match the ones the invoke bench uses to get a fine performance.now().
    server.page("/files",
        fmt::format("<!doctype html><html><head><meta charset=\"utf-8\"><title>Files benchmark</title></head><body><script>const CONFIG = {};\n{}"
                    "</script></body></html>",
            config.dump(), PAGE_SCRIPT),
        { { "Cross-Origin-Opener-Policy", "same-origin" }, { "Cross-Origin-Embedder-Policy", "require-corp" } });
    auto env = program_environment(home);
    env["VANTORIX_DEV_URL"] = server.url("/files");
    Launch desktop(VANTORIX_EXECUTABLE, {}, env, home.path() / "desktop");
    // Returns empty if nothing is posted within 600 s.
    auto body = server.wait_post("/files_result", 600s);
    // The desktop is stopped before the result is examined, so none of the exits below leave it
    // running.
    desktop.stop();
    if (!body) {
        std::fprintf(stderr, "files: the page reported no result; the desktop's standard error:\n%s\n", desktop.stderr_text().c_str());
        return 1;
    }
    // The default parse throws on a malformed body instead of returning.
    auto result = json::parse(*body);
    if (result.contains("error")) {
        std::fprintf(stderr, "files: the page failed: %s\n", result["error"].get<std::string>().c_str());
        return 1;
    }
    std::printf("files: requests from the page, invoke to answer, median of %d\n", RUNS);
    print_times("last 100 lines of the 1 GiB file", result["tail"].get<std::vector<double>>());
    print_times("whole read of a 1 MiB file", result["whole"].get<std::vector<double>>());
    print_times("file_list of 100,000 entries", result["list"].get<std::vector<double>>());
    print_times("ls -f of the same directory", ls);
    return 0;
}
