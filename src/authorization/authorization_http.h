#pragma once

// The HTTP client of the redemption: one POST per client over libcurl (OpenSSL, system trust
// store, proxy variables), driven by curl's multi interface on the async runtime so that a slow
// server never holds a worker thread. Its errors carry a cause chain of our own (immediate cause
// first) built from curl's result code, the OS error and the TLS library's report, which the
// authorization diagnostics classify.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace vantorix::authorization_http {

using Clock = std::chrono::steady_clock;

// Kinds of I/O error, after the error kinds of the OS error numbers (see io_kind_from_errno).
enum class IoKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    FilesystemQuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    // Created explicitly as a generic error.
    Other,
    // An OS error number with no kind of its own.
    Uncategorized,
};

IoKind io_kind_from_errno(int error);

// The four classes of a JSON parse failure.
enum class JsonErrorClass : std::uint8_t { Eof,
    Syntax,
    Data,
    Io };

// One element of an error's cause chain.
struct Cause {
    enum class Type : std::uint8_t {
        Io,       // an OS-level I/O error
        Tls,      // an error reported by the TLS library
        Json,     // a JSON parse error
        BodyRead, // the HTTP client failed while reading a response body
        Other,    // anything else (name resolution, protocol)
    };
    Type type = Type::Other;
    std::string message;
    IoKind io_kind = IoKind::Other;                     // Io only
    bool wraps_tls = false;                             // Io only: its inner error came from the TLS library
    JsonErrorClass json_class = JsonErrorClass::Syntax; // Json only
};

struct ClientError {
    enum class Kind : std::uint8_t {
        Builder, // the request could not be built (for example an invalid URL)
        Request, // sending the request failed
        Body,    // reading the response body failed
        Decode,  // the body could not be decoded
    };
    Kind kind = Kind::Request;
    std::string message;
    bool timeout = false; // the client classifies the failure as a timeout
    bool connect = false; // the failure happened while connecting
    std::vector<Cause> chain;

    bool is_request() const { return kind == Kind::Request; }
};

// Response header fields in arrival order, names in lower case, values with surrounding blanks
// removed and their bytes otherwise untouched.
class HeaderMap {
public:
    void add(std::string name, std::string value);
    // An obsolete folded line: its text joins the previous field's value after a space.
    void append_to_last(std::string_view continuation);
    std::vector<std::string_view> values(std::string_view lower_case_name) const;
    void clear() { m_fields.clear(); }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return m_fields; }

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};

// Called by the client around its connection set-ups: a set-up starts with name resolution (or the
// first socket when no resolution is needed) and ends when the connection is ready for the
// request, TLS and proxy tunnel included, or when the transfer fails before that. Happy-eyeballs
// sockets of one set-up are one attempt. Called from the client's own context, never concurrently.
class ConnectorHooks {
public:
    virtual ~ConnectorHooks() = default;
    virtual void attempt_started() = 0;
    virtual void attempt_finished(bool succeeded) = 0;
};

struct ClientSettings {
    bool follow_redirects = false;
    std::vector<std::string> default_headers; // "Name: value"
    std::optional<std::string> user_agent;    // no User-Agent header when absent
    bool proxy_from_environment = true;       // http_proxy, https_proxy, all_proxy, no_proxy
    std::string protocols = "http,https";
    // Extra trust anchors and connection targets ("host:port:connect-host:connect-port"), for
    // serving a trusted origin locally in tests and benchmarks.
    std::optional<std::string> ca_file;
    std::vector<std::string> connect_to;
    // Limit on the whole transfer. The redemption sets none; tests use it to produce a timeout.
    std::optional<std::chrono::milliseconds> total_timeout;
    // A larger response body is a body read failure rather than unbounded memory.
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    std::shared_ptr<ConnectorHooks> connector;
};

struct ResponseHead {
    long status = 0;
    HeaderMap headers;
    Clock::time_point arrived; // when the header block was complete
};

class Transfer;
struct CurlHandles;

// One request in flight. Destroying it abandons the request and closes its connection.
class Exchange {
public:
    explicit Exchange(std::shared_ptr<Transfer> transfer);
    Exchange(Exchange&&) noexcept;
    Exchange& operator=(Exchange&&) = delete;
    ~Exchange();

    // Completes when the response headers arrived, or with the error that ended the request
    // before that. Call once.
    asio::awaitable<std::expected<ResponseHead, ClientError>> response();
    // Then completes with the whole body, or the error that ended reading it. Call once, after
    // response() succeeded.
    asio::awaitable<std::expected<std::string, ClientError>> body();

private:
    std::shared_ptr<Transfer> m_transfer;
};

class Client {
public:
    // Fails with the reason when curl cannot provide a handle with these settings.
    static std::expected<Client, std::string> build(const ClientSettings& settings);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) = delete;
    ~Client();

    // Starts a POST on the executor; a client sends exactly one request.
    Exchange post(asio::any_io_executor executor, std::string url, std::string body, std::vector<std::string> headers) &&;

private:
    explicit Client(std::unique_ptr<CurlHandles> handles);
    std::unique_ptr<CurlHandles> m_handles;
};

} // namespace vantorix::authorization_http
