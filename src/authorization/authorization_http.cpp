/*
 * Runs one HTTP POST through curl's multi-socket interface on an asio strand. Client::build turns
 * ClientSettings into configured curl handles. post moves those handles into a Transfer, which
 * watches duplicates of curl's sockets and one steady timer and drives curl as they fire. Each
 * transfer puts its results on a channel: first a ResponseHead, then the body text, or a
 * ClientError at whichever point it fails. Exchange is the receiving side: response() and then
 * body() await those events in order, and destroying it aborts the transfer. Curl failures become
 * ClientErrors with a cause chain, and connection attempts are reported to the optional
 * ConnectorHooks.
 */
#include "authorization/authorization_http.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>

namespace vantorix::authorization_http {

// Values not listed fall to Uncategorized. Some pairs share a kind: EACCES and EPERM give
// PermissionDenied, and ENOSYS and EOPNOTSUPP give Unsupported.
IoKind io_kind_from_errno(int error)
{
    switch (error) {
    case E2BIG: return IoKind::ArgumentListTooLong;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case EBUSY: return IoKind::ResourceBusy;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EDEADLK: return IoKind::Deadlock;
    case EDQUOT: return IoKind::FilesystemQuotaExceeded;
    case EEXIST: return IoKind::AlreadyExists;
    case EFBIG: return IoKind::FileTooLarge;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case EINTR: return IoKind::Interrupted;
    case EINVAL: return IoKind::InvalidInput;
    case EISDIR: return IoKind::IsADirectory;
    case ELOOP: return IoKind::FilesystemLoop;
    case ENOENT: return IoKind::NotFound;
    case ENOMEM: return IoKind::OutOfMemory;
    case ENOSPC: return IoKind::StorageFull;
    case ENOSYS: return IoKind::Unsupported;
    case EOPNOTSUPP: return IoKind::Unsupported;
    case EMLINK: return IoKind::TooManyLinks;
    case ENAMETOOLONG: return IoKind::InvalidFilename;
    case ENETDOWN: return IoKind::NetworkDown;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ENOTCONN: return IoKind::NotConnected;
    case ENOTDIR: return IoKind::NotADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case EPIPE: return IoKind::BrokenPipe;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ESPIPE: return IoKind::NotSeekable;
    case ESTALE: return IoKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ETXTBSY: return IoKind::ExecutableFileBusy;
    case EXDEV: return IoKind::CrossesDevices;
    case EINPROGRESS: return IoKind::InProgress;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EAGAIN: return IoKind::WouldBlock;
    default: return IoKind::Uncategorized;
    }
}

// Keeps arrival order and duplicate names. Names are stored as given; on_header lowercases them
// first.
void HeaderMap::add(std::string name, std::string value) { m_fields.emplace_back(std::move(name), std::move(value)); }

// Joins a folded continuation to the last value with one space, for example "a" plus "b" gives "a
// b". Nothing happens before the first field exists or when the continuation is empty.
void HeaderMap::append_to_last(std::string_view continuation)
{
    if (m_fields.empty() || continuation.empty())
        return;
    m_fields.back().second += ' ';
    m_fields.back().second += continuation;
}

// Exact comparison, so the name must be passed in lower case. The views point into the stored
// values and stay valid only while this map is alive and unchanged.
std::vector<std::string_view> HeaderMap::values(std::string_view lower_case_name) const
{
    std::vector<std::string_view> found;
    for (const auto& [name, value] : m_fields)
        if (name == lower_case_name)
            found.emplace_back(value);
    return found;
}

namespace {

void curl_global_once()
{
    // call_once makes curl_global_init run once per process, even when clients are built on
    // several threads.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Every code listed here yields a single Tls cause in transport_causes.
bool is_tls_failure(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

Cause io_cause(IoKind kind, std::string message)
{
    Cause cause;
    cause.type = Cause::Type::Io;
    cause.io_kind = kind;
    cause.message = std::move(message);
    return cause;
}

// The I/O error behind a socket-level result: the OS error when curl recorded one, else fallback.
Cause os_cause(long os_errno, IoKind fallback, const std::string& text)
{
    // A value of 0 means curl recorded no OS error. For example, 111 on Linux (ECONNREFUSED) gives
    // ConnectionRefused, and 0 gives the fallback.
    return io_cause(os_errno > 0 ? io_kind_from_errno(static_cast<int>(os_errno)) : fallback, text);
}

// The causes below a transport result, immediate cause first. An empty chain means the client's
// error has no underlying cause.
std::vector<Cause> transport_causes(CURLcode code, long os_errno, const std::string& text)
{
    // TLS codes are checked before the switch, so they never fall into its default branch.
    if (is_tls_failure(code))
        return { Cause { Cause::Type::Tls, text } };
    switch (code) {
    // These codes describe the request itself; send_error also classifies them as Builder errors.
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return {};
    case CURLE_COULDNT_CONNECT:
        return { os_cause(os_errno, IoKind::Other, text) };
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return { os_cause(os_errno, IoKind::Other, text) };
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return { io_cause(IoKind::UnexpectedEof, text) };
    case CURLE_OPERATION_TIMEDOUT:
        return { io_cause(IoKind::TimedOut, text) };
    case CURLE_OUT_OF_MEMORY:
        return { io_cause(IoKind::OutOfMemory, text) };
    default:
        // Name resolution, proxy and protocol failures have no OS error of their own.
        return { Cause { Cause::Type::Other, text } };
    }
}

// Lets the timeout flag be set from an OS error as well as from curl's own code, for example
// CURLE_COULDNT_CONNECT with ETIMEDOUT.
bool chain_has_timeout(const std::vector<Cause>& chain)
{
    return std::any_of(chain.begin(), chain.end(), [](const Cause& cause) { return cause.type == Cause::Type::Io && cause.io_kind == IoKind::TimedOut; });
}

// Only tabs and spaces are trimmed at the front. CR and LF are also trimmed at the end, because
// curl hands header lines over with their line ending.
std::string trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return std::string(text);
}

} // namespace

struct CurlHandles {
    // Declared first so that the lists outlive the handles that point at them.
    std::vector<std::unique_ptr<curl_slist, ListDeleter>> lists;
    // Copied into the front of every request's header list by post.
    std::vector<std::string> default_headers;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::unique_ptr<CURL, EasyDeleter> easy;
    // The largest body on_body accepts; with 0, any non-empty body is rejected.
    std::size_t max_body_bytes = 0;
    // May be null, in which case attempts are not reported to anyone.
    std::shared_ptr<ConnectorHooks> connector;
};

// The state of one request, owned jointly by its Exchange and by the handlers it has pending.
// Everything that touches curl runs on the strand, so curl's callbacks never run concurrently.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    using Event = std::variant<std::monostate, ResponseHead, ClientError, std::string>;
    using EventChannel = asio::experimental::concurrent_channel<void(asio::error_code, Event)>;

    // The channel has room for four events. Each header string is appended to one curl list owned
    // by m_request_headers. The error buffer starts zeroed, so error_text can tell whether curl
    // wrote a message.
    Transfer(asio::any_io_executor executor, std::unique_ptr<CurlHandles> handles, std::string url, std::string body,
        std::vector<std::string> headers)
        : m_strand(asio::make_strand(executor))
        , m_timer(m_strand)
        , m_events(executor, 4)
        , m_handles(std::move(handles))
        , m_url(std::move(url))
        , m_body(std::move(body))
    {
        for (const auto& header : headers)
            m_request_headers.reset(curl_slist_append(m_request_headers.release(), header.c_str()));
        m_error_text.fill('\0');
    }

    // m_closing makes on_socket and on_timer return early during removal and cleanup.
    // CURL_POLL_REMOVE is still handled, so watches can be dropped. The easy handle is reset
    // before the multi handle.
    ~Transfer()
    {
        // Callbacks that curl makes while being torn down must not schedule new work.
        m_closing = true;
        if (m_added)
            curl_multi_remove_handle(m_handles->multi.get(), m_handles->easy.get());
        m_handles->easy.reset();
        m_handles->multi.reset();
        for (auto& [fd, watch] : m_watches)
            close_watch(*watch);
    }

    // The posted handler holds a shared_ptr to the transfer, so it stays alive until begin runs.
    // shared_from_this needs the Transfer to be owned by a shared_ptr, as post makes it.
    void start()
    {
        asio::post(m_strand, [self = shared_from_this()] { self->begin(); });
    }

    // Runs stop on the strand, so it never races curl's callbacks. It may arrive after the
    // transfer has already finished, in which case stop does nothing.
    void abort()
    {
        asio::post(m_strand, [self = shared_from_this()] { self->stop(); });
    }

    EventChannel& events() { return m_events; }

private:
    // One watch per curl socket. descriptor owns the duplicate fd, while curl_fd is the number
    // reported back to curl. wanted holds curl's CURL_POLL_* mask, the two flags allow one pending
    // wait per direction, and closed tells handlers that run late to do nothing.
    struct Watch {
        Watch(asio::strand<asio::any_io_executor>& strand, int own_fd, curl_socket_t curl_fd)
            : descriptor(strand, own_fd)
            , curl_fd(curl_fd)
        {
        }
        asio::posix::stream_descriptor descriptor;
        curl_socket_t curl_fd;
        int wanted = 0;
        bool read_waiting = false;
        bool write_waiting = false;
        bool closed = false;
    };

    // Every callback gets this raw pointer as its user data. CURLOPT_POSTFIELDS does not copy, so
    // m_body must outlive the transfer, which it does as a member. The explicit size lets the body
    // hold NUL bytes.
    void begin()
    {
        CURL* easy = m_handles->easy.get();
        CURLM* multi = m_handles->multi.get();
        bool configured = curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket) == CURLM_OK
            && curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this) == CURLM_OK
            && curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer) == CURLM_OK
            && curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this) == CURLM_OK
            && curl_easy_setopt(easy, CURLOPT_URL, m_url.c_str()) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_body.size())) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_POSTFIELDS, m_body.data()) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_request_headers.get()) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, m_error_text.data()) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_HEADERDATA, this) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_WRITEDATA, this) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, &Transfer::on_resolver_start) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, this) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_connection_ready) == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_PREREQDATA, this) == CURLE_OK;
        // Adding the handle makes curl ask for a timer through on_timer, and that timer's expiry
        // starts the request. A configuration failure is delivered as a Builder error, and the
        // transfer then stops.
        if (!configured || curl_multi_add_handle(multi, easy) != CURLM_OK) {
            ClientError error;
            error.kind = ClientError::Kind::Builder;
            error.message = "the HTTP request could not be started";
            deliver(std::move(error));
            stop();
            return;
        }
        // Tells stop and the destructor that the easy handle is still attached to the multi
        // handle.
        m_added = true;
    }

    // Ends the transfer: detaches it from curl and drops every pending wait, so that the last
    // reference goes away and the destructor closes the connection.
    void stop()
    {
        // Repeat calls do nothing.
        if (m_stopped)
            return;
        m_stopped = true;
        if (m_added) {
            curl_multi_remove_handle(m_handles->multi.get(), m_handles->easy.get());
            m_added = false;
        }
        // Closing the descriptors cancels their pending waits. Those handlers then finish without
        // driving curl and release their references, as does the cancelled timer handler.
        for (auto& [fd, watch] : m_watches)
            close_watch(*watch);
        m_watches.clear();
        m_timer.cancel();
    }

    void deliver(Event event)
    {
        // Capacity covers every event a transfer produces (head, then body or error).
        m_events.try_send(asio::error_code(), std::move(event));
    }

    // Tells curl which socket became ready, or that the timer expired when passed
    // CURL_SOCKET_TIMEOUT, then drains completion messages. Once finish has stopped the transfer,
    // both the call and the loop end.
    void drive(curl_socket_t socket, int flags)
    {
        if (m_stopped)
            return;
        int running = 0;
        curl_multi_socket_action(m_handles->multi.get(), socket, flags, &running);
        CURLMsg* message = nullptr;
        int queued = 0;
        while (!m_stopped && (message = curl_multi_info_read(m_handles->multi.get(), &queued))) {
            if (message->msg == CURLMSG_DONE)
                finish(message->data.result);
        }
    }

    // Closes an open attempt as successful only if curl finished without error and the connection
    // had become ready. If the header terminator never came but curl succeeded, the head is
    // delivered now. Then exactly one event follows: send_error with no head, the body on success,
    // or body_error after the head.
    void finish(CURLcode code)
    {
        if (m_attempt_open) {
            m_attempt_open = false;
            if (m_handles->connector)
                m_handles->connector->attempt_finished(code == CURLE_OK && m_connected);
        }
        if (!m_head_delivered && code == CURLE_OK)
            deliver_head();
        if (!m_head_delivered) {
            deliver(send_error(code));
        } else if (code == CURLE_OK) {
            deliver(std::move(m_received));
        } else {
            deliver(body_error(code));
        }
        stop();
    }

    // Priority order: the body-limit message, then curl's error buffer, then curl's generic text
    // for the code.
    std::string error_text(CURLcode code) const
    {
        if (m_body_too_large)
            return "response body exceeds " + std::to_string(m_handles->max_body_bytes) + " bytes";
        if (m_error_text[0] != '\0')
            return trim_blanks(std::string_view(m_error_text.data()));
        return curl_easy_strerror(code);
    }

    // Gives 0 when curl recorded no OS error, and os_cause then uses its fallback.
    long os_errno() const
    {
        long value = 0;
        curl_easy_getinfo(m_handles->easy.get(), CURLINFO_OS_ERRNO, &value);
        return value;
    }

    ClientError send_error(CURLcode code) const
    {
        ClientError error;
        std::string text = error_text(code);
        // Example: a refused connection gives CURLE_COULDNT_CONNECT before the connection was
        // ready. That yields kind Request, connect true, and a chain of one ConnectionRefused
        // cause when curl recorded the errno.
        error.kind = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ? ClientError::Kind::Builder : ClientError::Kind::Request;
        error.message = text;
        error.chain = transport_causes(code, os_errno(), text);
        error.connect = error.kind == ClientError::Kind::Request && !m_connected;
        error.timeout = code == CURLE_OPERATION_TIMEDOUT || chain_has_timeout(error.chain);
        return error;
    }

    // The chain starts with BodyRead and keeps only Io and Tls causes from the transport, dropping
    // Other. When the size limit was hit, no transport causes are added.
    ClientError body_error(CURLcode code) const
    {
        ClientError error;
        std::string text = error_text(code);
        error.kind = ClientError::Kind::Body;
        error.message = "error reading the response body: " + text;
        error.chain.push_back(Cause { Cause::Type::BodyRead, error.message });
        if (!m_body_too_large)
            for (auto& cause : transport_causes(code, os_errno(), text))
                if (cause.type == Cause::Type::Io || cause.type == Cause::Type::Tls)
                    error.chain.push_back(std::move(cause));
        error.timeout = code == CURLE_OPERATION_TIMEDOUT || chain_has_timeout(error.chain);
        return error;
    }

    // m_headers is moved out and left empty. m_head_delivered is set first so that on_header
    // treats any later lines as trailers.
    void deliver_head()
    {
        ResponseHead head;
        curl_easy_getinfo(m_handles->easy.get(), CURLINFO_RESPONSE_CODE, &head.status);
        head.headers = std::move(m_headers);
        head.arrived = Clock::now();
        m_head_delivered = true;
        deliver(std::move(head));
    }

    // Closing cancels any pending waits. The close error is ignored, and the closed flag stops
    // handlers that still run.
    void close_watch(Watch& watch)
    {
        watch.closed = true;
        asio::error_code ignored;
        watch.descriptor.close(ignored);
    }

    // An unknown socket is ignored.
    void forget_socket(curl_socket_t socket)
    {
        auto it = m_watches.find(socket);
        if (it == m_watches.end())
            return;
        close_watch(*it->second);
        m_watches.erase(it);
    }

    // At most one wait per direction. Each handler holds the transfer and the watch, so the watch
    // outlives its removal from the map. After driving curl, the handler re-arms from the current
    // wanted mask.
    void arm(const std::shared_ptr<Watch>& watch)
    {
        if (m_stopped || m_closing || watch->closed)
            return;
        auto self = shared_from_this();
        if ((watch->wanted & CURL_POLL_IN) && !watch->read_waiting) {
            watch->read_waiting = true;
            watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                asio::bind_executor(m_strand, [self, watch](asio::error_code error) {
                    watch->read_waiting = false;
                    if (error || watch->closed)
                        return;
                    self->drive(watch->curl_fd, CURL_CSELECT_IN);
                    self->arm(watch);
                }));
        }
        if ((watch->wanted & CURL_POLL_OUT) && !watch->write_waiting) {
            watch->write_waiting = true;
            watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                asio::bind_executor(m_strand, [self, watch](asio::error_code error) {
                    watch->write_waiting = false;
                    if (error || watch->closed)
                        return;
                    self->drive(watch->curl_fd, CURL_CSELECT_OUT);
                    self->arm(watch);
                }));
        }
    }

    // Counts at most one open attempt. A resolver start followed by the socket open is reported
    // once, and a new attempt can begin only after the connection becomes ready or the transfer
    // finishes.
    void attempt_started()
    {
        if (m_attempt_open)
            return;
        m_attempt_open = true;
        if (m_handles->connector)
            m_handles->connector->attempt_started();
    }

    // curl callbacks. They run inside curl calls made on the strand (or from the destructor).

    static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void* socket_data)
    {
        auto* self = static_cast<Transfer*>(user);
        if (what == CURL_POLL_REMOVE) {
            self->forget_socket(socket);
            return 0;
        }
        if (self->m_closing || self->m_stopped)
            return 0;
        auto it = self->m_watches.find(socket);
        if (!socket_data || it == self->m_watches.end()) {
            // A socket new to curl; a watch under the same number belongs to one that was closed.
            self->forget_socket(socket);
            // The runtime watches a duplicate of its own, so curl closing its descriptor (which it
            // may do before announcing the removal) can never disturb another registration.
            int own = fcntl(socket, F_DUPFD_CLOEXEC, 3);
            if (own < 0)
                return -1;
            std::shared_ptr<Watch> watch;
            try {
                // The stream_descriptor takes ownership of the duplicate. If building the watch
                // throws, the duplicate is closed here.
                watch = std::make_shared<Watch>(self->m_strand, own, socket);
            } catch (const std::exception&) {
                ::close(own);
                return -1;
            }
            it = self->m_watches.emplace(socket, std::move(watch)).first;
            curl_multi_assign(self->m_handles->multi.get(), socket, it->second.get());
        }
        it->second->wanted = what;
        self->arm(it->second);
        return 0;
    }

    // A negative timeout cancels the timer. Otherwise expires_after cancels the previous wait, so
    // only the latest deadline drives curl, and a cancelled handler sees an error and does
    // nothing. A timeout of 0 runs as soon as the strand is free.
    static int on_timer(CURLM*, long timeout_ms, void* user)
    {
        auto* self = static_cast<Transfer*>(user);
        if (self->m_closing || self->m_stopped)
            return 0;
        if (timeout_ms < 0) {
            self->m_timer.cancel();
            return 0;
        }
        // curl must not be re-entered from its own callback: the expiry runs as a handler.
        self->m_timer.expires_after(std::chrono::milliseconds(timeout_ms));
        self->m_timer.async_wait(asio::bind_executor(self->m_strand, [self = self->shared_from_this()](asio::error_code error) {
            if (!error)
                self->drive(CURL_SOCKET_TIMEOUT, 0);
        }));
        return 0;
    }

    // Returning length tells curl each line was consumed. A status line resets the collected
    // fields, so the fields of an informational response never reach the final head.
    static size_t on_header(char* data, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<Transfer*>(user);
        std::size_t length = size * count;
        if (self->m_head_delivered)
            return length; // trailers
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            self->m_headers.clear();
            return length;
        }
        if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(self->m_handles->easy.get(), CURLINFO_RESPONSE_CODE, &status);
            if (status >= 100 && status < 200) {
                // Informational responses precede the real one.
                self->m_headers.clear();
                return length;
            }
            self->deliver_head();
            return length;
        }
        if (line.empty())
            return length;
        if (line.front() == ' ' || line.front() == '\t') {
            // An obsolete folded line continues the previous field's value.
            self->m_headers.append_to_last(trim_blanks(line));
            return length;
        }
        // Lines without a colon or with an empty name are skipped. For example, "Content-Type:
        // application/json\r\n" is stored as ("content-type", "application/json").
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return length;
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        self->m_headers.add(std::move(name), trim_blanks(line.substr(colon + 1)));
        return length;
    }

    // Example: with a limit of 1024 and 1000 bytes held, a 100-byte chunk gives 1100 > 1024.
    // Returning 0 makes curl abort the write, and finish then reports "response body exceeds 1024
    // bytes" as a body error.
    static size_t on_body(char* data, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<Transfer*>(user);
        std::size_t length = size * count;
        if (self->m_received.size() + length > self->m_handles->max_body_bytes) {
            self->m_body_too_large = true;
            return 0;
        }
        self->m_received.append(data, length);
        return length;
    }

    // Returning 0 lets name resolution go ahead.
    static int on_resolver_start(void*, void*, void* user)
    {
        static_cast<Transfer*>(user)->attempt_started();
        return 0;
    }

    // The socket is created close-on-exec. Failing to create it returns CURL_SOCKET_BAD, which
    // curl treats as a failed connection.
    static curl_socket_t on_open_socket(void* user, curlsocktype purpose, struct curl_sockaddr* address)
    {
        auto* self = static_cast<Transfer*>(user);
        // Without a name to resolve (an address given in advance) the first socket starts the attempt.
        if (purpose == CURLSOCKTYPE_IPCXN)
            self->attempt_started();
        int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        return fd < 0 ? CURL_SOCKET_BAD : fd;
    }

    // Curl calls this once the connection is ready, before the request is sent. m_connected later
    // decides both the connect flag of send errors and the outcome that finish reports.
    static int on_connection_ready(void* user, char*, char*, int, int)
    {
        auto* self = static_cast<Transfer*>(user);
        self->m_connected = true;
        if (self->m_attempt_open) {
            self->m_attempt_open = false;
            if (self->m_handles->connector)
                self->m_handles->connector->attempt_finished(true);
        }
        return CURL_PREREQFUNC_OK;
    }

    asio::strand<asio::any_io_executor> m_strand;
    asio::steady_timer m_timer;
    EventChannel m_events;
    std::unique_ptr<CurlHandles> m_handles;
    std::string m_url;
    std::string m_body;
    std::unique_ptr<curl_slist, ListDeleter> m_request_headers;
    std::array<char, CURL_ERROR_SIZE> m_error_text {};
    // Keyed by curl's socket number, not by the duplicate descriptor.
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> m_watches;

    HeaderMap m_headers;
    std::string m_received;
    // All flags are read and written only on the strand or in the destructor.
    bool m_added = false;
    bool m_stopped = false;
    bool m_closing = false;
    bool m_head_delivered = false;
    bool m_connected = false;
    bool m_attempt_open = false;
    bool m_body_too_large = false;
};

Exchange::Exchange(std::shared_ptr<Transfer> transfer)
    : m_transfer(std::move(transfer))
{
}

Exchange::Exchange(Exchange&& other) noexcept = default;

// A moved-from Exchange holds no transfer and aborts nothing.
Exchange::~Exchange()
{
    if (m_transfer)
        m_transfer->abort();
}

namespace {

// Used when the channel wait itself fails, or when an event of the wrong type arrives. The error
// has no cause chain.
ClientError abandoned(const asio::error_code& error)
{
    ClientError failure;
    failure.kind = ClientError::Kind::Request;
    failure.message = "the request was abandoned: " + error.message();
    return failure;
}

} // namespace

// Expects the first event to be the head or an error, so it must be awaited before body(). A body
// string arriving first is reported as abandoned.
asio::awaitable<std::expected<ResponseHead, ClientError>> Exchange::response()
{
    auto [error, event] = co_await m_transfer->events().async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (error)
        co_return std::unexpected(abandoned(error));
    if (auto* head = std::get_if<ResponseHead>(&event))
        co_return std::move(*head);
    if (auto* failure = std::get_if<ClientError>(&event))
        co_return std::unexpected(std::move(*failure));
    co_return std::unexpected(abandoned(asio::error::invalid_argument));
}

// Awaits the second event, which is the body text or the error that ended the read.
asio::awaitable<std::expected<std::string, ClientError>> Exchange::body()
{
    auto [error, event] = co_await m_transfer->events().async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (error)
        co_return std::unexpected(abandoned(error));
    if (auto* text = std::get_if<std::string>(&event))
        co_return std::move(*text);
    if (auto* failure = std::get_if<ClientError>(&event))
        co_return std::unexpected(std::move(*failure));
    co_return std::unexpected(abandoned(asio::error::invalid_argument));
}

// Peer verification set to 1 and host verification set to 2 check both the certificate and the
// host name. The same protocol list limits requests and redirects. Any option curl rejects turns
// the whole build into an error.
std::expected<Client, std::string> Client::build(const ClientSettings& settings)
{
    curl_global_once();
    auto handles = std::make_unique<CurlHandles>();
    handles->multi.reset(curl_multi_init());
    handles->easy.reset(curl_easy_init());
    if (!handles->multi || !handles->easy)
        return std::unexpected(std::string("curl handles could not be created"));
    handles->max_body_bytes = settings.max_body_bytes;
    handles->connector = settings.connector;

    CURL* easy = handles->easy.get();
    auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(easy, option, value) == CURLE_OK; };
    // Signals are useless to a multi-threaded program; the resolver runs on its own thread.
    bool ok = set(CURLOPT_NOSIGNAL, 1L)
        && set(CURLOPT_PROTOCOLS_STR, settings.protocols.c_str())
        && set(CURLOPT_REDIR_PROTOCOLS_STR, settings.protocols.c_str())
        && set(CURLOPT_FOLLOWLOCATION, settings.follow_redirects ? 1L : 0L)
        && set(CURLOPT_SSL_VERIFYPEER, 1L)
        && set(CURLOPT_SSL_VERIFYHOST, 2L)
        // A proxy's CONNECT answer is not the server's response.
        && set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (ok && settings.user_agent)
        ok = set(CURLOPT_USERAGENT, settings.user_agent->c_str());
    // An empty CURLOPT_PROXY keeps curl from using any proxy, including one named in the
    // environment.
    if (ok && !settings.proxy_from_environment)
        ok = set(CURLOPT_PROXY, "");
    // Without ca_file, curl uses its default trust store.
    if (ok && settings.ca_file)
        ok = set(CURLOPT_CAINFO, settings.ca_file->c_str());

    // curl keeps its own copies of string options but not of lists; those live with the handles.
    if (ok && !settings.connect_to.empty()) {
        // curl_slist_append returns null on failure, and the ok check catches that. The list is
        // stored before that check, so it is freed together with the handles.
        curl_slist* list = nullptr;
        for (const auto& entry : settings.connect_to)
            list = curl_slist_append(list, entry.c_str());
        handles->lists.emplace_back(list);
        ok = list && set(CURLOPT_CONNECT_TO, list);
    }
    // Without total_timeout, no overall limit is set here.
    if (ok && settings.total_timeout)
        ok = set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout->count()));
    if (ok && !settings.default_headers.empty()) {
        handles->default_headers = settings.default_headers;
    }
    if (!ok)
        return std::unexpected(std::string("curl refused the client settings"));
    return Client(std::move(handles));
}

Client::Client(std::unique_ptr<CurlHandles> handles)
    : m_handles(std::move(handles))
{
}

Client::Client(Client&& other) noexcept = default;
Client::~Client() = default;

// Callable only on an rvalue and consumes the client, because its handles move into the transfer,
// so one Client makes one request. Default headers come before the caller's, and the transfer
// starts before the Exchange is returned.
Exchange Client::post(asio::any_io_executor executor, std::string url, std::string body, std::vector<std::string> headers) &&
{
    std::vector<std::string> all = m_handles->default_headers;
    all.insert(all.end(), std::make_move_iterator(headers.begin()), std::make_move_iterator(headers.end()));
    auto transfer = std::make_shared<Transfer>(executor, std::move(m_handles), std::move(url), std::move(body), std::move(all));
    transfer->start();
    return Exchange(std::move(transfer));
}

} // namespace vantorix::authorization_http
