/*
 * These are the helpers the benchmarks share. TempHome makes a throwaway home folder whose HOME
 * and XDG variables go to launched programs or into this process. PageServer is a loopback HTTP
 * server on its own thread: under one mutex it records when each GET target first arrives and the
 * latest body of each POST, and it wakes waiters through a condition variable. Launch starts a
 * program with a merged environment and logs sent to files; stop ends it and reaps every orphan
 * this process adopted. Call become_subreaper before launching, so stop sees those orphans.
 */
#include "support.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

extern char** environ;

namespace vantorix::bench {

// Gives fractional milliseconds, so 1500 microseconds becomes 1.5.
double to_ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

TempHome::TempHome(const std::string& name)
{
    // mkdtemp replaces the trailing XXXXXX in place, so it writes into the string's own buffer,
    // and m_path is only set once that succeeds.
    std::string pattern = (std::filesystem::temp_directory_path() / ("vantorix-bench-" + name + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error(fmt::format("mkdtemp failed for {}", pattern));
    m_path = pattern;
    for (const char* sub : { ".local/share", ".config", ".cache", "runtime" })
        std::filesystem::create_directories(m_path / sub);
    // Restricted to mode 0700, because an XDG runtime directory is expected to be owner-only.
    std::filesystem::permissions(m_path / "runtime", std::filesystem::perms::owner_all);
}

TempHome::~TempHome()
{
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::map<std::string, std::string> TempHome::environment() const
{
    return {
        { "HOME", m_path.string() },
        { "XDG_DATA_HOME", (m_path / ".local/share").string() },
        { "XDG_CONFIG_HOME", (m_path / ".config").string() },
        { "XDG_CACHE_HOME", (m_path / ".cache").string() },
        { "XDG_RUNTIME_DIR", (m_path / "runtime").string() },
    };
}

void TempHome::apply_to_self() const
{
    for (const auto& [key, value] : environment())
        setenv(key.c_str(), value.c_str(), 1);
}

std::map<std::string, std::string> program_environment(const TempHome& home)
{
    auto env = home.environment();
    // map::insert never overwrites, but none of these keys come from the home, so all three are
    // added.
    env.insert({ { "NO_AT_BRIDGE", "1" }, { "SHELL", "/bin/sh" }, { "VANTORIX_LOG_STYLE", "never" } });
    return env;
}

PageServer::PageServer()
    : m_server(std::make_unique<httplib::Server>())
{
    // Runs before routing for every request and records the GET target (path plus query) at
    // arrival. Returning Unhandled lets normal routing still answer it.
    m_server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        auto now = Clock::now();
        if (request.method == "GET") {
            std::lock_guard lock(m_mutex);
            // emplace keeps the first timestamp when the same target is fetched again.
            m_requests.emplace(request.target, now);
            m_changed.notify_all();
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Answers 204 with no body; its arrival time is what the pre-routing handler stores.
    m_server->Get("/loaded", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
    // Matches one lowercase or underscore path segment, and each new POST replaces the stored body
    // for that path.
    m_server->Post(R"(/[a-z_]+)", [this](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(m_mutex);
            m_posts[request.path] = request.body;
        }
        m_changed.notify_all();
        response.set_content("{}", "application/json");
    });
    // Binding before listening makes the port known here; a non-positive result means no port was
    // bound.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("the page server could not bind a loopback port");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Waits until the listener runs, so a URL used right after construction is not refused.
    while (!m_server->is_running())
        std::this_thread::sleep_for(1ms);
}

PageServer::~PageServer()
{
    // stop makes listen_after_bind return, which lets the join finish.
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

std::string PageServer::url(const std::string& path_and_query) const
{
    return fmt::format("http://localhost:{}{}", m_port, path_and_query);
}

void PageServer::page(const std::string& path, std::string html, std::map<std::string, std::string> headers)
{
    m_server->Get(path, [html = std::move(html), headers = std::move(headers)](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        for (const auto& [name, value] : headers)
            response.set_header(name, value);
        response.set_content(html, "text/html; charset=utf-8");
    });
}

std::optional<Clock::time_point> PageServer::wait_request(const std::string& target, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // Entries are never cleared, so a target already fetched, even during an earlier launch,
    // satisfies the wait at once. It returns nullopt only when the timeout passes while the target
    // is still absent.
    if (!m_changed.wait_for(lock, timeout, [&] { return m_requests.contains(target); }))
        return std::nullopt;
    return m_requests.at(target);
}

std::optional<std::string> PageServer::wait_post(const std::string& path, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, timeout, [&] { return m_posts.contains(path); }))
        return std::nullopt;
    return m_posts.at(path);
}

Launch::Launch(const std::string& executable, std::vector<std::string> args, const std::map<std::string, std::string>& env,
    const std::filesystem::path& log_stem)
    : m_stdout(log_stem.string() + ".out")
    , m_stderr(log_stem.string() + ".err")
{
    // Starts from this process's environment, and entries from env replace variables of the same
    // name.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        if (auto eq = text.find('='); eq != std::string::npos)
            merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [key, value] : env)
        merged[key] = value;
    // env_texts must outlive envp, because envp points into these strings' buffers.
    std::vector<std::string> env_texts;
    for (const auto& [key, value] : merged)
        env_texts.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    // argv[0] is the executable path itself.
    args.insert(args.begin(), executable);
    std::vector<char*> argv;
    for (auto& text : args)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_stdout.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_stderr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    m_started = Clock::now();
    // posix_spawn reports failure through its return value rather than errno, and it does not
    // search PATH.
    int error = posix_spawn(&m_pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error(fmt::format("posix_spawn {} failed: {}", executable, std::strerror(error)));
}

Launch::~Launch() { stop(); }

bool Launch::running()
{
    if (m_reaped)
        return false;
    int status = 0;
    // With WNOHANG the call returns the pid only after the child exits, and that reaps it.
    // m_reaped then stops later calls from waiting on a pid the system may reuse.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_reaped = true;
        return false;
    }
    return true;
}

namespace {

// Direct children of this process, from /proc (the adopted helper processes among them).
std::vector<pid_t> own_children()
{
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The command name may contain spaces; the fields after it start after the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        // Skips ") " after the name. For "12 (a b) S 7 ..." this reads state S and parent 7.
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid())
            children.push_back(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
    }
    return children;
}

} // namespace

void Launch::stop()
{
    // After the first stop m_pid is -1, so the destructor does nothing after an explicit stop.
    if (m_pid <= 0)
        return;
    if (!m_reaped) {
        ::kill(m_pid, SIGTERM);
        auto deadline = Clock::now() + 10s;
        while (running() && Clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        if (running()) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_reaped = true;
        }
    }
    // The engine's helper processes end by themselves once their parent is gone.
    auto deadline = Clock::now() + 10s;
    // Reaps any child, including adopted helpers. ECHILD means none are left; 0 means some are
    // still alive.
    for (;;) {
        pid_t done = waitpid(-1, nullptr, WNOHANG);
        if (done > 0)
            continue;
        if (done < 0 && errno == ECHILD)
            break;
        if (Clock::now() >= deadline) {
            // Once the deadline passes, surviving direct children are killed and the blocking wait
            // reaps all of them.
            for (pid_t child : own_children())
                ::kill(child, SIGKILL);
            while (waitpid(-1, nullptr, 0) > 0) { }
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    m_pid = -1;
}

std::string Launch::stdout_text() const
{
    std::ifstream in(m_stdout);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string Launch::stderr_text() const
{
    std::ifstream in(m_stderr);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void become_subreaper()
{
    // With this set, orphaned descendants are reparented to this process instead of init, so
    // waitpid(-1) in stop can collect them.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        throw std::runtime_error(fmt::format("prctl(PR_SET_CHILD_SUBREAPER) failed: {}", std::strerror(errno)));
}

std::optional<long> status_kib(const std::string& pid, const std::string& field)
{
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Matching with the colon keeps "VmHWM" from matching a longer field name. For "VmHWM:
        // 1234 kB", atol skips the spaces and stops at " kB", giving 1234.
        if (line.starts_with(field + ":"))
            return std::atol(line.c_str() + field.size() + 1);
    }
    return std::nullopt;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto n = values.size();
    // The values {3,1,2,4} sort to 1,2,3,4, giving (2+3)/2 = 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Uses the nearest rank: 0.9 of 10 values gives rank 9, which is values[8]. A fraction of 0 is
    // clamped to the minimum, and one above 1 to the maximum.
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// The /proc/self/exe link resolves to this executable's absolute path.
std::filesystem::path executable_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

} // namespace vantorix::bench
