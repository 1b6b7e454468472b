// An authorization endpoint that hangs, resets the connection, answers garbage or answers one
// byte a second: each redemption ends with its own message, nothing runs, and other commands
// stay prompt meanwhile. The page and the endpoint share an origin, so both are served here by a
// small server that can misbehave at the socket level.

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <set>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "soak.h"

namespace vantorix::soak {
namespace {

namespace fs = std::filesystem;

// A loopback HTTP server for both the page and the authorization endpoint. One acceptor thread
// starts a thread for each connection. The endpoint misbehaves according to the first two
// characters of the request's id. m_mutex guards the connection threads, the reports and the hang
// wait. m_changed wakes anyone waiting for a report.
class FaultyOrigin {
public:
    // hang is how long an a1 redemption holds its connection, and drip_bytes is the padded length
    // of the d5 refusal.
    FaultyOrigin(std::string page_html, std::chrono::seconds hang, int drip_bytes)
        : m_page(std::move(page_html))
        , m_hang(hang)
        , m_drip_bytes(drip_bytes)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Zeroed, so the port is 0 and the kernel picks one; getsockname then reads back which.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 64);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, once every member the loop uses is set.
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    ~FaultyOrigin()
    {
        // The flag, then shutdown, which wakes a blocked accept4. The acceptor is joined before
        // the connection threads are, so no thread is added while they are being joined.
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_acceptor.join();
        std::lock_guard lock(m_mutex);
        for (auto& connection : m_connections)
            connection.join();
    }

    // Uses http on localhost, the one plain-http origin the trusted-origin rule admits.
    std::string url(const std::string& path) const { return "http://localhost:" + std::to_string(m_port) + path; }

    // Returns the report's value as soon as it is present, or nullopt after timeout; each
    // notify_all from the report route makes the predicate check again.
    std::optional<ordered_json> wait_report(const std::string& key, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        std::optional<ordered_json> found;
        m_changed.wait_for(lock, timeout, [&] {
            if (auto it = m_reports.find(key); it != m_reports.end())
                found = it->second;
            return found.has_value();
        });
        return found;
    }

    int redemptions() const { return m_redemptions; }

private:
    // A failed accept is retried until m_stopping is set.
    void accept_loop()
    {
        while (!m_stopping) {
            int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            std::lock_guard lock(m_mutex);
            m_connections.emplace_back([this, connection] { serve(connection); });
        }
    }

    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial sends
    // are looped, and zero or an error gives false.
    static bool send_all(int fd, std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // A complete response with Content-Length, so the client can reuse the connection.
    static std::string response(std::string_view status, std::string_view type, std::string_view body)
    {
        return std::string("HTTP/1.1 ") + std::string(status) + "\r\nContent-Type: " + std::string(type)
            + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    }

    // Serves requests on one connection in turn; buffer may already hold the start of the next
    // request.
    void serve(int fd)
    {
        std::string buffer;
        char chunk[65536];
        while (!m_stopping) {
            auto header_end = buffer.find("\r\n\r\n");
            if (header_end == std::string::npos) {
                ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0)
                    break;
                buffer.append(chunk, static_cast<std::size_t>(got));
                continue;
            }
            std::string head = buffer.substr(0, header_end);
            std::size_t length = 0;
            // Looks at each header line after the request line and lowercases only the name:
            // "Content-Length: 17" becomes "content-length: 17", and stoul skips the space in "
            // 17" to give 17.
            for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2) {
                std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
                for (std::size_t i = 0; i < line.size() && line[i] != ':'; ++i)
                    line[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
                if (line.starts_with("content-length:"))
                    length = std::stoul(line.substr(15));
            }
            // Reads until the whole body is in; if the peer closes early, the body is shorter than
            // length.
            while (buffer.size() < header_end + 4 + length) {
                ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0)
                    break;
                buffer.append(chunk, static_cast<std::size_t>(got));
            }
            std::string body = buffer.substr(header_end + 4, length);
            // Keeps any bytes past this request for the next pass.
            buffer.erase(0, header_end + 4 + length);
            std::string request_line = head.substr(0, head.find("\r\n"));
            if (!answer(fd, request_line, body))
                break;
        }
        ::close(fd);
    }

    // False when the connection is to end.
    bool answer(int fd, const std::string& request_line, const std::string& body)
    {
        if (request_line.starts_with("GET /page"))
            return send_all(fd, response("200 OK", "text/html", m_page));
        if (request_line.starts_with("POST /report")) {
            // Parsed without exceptions; a body that is not an object stores nothing, but waiters
            // are still notified.
            auto value = ordered_json::parse(body, nullptr, false);
            {
                std::lock_guard lock(m_mutex);
                if (value.is_object())
                    m_reports[value["key"].get<std::string>()] = value["value"];
            }
            m_changed.notify_all();
            return send_all(fd, response("200 OK", "application/json", "{}"));
        }
        if (!request_line.starts_with("POST /api/desktop/authorized-operation"))
            return send_all(fd, response("404 Not Found", "text/plain", "not found"));
        // Counted before the id is read, so every request to the endpoint counts, whatever its
        // mode.
        ++m_redemptions;
        auto request = ordered_json::parse(body, nullptr, false);
        const std::string id = request.is_object() ? request.value("id", std::string()) : std::string();
        // The page builds ids as the prefix and a zero-padded index cut to 64 characters: hang
        // index 3 is "a1", 61 zeros and "3".
        const std::string mode = id.substr(0, 2);
        if (mode == "a1") {
            // Hang: hold the connection without a word, then drop it.
            std::unique_lock lock(m_mutex);
            // Waits for m_hang unless stopping; a report's notify_all only makes it check again.
            m_changed.wait_for(lock, m_hang, [this] { return m_stopping.load(); });
            return false;
        }
        if (mode == "b2") {
            // Reset: an abortive close.
            linger abort { 1, 0 };
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            return false;
        }
        // c3 is well-formed HTTP whose body is not JSON, and c4 is not HTTP at all.
        if (mode == "c3")
            return send_all(fd, response("200 OK", "application/json", "<html>not json</html>"));
        if (mode == "c4") {
            send_all(fd, "SPDY/9 what\r\n\r\n\x01\x02\x03");
            return false;
        }
        if (mode == "d5") {
            // One byte a second: the headers at once, then a refusal that takes its time.
            std::string refusal = R"({"approved":false})";
            // Pads with spaces after the brace up to drip_bytes: the refusal is 18 bytes, so drip
            // 20 adds 2 spaces and takes about 20 seconds. A drip below 18 adds none.
            refusal.insert(1, static_cast<std::size_t>(std::max(0, m_drip_bytes - static_cast<int>(refusal.size()))), ' ');
            if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(refusal.size()) + "\r\n\r\n"))
                return false;
            for (char c : refusal) {
                if (m_stopping || !send_all(fd, std::string_view(&c, 1)))
                    return false;
                std::this_thread::sleep_for(1s);
            }
            return true;
        }
        // e6 and any other prefix are approved.
        return send_all(fd, response("200 OK", "application/json", R"({"approved":true})"));
    }

    std::string m_page;
    std::chrono::seconds m_hang;
    int m_drip_bytes;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping { false };
    // Atomic because connection threads increment it while the test reads it.
    std::atomic<int> m_redemptions { 0 };
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::thread> m_connections;
    std::map<std::string, ordered_json> m_reports;
};

// The page starts EACH redemptions in each of six modes at once, each of which would touch a file
// named for it in the marks directory. While they are outstanding, it times plain round trips of
// another command. It then reports the outcomes and the timings as "done".
TEST(AuthorizationFaultsSoak, EachBadEndpointEndsItsRedemptionWithItsMessageAndNothingRuns)
{
    TempDir home;
    TempDir marks;
    const auto hang = sized(std::chrono::seconds(4), std::chrono::seconds(60));
    const int drip = sized(20, 60);
    const int each = sized(2, 10);
    // Dumped as JSON so the path becomes a quoted string literal in the page's script.
    const std::string marks_dir = ordered_json(marks.path().string()).dump();
    FaultyOrigin origin(std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>faults</title>") + report_prelude()
            + "</head><body><script>(async () => {\nconst MARKS = " + marks_dir + ", EACH = " + std::to_string(each) + R"(;
        const modes = { hang: "a1", reset: "b2", garbage: "c3", notHttp: "c4", drip: "d5", approved: "e6" };
        const outcomes = {};
        const runs = [];
        for (const [name, prefix] of Object.entries(modes)) {
            for (let i = 0; i < EACH; ++i) {
                const channel = new window.__VANTORIX__.Channel();
                const id = (prefix + "0".repeat(62 - String(i).length) + i).slice(0, 64);
                runs.push(window.__VANTORIX__.invoke("execute_authorized_stream_command", { authorizationId: id,
                    message: { type: "command", commandId: name + i, command: "touch " + MARKS + "/" + name + i }, onEvent: channel })
                    .then((value) => "resolved " + JSON.stringify(value), (error) => String(error))
                    .then((outcome) => { (outcomes[name] = outcomes[name] || []).push(outcome); }));
            }
        }
        // Meanwhile, plain round trips.
        const trips = [];
        let waiting = true;
        Promise.all(runs).then(() => { waiting = false; });
        while (waiting) {
            const started = performance.now();
            await window.__VANTORIX__.invoke("get_command_stdin_support");
            trips.push(performance.now() - started);
            await new Promise((resolve) => setTimeout(resolve, 20));
        }
        trips.sort((a, b) => a - b);
        await report("done", { outcomes, trips: trips.length, p50: trips[Math.floor(trips.length / 2)],
            p99: trips[Math.floor(trips.length * 0.99)], max: trips[trips.length - 1] });
    })();</script></body></html>)",
        hang, drip);
    // The desktop loads the page from the faulty origin, so its invocations go to that origin's
    // endpoint.
    Desktop desktop(home.path(), { .dev_url = origin.url("/page") });

    // Allows the full hang, the drip at one byte a second, and a margin.
    auto done = origin.wait_report("done", std::chrono::duration_cast<std::chrono::milliseconds>(hang) + 90s);
    ASSERT_TRUE(done) << desktop.log_text();
    const std::map<std::string, std::string> expected {
        { "hang", "Desktop operation authorization unavailable" },
        { "reset", "Desktop operation authorization unavailable" },
        { "garbage", "Invalid Desktop authorization response" },
        { "notHttp", "Desktop operation authorization unavailable" },
        { "drip", "Desktop operation was not authorized" },
        { "approved", "resolved null" },
    };
    for (const auto& [mode, message] : expected) {
        const auto& outcomes = (*done)["outcomes"][mode];
        // Every redemption of every mode settled, with the message shown for it.
        ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(each)) << done->dump();
        for (const auto& outcome : outcomes)
            EXPECT_EQ(outcome, message) << mode;
    }
    // Only the approved commands ran.
    std::set<std::string> ran;
    // The marks directory shows which commands ran, one file per command name.
    for (const auto& entry : fs::directory_iterator(marks.path()))
        ran.insert(entry.path().filename());
    std::set<std::string> approved;
    for (int i = 0; i < each; ++i)
        approved.insert("approved" + std::to_string(i));
    EXPECT_EQ(ran, approved);
    // Every redemption reached the endpoint, six modes times EACH.
    EXPECT_EQ(origin.redemptions(), 6 * each);
    // A round trip under a second while slow redemptions were outstanding shows that other
    // commands stayed prompt.
    EXPECT_LT((*done)["max"].get<double>(), 1000) << done->dump();
    figure("authorization faults: %d redemptions each of a hang (%lld s), a reset, a garbage body, a non-HTTP answer and a "
           "one-byte-a-second refusal (%d bytes) ended with their messages, nothing ran; %d round trips meanwhile: "
           "p50 %.1f ms, p99 %.1f ms, max %.1f ms",
        each, static_cast<long long>(hang.count()), drip, (*done)["trips"].get<int>(), (*done)["p50"].get<double>(),
        (*done)["p99"].get<double>(), (*done)["max"].get<double>());
}

} // namespace
} // namespace vantorix::soak
