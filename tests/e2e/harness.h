#pragma once

// End-to-end harness: a local web app on loopback that records what its pages report, and the
// desktop executable started with a private home, data and config directory.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace vantorix::e2e {

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;

// A temporary folder removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class WebApp {
public:
    WebApp();
    ~WebApp();

    int port() const { return m_port; }
    std::string localhost_url(const std::string& path) const;
    std::string loopback_ip_url(const std::string& path) const;

    // Serves html at path (GET). Pages report with report(key, value) from the prelude script.
    void page(const std::string& path, const std::string& body_script, const std::string& extra_html = "",
        const std::map<std::string, std::string>& headers = {});

    // The first report with this key, waiting up to timeout; nullopt on timeout.
    std::optional<ordered_json> wait_report(const std::string& key, std::chrono::milliseconds timeout = 20s);
    // Every GET request target (path and query) seen so far for this path.
    std::vector<std::string> requests_for(const std::string& path);
    bool wait_request(const std::string& path, std::chrono::milliseconds timeout = 20s);
    // Bodies of the redemptions the authorization endpoint received; it approves each.
    std::vector<ordered_json> redemptions();
    // Waits until the endpoint has received count redemptions (held ones included).
    bool wait_redemptions(std::size_t count, std::chrono::milliseconds timeout = 20s);
    // Redemptions of this authorization id get their answer only once released: the operation
    // stays in flight until then.
    void hold_redemptions_of(const std::string& authorization_id);
    void release_held_redemptions();

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::string, ordered_json>> m_reports;
    std::vector<std::pair<std::string, std::string>> m_requests;
    std::vector<ordered_json> m_redemptions;
    std::string m_held_id;
    bool m_released = false;
};

struct LaunchOptions {
    std::string dev_url;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Another executable than the build's own (an installed copy); empty for the build's.
    std::string executable;
};

// One desktop process. Its standard error is kept in a file for log checks.
class Desktop {
public:
    // home: the private HOME (with XDG directories under it) shared by launches of one test.
    Desktop(const std::filesystem::path& home, const LaunchOptions& options);
    ~Desktop();

    pid_t pid() const { return m_pid; }
    std::string log_text() const;
    bool wait_log(const std::string& text, std::chrono::milliseconds timeout = 20s) const;
    // Waits for the process to end; its exit status (code, or 128+signal), nullopt on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
    void signal(int number);

private:
    pid_t m_pid = -1;
    std::filesystem::path m_log;
    std::optional<int> m_status;
};

// A whole file's bytes (empty when it cannot be read), and a file written whole (folders made).
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
// Runs a shell command line; its standard output without trailing newlines and blanks.
std::string shell_output(const std::string& command);

// Activates the menu item with this id in the running desktop, as a click on it would: through
// the application's "menu" action on the session bus.
bool activate_menu_item(const std::string& id);

// One live process of /proc: its id, its parent's and its name (comm).
struct ProcessFacts {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string name;
};
// Every live process (zombies left out).
std::vector<ProcessFacts> process_table();

// The web content process of a desktop: its child process named after WebKit's web process.
std::optional<pid_t> web_process_of(pid_t parent);

// The JSON text of a JS value report: the reporting prelude, injected into every page.
std::string report_prelude();

} // namespace vantorix::e2e
