// The redemption client against local HTTP and HTTPS servers on loopback.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "authorization/authorization_client.h"
#include "runtime/runtime.h"
#include "support/fake_app.h"

namespace vantorix::authorization_client {
namespace {

using Result = std::expected<json, std::string>;
using testing::FakeChannel;
using testing::FakeWebview;

const std::string ID = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";

json command_message()
{
    return json { { "type", "command" }, { "commandId", "c1" }, { "command", "ls" } };
}

// A self-signed certificate for the production host, localhost and 127.0.0.1, kept in a PEM file
// that the client adds as its trust anchor.
class TestIdentity {
public:
    TestIdentity()
    {
        // Builds a self-signed certificate around a fresh P-256 key. Issuer and subject are the
        // same name, and the certificate is marked as a CA, so the PEM file alone can serve as the
        // client's trust anchor.
        m_key = EVP_EC_gen("P-256");
        m_cert = X509_new();
        // X509_set_version is zero-based, so 2 produces a version 3 certificate, which the
        // extensions below need.
        X509_set_version(m_cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(m_cert), 1);
        // Validity runs from one hour ago to one day ahead, so a small clock difference between
        // signing and checking does not make the certificate not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(m_cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(m_cert), 86400);
        X509_set_pubkey(m_cert, m_key);
        X509_NAME* name = X509_get_subject_name(m_cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vantorix test"), -1, -1, 0);
        // Issuer equals subject, so the certificate signs itself.
        X509_set_issuer_name(m_cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, m_cert, m_cert, nullptr, nullptr, 0);
        add_extension(context, NID_subject_alt_name, "DNS:vantorix.com,DNS:localhost,IP:127.0.0.1");
        add_extension(context, NID_basic_constraints, "critical,CA:TRUE");
        X509_sign(m_cert, m_key, EVP_sha256());

        // The file name carries the process id, so test processes running in parallel on one
        // machine do not overwrite each other's anchor.
        m_path = std::filesystem::temp_directory_path() / ("vantorix-auth-test-" + std::to_string(getpid()) + ".pem");
        FILE* file = std::fopen(m_path.c_str(), "w");
        PEM_write_X509(file, m_cert);
        std::fclose(file);
    }
    // Removes the PEM file and then frees the certificate and key, which the constructor owns.
    ~TestIdentity()
    {
        std::filesystem::remove(m_path);
        X509_free(m_cert);
        EVP_PKEY_free(m_key);
    }
    X509* cert() const { return m_cert; }
    EVP_PKEY* key() const { return m_key; }
    std::string path() const { return m_path.string(); }

private:
    // The context names this certificate as both issuer and subject. The extension is freed right
    // after X509_add_ext, which adds a copy of it to the certificate.
    void add_extension(X509V3_CTX& context, int nid, const char* value)
    {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(m_cert, extension, -1);
        X509_EXTENSION_free(extension);
    }
    EVP_PKEY* m_key = nullptr;
    X509* m_cert = nullptr;
    std::filesystem::path m_path;
};

// Request fields copied before the handler runs, so tests can check what the client sent after the
// exchange has finished.
struct SeenRequest {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
};

// A loopback server answering every request with the handler; it records what it received.
class LocalServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit LocalServer(Handler handler, const TestIdentity* identity = nullptr)
        : m_handler(std::move(handler))
    {
        if (identity)
            m_server = std::make_unique<httplib::SSLServer>(identity->cert(), identity->key());
        else
            m_server = std::make_unique<httplib::Server>();
        // The lock covers only the copy. The handler runs outside it, so a handler that stalls for
        // seconds does not block seen() on the test thread.
        auto record = [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard lock(m_mutex);
                m_seen.push_back({ request.method, request.path, request.headers, request.body });
            }
            m_handler(request, response);
        };
        // The regex ".*" matches every path. This lets the tests see the exact path the client
        // chose, whatever the page URL was.
        m_server->Post(".*", record);
        m_server->Get(".*", record);
        // Port 0 semantics: the kernel picks a free port, and the chosen number is returned for
        // the tests to build URLs from.
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        while (!m_server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop() must come before join(), because listen_after_bind blocks the server thread until the
    // server is stopped.
    ~LocalServer()
    {
        m_server->stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    // Returns a copy taken under the lock, so the caller can inspect it while worker threads keep
    // appending.
    std::vector<SeenRequest> seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    Handler m_handler;
    std::unique_ptr<httplib::Server> m_server;
    int m_port = 0;
    std::thread m_thread;
    // Declared mutable so the const seen() can lock it.
    mutable std::mutex m_mutex;
    std::vector<SeenRequest> m_seen;
};

// Returns a value stored under the name, or an empty string when the header is absent.
std::string header(const httplib::Headers& headers, const char* name)
{
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Captures status, body and headers by value, so the handler stays valid after the caller's
// arguments are gone. The content type is always application/json, even for bodies such as "oops"
// or an empty string.
LocalServer::Handler answer(int status, std::string body, httplib::Headers headers = {})
{
    return [=](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        for (const auto& [name, value] : headers)
            response.set_header(name, value);
        response.set_content(body, "application/json");
    };
}

// A TCP port on loopback with nothing listening.
int closed_port()
{
    // Binds port 0 on loopback so the kernel assigns a free port, reads the number back with
    // getsockname, then closes the socket without listening. A connection to that port is then
    // refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Every diagnostic channel, open.
struct AllChannels {
    // Each channel gets a distinct id from 1 to 10, so every receipt lands in exactly one channel.
    // The read-timing test reaches channels 5, 6, 9 and 10 through the same ids.
    std::shared_ptr<FakeChannel> diagnostic = std::make_shared<FakeChannel>(1);
    std::shared_ptr<FakeChannel> cause = std::make_shared<FakeChannel>(2);
    std::shared_ptr<FakeChannel> transport = std::make_shared<FakeChannel>(3);
    std::shared_ptr<FakeChannel> io = std::make_shared<FakeChannel>(4);
    std::shared_ptr<FakeChannel> connector = std::make_shared<FakeChannel>(5);
    std::shared_ptr<FakeChannel> response = std::make_shared<FakeChannel>(6);
    std::shared_ptr<FakeChannel> mitigation = std::make_shared<FakeChannel>(7);
    std::shared_ptr<FakeChannel> challenge = std::make_shared<FakeChannel>(8);
    std::shared_ptr<FakeChannel> response_read = std::make_shared<FakeChannel>(9);
    std::shared_ptr<FakeChannel> timing = std::make_shared<FakeChannel>(10);

    // include_connector is passed as the last observer setting. The approval test sets it to true
    // and still expects no messages at all.
    Observers observers(bool include_connector = false) const
    {
        return Observers { diagnostic, cause, transport, io, connector, response, mitigation, challenge, response_read, timing, include_connector };
    }
    // Sums the messages across all ten channels. An approval is expected to leave this at zero.
    std::size_t total() const
    {
        std::size_t count = 0;
        for (const auto* channel : { &diagnostic, &cause, &transport, &io, &connector, &response, &mitigation, &challenge, &response_read, &timing })
            count += (*channel)->messages().size();
        return count;
    }
};

class AuthorizationClient : public ::testing::Test {
protected:
    // Clears the allowed-hosts variable and the proxy variables, so settings inherited from the
    // environment running the tests cannot change which origins pass or where loopback requests
    // go.
    void SetUp() override
    {
        unsetenv("VANTORIX_ALLOWED_HOSTS");
        for (const char* name : { "http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY" })
            unsetenv(name);
    }

    // Wraps the page URL in a FakeWebview named "main". The approval callback increments
    // m_approvals, which tests read to check that the callback fired once or never. Observers and
    // the settings adjuster default to empty.
    Result redeem(std::string page_url, json id, json message, Observers observers = {}, SettingsAdjuster adjust = {})
    {
        auto webview = std::make_shared<FakeWebview>("main", std::move(page_url));
        return run(redeem_authorized_message_observed(
            webview, std::move(id), std::move(message), std::move(observers),
            [this] { ++m_approvals; }, std::move(adjust)));
    }

    // Spawns the coroutine on the runtime's executor and bridges its completion to a promise, so
    // the test thread can block on it. An exception from the coroutine is stored in the promise
    // and rethrown by future.get().
    template <class T>
    T run(asio::awaitable<T> work)
    {
        std::promise<T> promise;
        auto future = promise.get_future();
        // Capturing the promise by reference is valid because this function does not return before
        // the completion handler has run, or it aborts.
        asio::co_spawn(m_runtime.executor(), std::move(work), [&promise](std::exception_ptr error, T value) {
            if (error)
                promise.set_exception(error);
            else
                promise.set_value(std::move(value));
        });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            std::abort(); // a hung redemption would otherwise hang the whole test run
        return future.get();
    }

    static SettingsAdjuster trusting(const TestIdentity& identity, std::vector<std::string> connect_to = {})
    {
        return [path = identity.path(), connect_to](authorization_http::ClientSettings& settings) {
            settings.ca_file = path;
            settings.connect_to = connect_to;
        };
    }

    runtime::Runtime m_runtime { 2 };
    // Atomic because the approval callback may run on a runtime thread while the test thread reads
    // the count.
    std::atomic<int> m_approvals { 0 };
};

TEST_F(AuthorizationClient, ApprovesAndReturnsTheMessageWithoutReservedMembers)
{
    // The reply carries an extra member beside approved:true. The expected result shows that this
    // extra member does not leak into what the redemption returns.
    LocalServer server(answer(200, R"({"approved":true,"extra":{"x":1}})"));
    auto message = command_message();
    // authorizationId and operationChannel are set at the top level and must be stripped from the
    // result. The same name nested one level down must survive.
    message["authorizationId"] = ID;
    message["operationChannel"] = "vantorix-channel:4";
    message["nested"] = { { "authorizationId", "kept" } };
    AllChannels channels;

    // The page URL has a path and a query. The request still goes to the fixed API path checked
    // below, so only the page's origin matters.
    auto result = redeem("http://localhost:" + std::to_string(server.port()) + "/chat?x=1", ID, message, channels.observers(true));

    auto expected = command_message();
    expected["nested"] = { { "authorizationId", "kept" } };
    ASSERT_EQ(result, expected);
    EXPECT_EQ(m_approvals, 1);
    EXPECT_EQ(channels.total(), 0u); // an approval reports nothing

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/desktop/authorized-operation");
    // The body must match this exact text: digest first, then id, with no whitespace. The digest
    // is computed over the stripped message, so reserved members never affect it.
    EXPECT_EQ(seen[0].body, R"({"digest":")" + *authorized_message_digest(expected) + R"(","id":")" + ID + R"("})");
    EXPECT_EQ(header(seen[0].headers, "Content-Type"), "application/json");
    EXPECT_EQ(header(seen[0].headers, "Accept"), "*/*");
    // The client must send no User-Agent and no Expect header, beyond the Content-Type and Accept
    // values checked above.
    EXPECT_EQ(seen[0].headers.count("User-Agent"), 0u);
    EXPECT_EQ(seen[0].headers.count("Expect"), 0u);
}

TEST_F(AuthorizationClient, RunsManyRedemptionsAtOnce)
{
    LocalServer server(answer(200, R"({"approved":true})"));
    std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
    // Batches of six: the test server's listen backlog drops more simultaneous connections.
    for (int batch = 0; batch < 4; ++batch) {
        std::vector<std::future<Result>> results;
        for (int i = 0; i < 6; ++i) {
            auto message = command_message();
            message["commandId"] = std::to_string(i);
            // Each std::async thread calls redeem, and therefore run, on the shared two-thread
            // runtime, so six redemptions are in flight at once. The distinct commandId values
            // show that results are not crossed between them.
            results.push_back(std::async(std::launch::async, [this, url, message] { return redeem(url, ID, message); }));
        }
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(results[i].get().value().at("commandId"), std::to_string(i));
    }
    // Four batches of six redemptions gives 24 requests in total.
    EXPECT_EQ(server.seen().size(), 24u);
}

TEST_F(AuthorizationClient, RejectsEveryResponseThatIsNotAnApproval)
{
    struct Case {
        int status;
        std::string body;
        std::string_view error;
        std::string_view approval;
        std::optional<std::string_view> read_kind;
    };
    // Columns: reply status, reply body, expected error, expected approval classification, and
    // read-failure kind when one is reported. For example, a 403 carrying approved:true is never
    // checked; 201 with body "true" counts as a 2xx reply whose approval is missing; "1e400" is
    // valid syntax but overflows a double, so it is reported as json_data.
    const Case cases[] = {
        { 403, R"({"approved":true})", NOT_AUTHORIZED, "not_checked", std::nullopt },
        { 500, "oops", NOT_AUTHORIZED, "not_checked", std::nullopt },
        { 200, R"({"approved":false})", NOT_AUTHORIZED, "approved_false", std::nullopt },
        { 200, R"({"approved":"true"})", NOT_AUTHORIZED, "invalid_type", std::nullopt },
        { 200, R"({"approved":1})", NOT_AUTHORIZED, "invalid_type", std::nullopt },
        { 200, R"({"approved":null})", NOT_AUTHORIZED, "invalid_type", std::nullopt },
        { 201, "true", NOT_AUTHORIZED, "missing", std::nullopt },
        { 200, R"({"Approved":true})", NOT_AUTHORIZED, "missing", std::nullopt },
        { 200, R"([{"approved":true}])", NOT_AUTHORIZED, "missing", std::nullopt },
        { 200, "not json", INVALID_RESPONSE, "json_error", "json_syntax" },
        { 200, "", INVALID_RESPONSE, "json_error", "json_eof" },
        { 200, R"({"approved":tr)", INVALID_RESPONSE, "json_error", "json_eof" },
        { 200, R"({"approved":true} x)", INVALID_RESPONSE, "json_error", "json_syntax" },
        { 200, R"({"approved":1e400})", INVALID_RESPONSE, "json_error", "json_data" },
    };
    // Each case gets a fresh server and fresh channels, so receipts from one case cannot be
    // counted in another.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        LocalServer server(answer(c.status, c.body));
        AllChannels channels;
        auto result = redeem("http://localhost:" + std::to_string(server.port()) + "/", ID, command_message(), channels.observers());
        EXPECT_EQ(result, std::unexpected(std::string(c.error)));

        auto receipts = channels.response->messages();
        ASSERT_EQ(receipts.size(), 1u);
        EXPECT_EQ(receipts[0].at("httpStatus"), c.status);
        EXPECT_EQ(receipts[0].at("approval"), c.approval);
        EXPECT_EQ(receipts[0].at("originClass"), "localhost");
        EXPECT_EQ(receipts[0].at("requestIdShape"), "absent");
        // The reply has no mitigation header, so the mitigation channel still reports once, with
        // "absent".
        EXPECT_EQ(channels.mitigation->messages(), std::vector<json> { json::parse(R"({"version":1,"mitigation":"absent"})") });
        auto reads = channels.response_read->messages();
        // The read channel reports only when the body fails to parse. Refusals from well-formed
        // JSON leave it empty.
        ASSERT_EQ(reads.size(), c.read_kind ? 1u : 0u);
        if (c.read_kind) {
            EXPECT_EQ(reads[0].at("kind"), *c.read_kind);
        }
        EXPECT_TRUE(channels.challenge->messages().empty());
        EXPECT_TRUE(channels.timing->messages().empty());
        EXPECT_TRUE(channels.diagnostic->messages().empty() && channels.connector->messages().empty());
    }
    // No case across the whole table may reach the approval callback.
    EXPECT_EQ(m_approvals, 0);
}

TEST_F(AuthorizationClient, DoesNotFollowRedirects)
{
    LocalServer target(answer(200, R"({"approved":true})"));
    // The 302 points at a second server that would approve. The client must stop at the redirect,
    // report NOT_AUTHORIZED, and never contact the target.
    LocalServer server(answer(302, "", { { "Location", "http://localhost:" + std::to_string(target.port()) + "/approve" } }));
    auto result = redeem("http://localhost:" + std::to_string(server.port()) + "/", ID, command_message());
    EXPECT_EQ(result, std::unexpected(std::string(NOT_AUTHORIZED)));
    EXPECT_TRUE(target.seen().empty());
}

TEST_F(AuthorizationClient, RefusesBadInputBeforeAnyNetworkActivity)
{
    LocalServer server(answer(200, R"({"approved":true})"));
    std::string url = "http://localhost:" + std::to_string(server.port()) + "/";
    // Covers ids of 63 and 65 characters, a non-hex character, null, a number and an array;
    // messages that are a string, an array, a NaN number or an invalid UTF-8 byte; and origins
    // that are a foreign host, the production host over plain HTTP, or an app scheme. The array id
    // paired with a null message still yields INVALID_AUTHORIZATION, because the id is checked
    // first.
    const std::tuple<std::string, json, json, std::string_view> cases[] = {
        { url, std::string(63, 'a'), command_message(), INVALID_AUTHORIZATION },
        { url, std::string(65, 'a'), command_message(), INVALID_AUTHORIZATION },
        { url, std::string(63, 'a') + "g", command_message(), INVALID_AUTHORIZATION },
        { url, json(nullptr), command_message(), INVALID_AUTHORIZATION },
        { url, json(12), command_message(), INVALID_AUTHORIZATION },
        { url, json::array({ ID }), json(nullptr), INVALID_AUTHORIZATION },
        { url, ID, json("command"), INVALID_OPERATION },
        { url, ID, json::array({ command_message() }), INVALID_OPERATION },
        { url, ID, json { { "type", "command" }, { "n", std::numeric_limits<double>::quiet_NaN() } }, INVALID_OPERATION },
        { url, ID, json { { "type", "command" }, { "s", "\xff" } }, INVALID_OPERATION },
        { "https://evil.example/", ID, command_message(), ORIGIN_NOT_ALLOWED },
        { "http://vantorix.com/", ID, command_message(), ORIGIN_NOT_ALLOWED },
        { "app://localhost/index.html", ID, command_message(), ORIGIN_NOT_ALLOWED },
    };
    for (const auto& [page, id, message, error] : cases)
        EXPECT_EQ(redeem(page, id, message), std::unexpected(std::string(error))) << page << " " << id.dump();

    // A web view whose current URL cannot be read, and a null web view, both end in
    // ORIGIN_UNAVAILABLE.
    auto gone = std::make_shared<FakeWebview>("main", url);
    gone->fail_current_url("the web view is gone");
    EXPECT_EQ(run(redeem_authorized_message(gone, ID, command_message(), {})), std::unexpected(std::string(ORIGIN_UNAVAILABLE)));
    EXPECT_EQ(run(redeem_authorized_message(nullptr, ID, command_message(), {})), std::unexpected(std::string(ORIGIN_UNAVAILABLE)));
    // The id is checked before the message, the message before the origin.
    EXPECT_EQ(run(redeem_authorized_message(gone, "x", json(1), {})), std::unexpected(std::string(INVALID_AUTHORIZATION)));
    EXPECT_EQ(run(redeem_authorized_message(gone, ID, json(1), {})), std::unexpected(std::string(INVALID_OPERATION)));

    // None of the refusals above may reach the server, even though a local URL is valid.
    EXPECT_TRUE(server.seen().empty());
}

TEST_F(AuthorizationClient, ReportsARefusedConnection)
{
    AllChannels channels;
    // closed_port gives a loopback port with no listener, so the connection is refused right away
    // rather than timing out.
    auto result = redeem("http://localhost:" + std::to_string(closed_port()) + "/", ID, command_message(), channels.observers());
    EXPECT_EQ(result, std::unexpected(std::string(AUTHORIZATION_UNAVAILABLE)));

    auto receipts = channels.diagnostic->messages();
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(receipts[0].at("timeout"), false);
    EXPECT_EQ(receipts[0].at("connect"), true);
    EXPECT_EQ(receipts[0].at("request"), true);
    EXPECT_EQ(receipts[0].at("originClass"), "localhost");
    EXPECT_EQ(receipts[0].at("platform"), "linux");
    // Only a loose upper bound is checked, because elapsed time depends on the machine.
    EXPECT_LT(receipts[0].at("elapsedMs").get<int>(), 60000);
    EXPECT_EQ(channels.cause->messages(), std::vector<json> { json::parse(R"({"version":1,"ioKind":"other","sourceDepth":1,"sourceChainTruncated":false})") });
    EXPECT_EQ(channels.transport->messages(),
        std::vector<json> { json::parse(R"({"version":1,"ioKindDetail":"connection_refused","nativeTlsSource":false,"sourceDepth":1,"sourceChainTruncated":false})") });
    EXPECT_TRUE(channels.io->messages().empty());
    // The connector channel reports the failed send once, with phase "failed" after one attempt,
    // because this redemption opted into it.
    auto snapshots = channels.connector->messages();
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_EQ(snapshots[0].at("phase"), "failed");
    EXPECT_EQ(snapshots[0].at("attempts"), 1);
    EXPECT_TRUE(snapshots[0].at("elapsedMs").is_number_unsigned());
    EXPECT_TRUE(channels.response->messages().empty() && channels.response_read->messages().empty());

    // Without observers the same failure reports nothing and ends the same way.
    EXPECT_EQ(redeem("http://localhost:" + std::to_string(closed_port()) + "/", ID, command_message()),
        std::unexpected(std::string(AUTHORIZATION_UNAVAILABLE)));
}

TEST_F(AuthorizationClient, ReportsATlsHandshakeFailure)
{
    // TLS spoken to a plain HTTP server fails in the handshake.
    LocalServer server(answer(200, R"({"approved":true})"));
    AllChannels channels;
    auto result = redeem("https://localhost:" + std::to_string(server.port()) + "/", ID, command_message(), channels.observers());
    EXPECT_EQ(result, std::unexpected(std::string(AUTHORIZATION_UNAVAILABLE)));
    ASSERT_EQ(channels.transport->messages().size(), 1u);
    EXPECT_EQ(channels.transport->messages()[0].at("nativeTlsSource"), true);
    EXPECT_EQ(channels.diagnostic->messages().at(0).at("connect"), true);
    EXPECT_EQ(channels.connector->messages().at(0).at("phase"), "failed");

    // An untrusted certificate fails the same way.
    TestIdentity identity;
    // No trusting adjuster is given here, so the self-signed certificate is unknown to the client
    // and verification fails before any request is sent. That is why seen() stays empty.
    LocalServer tls_server(answer(200, R"({"approved":true})"), &identity);
    AllChannels untrusted;
    result = redeem("https://localhost:" + std::to_string(tls_server.port()) + "/", ID, command_message(), untrusted.observers());
    EXPECT_EQ(result, std::unexpected(std::string(AUTHORIZATION_UNAVAILABLE)));
    EXPECT_EQ(untrusted.transport->messages().at(0).at("nativeTlsSource"), true);
    EXPECT_TRUE(tls_server.seen().empty());
}

TEST_F(AuthorizationClient, CapturesAChallengeOnlyFromProductionOrLocalhost)
{
    TestIdentity identity;
    const httplib::Headers challenge_headers = {
        { "x-vercel-mitigated", "challenge" },
        { "x-vercel-id", "iad1::abc12-1700000000000-0123456789ab" },
        { "retry-after", "120" },
    };
    LocalServer tls_server(answer(403, "", challenge_headers), &identity);
    LocalServer plain_server(answer(403, "", challenge_headers));
    // Appended to host:port prefixes below to form connect_to entries that send the production
    // name to the TLS server on loopback.
    std::string tls_target = "127.0.0.1:" + std::to_string(tls_server.port());

    struct Case {
        std::string page_url;
        SettingsAdjuster adjust;
        std::string_view origin_class;
        bool challenge;
    };
    // On the canonical production origin on port 443, the challenge is captured. The same host on
    // port 8443 is classed other_allowed, and only its challenge receipt is withheld. Localhost
    // over plain HTTP is captured as well.
    const Case cases[] = {
        { "https://vantorix.com/chat", trusting(identity, { "vantorix.com:443:" + tls_target }), "canonical_production", true },
        { "https://vantorix.com:8443/chat", trusting(identity, { "vantorix.com:8443:" + tls_target }), "other_allowed", false },
        { "http://localhost:" + std::to_string(plain_server.port()) + "/", {}, "localhost", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page_url);
        AllChannels channels;
        // Lower bound for capturedAtMs, which is compared as milliseconds since the epoch.
        auto before = std::chrono::system_clock::now();
        auto result = redeem(c.page_url, ID, command_message(), channels.observers(), c.adjust);
        EXPECT_EQ(result, std::unexpected(std::string(NOT_AUTHORIZED)));

        auto receipts = channels.response->messages();
        ASSERT_EQ(receipts.size(), 1u);
        EXPECT_EQ(receipts[0].at("httpStatus"), 403);
        EXPECT_EQ(receipts[0].at("approval"), "not_checked");
        EXPECT_EQ(receipts[0].at("originClass"), c.origin_class);
        // The request-id header is accepted as valid and echoed unchanged in the response receipt.
        EXPECT_EQ(receipts[0].at("requestIdShape"), "valid");
        EXPECT_EQ(receipts[0].at("requestId"), "iad1::abc12-1700000000000-0123456789ab");
        EXPECT_EQ(channels.mitigation->messages(), std::vector<json> { json::parse(R"({"version":1,"mitigation":"challenge"})") });

        auto challenges = channels.challenge->messages();
        ASSERT_EQ(challenges.size(), c.challenge ? 1u : 0u);
        if (c.challenge) {
            EXPECT_EQ(challenges[0].at("requestId"), json::parse(R"({"kind":"present","value":"iad1::abc12-1700000000000-0123456789ab"})"));
            // A retry-after header of "120" is reported in the structured seconds form.
            EXPECT_EQ(challenges[0].at("retryAfter"), json::parse(R"({"kind":"seconds","seconds":120})"));
            auto captured = challenges[0].at("capturedAtMs").get<std::int64_t>();
            EXPECT_GE(captured, std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
        }
    }
    // Only the first two cases use the TLS server; the third goes to the plain server.
    EXPECT_EQ(tls_server.seen().size(), 2u);
}

TEST_F(AuthorizationClient, ApprovesOverTrustedTls)
{
    TestIdentity identity;
    LocalServer server(answer(200, R"({"approved":true})"), &identity);
    auto result = redeem("https://vantorix.com/", ID, command_message(), {},
        trusting(identity, { "vantorix.com:443:127.0.0.1:" + std::to_string(server.port()) }));
    EXPECT_EQ(result, command_message());
    ASSERT_EQ(server.seen().size(), 1u);
    // The Host header carries the production name without a port, because 443 is the default for
    // https.
    EXPECT_EQ(header(server.seen()[0].headers, "Host"), "vantorix.com");
}

TEST_F(AuthorizationClient, TimesAReadOnlyWithItsThreeChannelsOpen)
{
    // Headers at once, then a body that stalls past the test's own transfer limit.
    std::atomic<bool> release { false };
    LocalServer server([&release](const httplib::Request&, httplib::Response& response) {
        // The provider declares a 100-byte body, writes only the 11 bytes of {"approved", then
        // stalls for up to 3 seconds (300 sleeps of 10 ms) unless released. Returning false ends
        // the stream early.
        response.set_content_provider(100, "application/json", [&release](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset == 0)
                sink.write("{\"approved\"", 11);
            for (int i = 0; i < 300 && !release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return false;
        });
    });
    // A 400 ms total timeout is far shorter than the 3-second stall, so the body read must time
    // out after the headers have arrived.
    auto limited = [](authorization_http::ClientSettings& settings) { settings.total_timeout = std::chrono::milliseconds(400); };
    std::string url = "http://localhost:" + std::to_string(server.port()) + "/";

    auto webview = std::make_shared<FakeWebview>("main", url);
    // Maps observer argument names to channel ids 5, 6, 9 and 10. observers_from_arguments
    // resolves them against this web view, and fake_channel(n) later retrieves the same channels.
    auto all = json::parse(R"({
        "onAuthorizationConnectorDiagnostic": "vantorix-channel:5",
        "onAuthorizationResponseDiagnostic": "vantorix-channel:6",
        "onAuthorizationResponseReadDiagnostic": "vantorix-channel:9",
        "onAuthorizationResponseReadTimingDiagnostic": "vantorix-channel:10",
        "includeResponseReadTimingConnector": true
    })");
    auto result = run(redeem_authorized_message_observed(webview, ID, command_message(), observers_from_arguments(all, *webview), {}, limited));
    EXPECT_EQ(result, std::unexpected(std::string(INVALID_RESPONSE)));
    EXPECT_EQ(webview->fake_channel(6)->messages().at(0).at("approval"), "json_error");
    EXPECT_EQ(webview->fake_channel(9)->messages(),
        std::vector<json> { json::parse(R"({"version":1,"kind":"timeout","sourceDepth":1,"sourceChainTruncated":false})") });
    auto timings = webview->fake_channel(10)->messages();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_LT(timings[0].at("headersElapsedMs").get<int>(), 400);
    // At least 100 ms of reading must be measured before the timeout is reported.
    EXPECT_GE(timings[0].at("readElapsedMs").get<int>(), 100);
    EXPECT_EQ(timings[0].at("connector").at("phase"), "connected");
    EXPECT_EQ(timings[0].at("connector").at("attempts"), 1);
    // Connecting finishes before the headers arrive, so the connector's elapsed time cannot exceed
    // headersElapsedMs.
    EXPECT_LE(timings[0].at("connector").at("elapsedMs").get<int>(), timings[0].at("headersElapsedMs").get<int>());
    // The connector channel reports only failures to send.
    EXPECT_TRUE(webview->fake_channel(5)->messages().empty());

    // Without the response channel the timing channel is never opened.
    auto without_response = all;
    // Dropping only the response channel must silence timing channel 10, while read channel 9
    // still reports the timeout.
    without_response.erase("onAuthorizationResponseDiagnostic");
    auto other_view = std::make_shared<FakeWebview>("main", url);
    result = run(redeem_authorized_message_observed(other_view, ID, command_message(), observers_from_arguments(without_response, *other_view), {}, limited));
    EXPECT_EQ(result, std::unexpected(std::string(INVALID_RESPONSE)));
    EXPECT_EQ(other_view->fake_channel(9)->messages().size(), 1u);
    EXPECT_TRUE(other_view->fake_channel(10)->messages().empty());
    // Lets any provider still stalled finish quickly, so the servers' stop and join in their
    // destructors are not held up by the 3-second loop.
    release = true;
}

TEST_F(AuthorizationClient, AbandoningTheRedemptionAbandonsTheRequest)
{
    std::atomic<bool> release { false };
    LocalServer server([&release](const httplib::Request&, httplib::Response& response) {
        // Holds the reply for up to 5 seconds (500 sleeps of 10 ms) unless released, which is far
        // longer than the 200 ms timer.
        for (int i = 0; i < 500 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        response.set_content(R"({"approved":true})", "application/json");
    });
    auto webview = std::make_shared<FakeWebview>("main", "http://localhost:" + std::to_string(server.port()) + "/");

    using namespace asio::experimental::awaitable_operators;
    // The coroutine captures by reference. This is valid because run() blocks until it completes.
    auto race = [&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
        // The || operator runs both operations and cancels the one that loses. The index of the
        // winner is 0 for the redemption and 1 for the timer.
        auto winner = co_await (redeem_authorized_message(webview, ID, command_message(), [this] { ++m_approvals; })
            || timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(winner.index());
    };
    // The timer must win, which means the redemption was abandoned while its request was still
    // pending.
    EXPECT_EQ(run(race()), 1);
    release = true;
    // The approval callback must never run for the abandoned redemption, even after the server is
    // released and replies with an approval.
    EXPECT_EQ(m_approvals, 0);
}

} // namespace
} // namespace vantorix::authorization_client
