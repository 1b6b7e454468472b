/*
 * Implements the end-to-end helpers: a loopback HTTP server that serves test pages and stores what
 * they post back, a launcher that runs the desktop executable with a private HOME and keeps its
 * standard error, and small file, shell and /proc utilities. WebApp handlers run on server worker
 * threads. They share m_reports, m_requests, m_redemptions and the hold state with test threads
 * under m_mutex. Each change is announced on m_changed, so the wait_* methods wake and recheck
 * their condition. A hold set with hold_redemptions_of keeps matching redemption requests
 * unanswered until release_held_redemptions is called or 60 s pass.
 */
#include "harness.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <charconv>
#include <filesystem>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

// The test process's own environment, copied as the base of each launched desktop's environment.
extern char** environ;

namespace vantorix::e2e {

TempDir::TempDir()
{
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and must end
    // in exactly those six characters.
    std::string pattern = (std::filesystem::temp_directory_path() / "vantorix-e2e-XXXXXX").string();
    m_path = mkdtemp(pattern.data());
}

TempDir::~TempDir()
{
    // Errors are swallowed so the destructor never throws; a failed removal leaves the folder
    // behind.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_text(const std::filesystem::path& path, const std::string& text)
{
    // Missing parent folders are created first, so a test can write straight into a fresh tree
    // such as home/.config; trunc replaces any earlier content.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string shell_output(const std::string& command)
{
    std::string output;
    // If popen fails the output stays empty; pclose also waits for the command to finish.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        // fgets reads at most 255 bytes at a time, so a long line arrives in pieces that the loop
        // joins.
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        ::pclose(pipe);
    }
    // For example, "12345\n" from xdotool becomes "12345", and a gdbus reply can be compared with
    // "()" exactly.
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

std::vector<ProcessFacts> process_table()
{
    std::vector<ProcessFacts> table;
    std::error_code error;
    // If /proc cannot be read, the error is stored instead of thrown and the table comes back
    // empty.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename();
        // Only numeric entries are processes; entries such as self or sys are skipped.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        // A process that exits between listing and opening gives no line and is skipped.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // The name sits in parentheses and may itself contain ')' or spaces, so the last ')' ends
        // it and the state letter follows at close + 2. Example: "42 (a) b) S 1 …" gives the name
        // "a) b", state 'S' and parent 1.
        auto open = line.find('(');
        auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > line.size())
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        ProcessFacts facts;
        rest >> state >> facts.parent;
        if (state == 'Z' || state == 'X')
            continue;
        facts.pid = std::stoi(name);
        facts.name = line.substr(open + 1, close - open - 1);
        table.push_back(std::move(facts));
    }
    return table;
}

// Takes a fresh snapshot and returns the first matching child in /proc order. The kernel keeps at
// most 15 characters of a process name, so "WebKitWebProcess" must be matched by its prefix.
std::optional<pid_t> web_process_of(pid_t parent)
{
    for (const auto& facts : process_table())
        if (facts.parent == parent && facts.name.starts_with("WebKitWebProces"))
            return facts.pid;
    return std::nullopt;
}

std::string report_prelude()
{
    // report() posts {key, value} to the same origin's /report and turns undefined into null,
    // since JSON.stringify would drop the field. attempt() reports {ok:true,value} or
    // {ok:false,error}, converting Error objects to strings because they serialise as empty
    // objects. Each report is awaited, so a page's steps post in order.
    return R"(<script>
window.report = function (key, value) {
  return fetch("/report", { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ key: key, value: value === undefined ? null : value }) });
};
window.attempt = async function (key, fn) {
  try { await report(key, { ok: true, value: await fn() }); }
  catch (error) { await report(key, { ok: false, error: (error instanceof Error) ? String(error) : error }); }
};
</script>)";
}

namespace {

// Debian's compiled cpp-httplib listens with a backlog of 5; a page that starts a few hundred
// redemptions at once overflows it, and the kernel's SYN retries then delay some of them by
// seconds. Listening again on the bound socket widens the queue.
void widen_listen_backlog(int port)
{
    // Scans this process's open descriptors; entries whose names are not numbers are skipped.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = 0;
        const auto name = entry.path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc())
            continue;
        sockaddr_in address {};
        socklen_t length = sizeof address;
        int accepting = 0;
        socklen_t accepting_length = sizeof accepting;
        // A match is an IPv4 socket bound to this port with SO_ACCEPTCONN set, meaning it is
        // listening. Calling listen on it again raises the backlog to SOMAXCONN. Only the first
        // match is changed.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET
            && ntohs(address.sin_port) == port
            && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &accepting_length) == 0 && accepting) {
            ::listen(fd, SOMAXCONN);
            return;
        }
    }
}

} // namespace

WebApp::WebApp()
    : m_server(std::make_unique<httplib::Server>())
{
    // A worker per connection: the web view keeps several connections open between requests,
    // each holding a worker, and the desktop opens one per redemption.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    m_server->Post("/report", [this](const httplib::Request& request, httplib::Response& response) {
        // With exceptions off, a malformed body parses to a discarded value that fails is_object,
        // so it is answered but not stored.
        auto body = ordered_json::parse(request.body, nullptr, false);
        if (body.is_object() && body.contains("key")) {
            std::lock_guard lock(m_mutex);
            // Reports are appended in arrival order and duplicates are kept; wait_report returns
            // the earliest one for each key.
            m_reports.emplace_back(body["key"].get<std::string>(), body["value"]);
        }
        // Notifies even when nothing was stored; waiters simply recheck.
        m_changed.notify_all();
        response.set_content("{}", "application/json");
    });
    // Runs before routing for every request. Only GETs are recorded, as the path without the query
    // plus the full target. Returning Unhandled lets normal routing serve the request.
    m_server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        if (request.method == "GET") {
            std::lock_guard lock(m_mutex);
            m_requests.emplace_back(request.path, request.target);
            m_changed.notify_all();
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m_server->Post("/api/desktop/authorized-operation", [this](const httplib::Request& request, httplib::Response& response) {
        {
            std::unique_lock lock(m_mutex);
            auto body = ordered_json::parse(request.body, nullptr, false);
            // A hold applies only when an id is set and the body's id equals it; a body that is
            // not an object never matches.
            bool held = !m_held_id.empty() && body.is_object() && body.value("id", std::string()) == m_held_id;
            // Stored before any waiting, so wait_redemptions also counts held requests.
            m_redemptions.push_back(std::move(body));
            m_changed.notify_all();
            // wait_for releases m_mutex while it waits, so other handlers and test calls go on.
            // The answer is sent on release or after 60 s, whichever comes first. m_released stays
            // true until the next hold, so later matching requests then pass straight through.
            if (held)
                m_changed.wait_for(lock, 60s, [&] { return m_released; });
        }
        // Every redemption is approved, held or not.
        response.set_content(R"({"approved":true})", "application/json");
    });
    // These fixed pages answer with a title only, so navigations to /desktop-callback or /login
    // load without a test-defined page.
    m_server->Get("/desktop-callback", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<!doctype html><title>callback</title>", "text/html");
    });
    m_server->Get("/login", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<!doctype html><title>login</title>", "text/html");
    });
    m_port = m_server->bind_to_any_port("127.0.0.1");
    widen_listen_backlog(m_port);
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Waits until the server thread accepts connections, so a desktop launched right after
    // construction does not meet a refused connection.
    while (!m_server->is_running())
        std::this_thread::sleep_for(5ms);
}

WebApp::~WebApp()
{
    // Held handlers are released first, so they return instead of waiting out their 60 s while
    // stop() ends the server.
    release_held_redemptions();
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

// Both URLs reach the same server but name different hosts, so a page can be loaded under two
// origins.
std::string WebApp::localhost_url(const std::string& path) const { return "http://localhost:" + std::to_string(m_port) + path; }
std::string WebApp::loopback_ip_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

void WebApp::page(const std::string& path, const std::string& body_script, const std::string& extra_html,
    const std::map<std::string, std::string>& headers)
{
    // The body script runs inside an async arrow function, so it can use await at its top level.
    // The prelude sits in head, so report and attempt exist before the script runs.
    std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>test</title>" + report_prelude()
        + "</head><body>" + extra_html + "<script>(async () => {\n" + body_script + "\n})();</script></body></html>";
    // html and headers are captured by value, and the headers are set on every response to this
    // path.
    m_server->Get(path, [html, headers](const httplib::Request&, httplib::Response& response) {
        for (const auto& [name, value] : headers)
            response.set_header(name, value);
        response.set_content(html, "text/html");
    });
}

std::optional<ordered_json> WebApp::wait_report(const std::string& key, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    std::optional<ordered_json> found;
    // Each wake rescans all reports from the start; found takes the first with this key and stays
    // empty if the timeout passes first.
    m_changed.wait_for(lock, timeout, [&] {
        for (const auto& [name, value] : m_reports)
            if (name == key) {
                found = value;
                return true;
            }
        return false;
    });
    return found;
}

bool WebApp::wait_redemptions(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // Returns false on timeout; a count of 0 succeeds at once.
    return m_changed.wait_for(lock, timeout, [&] { return m_redemptions.size() >= count; });
}

void WebApp::hold_redemptions_of(const std::string& authorization_id)
{
    std::lock_guard lock(m_mutex);
    // A new id also clears any earlier release, so its redemptions are held again; only one id is
    // held at a time.
    m_held_id = authorization_id;
    m_released = false;
}

void WebApp::release_held_redemptions()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the lock so a waiting handler cannot miss it; the notify follows after
        // unlocking.
        m_released = true;
    }
    m_changed.notify_all();
}

std::vector<ordered_json> WebApp::redemptions()
{
    std::lock_guard lock(m_mutex);
    // Returns a copy, which stays usable while handlers keep appending.
    return m_redemptions;
}

std::vector<std::string> WebApp::requests_for(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> targets;
    // Targets come back in arrival order with their queries; for example, path "/live" may yield
    // "/live?x=1".
    for (const auto& [request_path, target] : m_requests)
        if (request_path == path)
            targets.push_back(target);
    return targets;
}

bool WebApp::wait_request(const std::string& path, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        for (const auto& [request_path, target] : m_requests)
            if (request_path == path)
                return true;
        return false;
    });
}

Desktop::Desktop(const std::filesystem::path& home, const LaunchOptions& options)
{
    // The static counter runs across all Desktop objects in the process, so launches sharing one
    // home write desktop-1.log, desktop-2.log and so on, never the same file.
    static int launches = 0;
    m_log = home / ("desktop-" + std::to_string(++launches) + ".log");

    std::map<std::string, std::string> env;
    // Each entry is split at its first '='; entries without one are dropped. The map lets the
    // assignments below replace inherited values.
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto eq = text.find('=');
        if (eq != std::string::npos)
            env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // HOME and every XDG base directory point into home, so the desktop's data, config, cache and
    // state stay inside the test folder.
    env["HOME"] = home.string();
    env["XDG_DATA_HOME"] = (home / ".local/share").string();
    env["XDG_CONFIG_HOME"] = (home / ".config").string();
    env["XDG_CACHE_HOME"] = (home / ".cache").string();
    env["XDG_STATE_HOME"] = (home / ".local/state").string();
    env["NO_AT_BRIDGE"] = "1";
    env["SHELL"] = "/bin/sh";
    env["VANTORIX_LOG"] = "info";
    env["VANTORIX_LOG_STYLE"] = "never";
    if (!options.dev_url.empty())
        env["VANTORIX_DEV_URL"] = options.dev_url;
    // Applied last, so options.env can override any value set above, such as VANTORIX_LOG.
    for (const auto& [key, value] : options.env)
        env[key] = value;
    // envp points into env_texts, and argv likewise into arg_texts; both must stay alive until
    // posix_spawn returns.
    std::vector<std::string> env_texts;
    for (const auto& [key, value] : env)
        env_texts.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    // posix_spawn does not search PATH, so the executable must be given as a path.
    const std::string executable = options.executable.empty() ? std::string(VANTORIX_EXECUTABLE) : options.executable;
    std::vector<std::string> arg_texts { executable };
    arg_texts.insert(arg_texts.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& text : arg_texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is discarded. Standard error goes to the log, which is truncated at each
    // launch. Both opens happen in the child before exec.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn(&m_pid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
}

Desktop::~Desktop()
{
    // Only a process not yet reaped is stopped: first SIGTERM with 8 s to exit, then SIGKILL with
    // 5 s. Checking m_status first avoids signalling an id the system may since have reused.
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGTERM);
        if (!wait_exit(8s)) {
            ::kill(m_pid, SIGKILL);
            wait_exit(5s);
        }
    }
}

std::string Desktop::log_text() const
{
    // Rereads the whole log on every call, so the result includes everything written so far.
    std::ifstream in(m_log);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool Desktop::wait_log(const std::string& text, std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Polls every 50 ms; the last check after the deadline catches text written during the final
    // sleep.
    while (std::chrono::steady_clock::now() < deadline) {
        if (log_text().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return log_text().find(text) != std::string::npos;
}

std::optional<int> Desktop::wait_exit(std::chrono::milliseconds timeout)
{
    // A reaped child cannot be waited for again, so its cached status is returned.
    if (m_status)
        return m_status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so the loop polls every 20
        // ms until the deadline.
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // The exit code for a normal exit, otherwise 128 plus the signal number, as shells
            // report it: SIGKILL (9) gives 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Sends the signal without waiting; wait_exit collects the outcome.
void Desktop::signal(int number) { ::kill(m_pid, number); }

} // namespace vantorix::e2e

namespace vantorix::e2e {

// Calls org.gtk.Actions.Activate for the action named menu, with the id as a string variant
// parameter and empty platform data. The id is inserted into the shell command as it stands.
bool activate_menu_item(const std::string& id)
{
    // The desktop's own bus name and object path are its application id's.
    auto answer = shell_output("gdbus call --session --dest com.vantorix.desktop --object-path /com/vantorix/desktop "
                               "--method org.gtk.Actions.Activate menu \"[<'"
        + id + "'>]\" \"{}\" 2>&1");
    // Errors are merged into the output, so only the empty-tuple reply of a successful call counts
    // as success.
    return answer == "()";
}

} // namespace vantorix::e2e
