/*
 * Runs terminal sessions. create opens a terminal and gives the reader, the stop flag's eventfd
 * and the child's pidfd each their own asio descriptor on one strand. It registers the session in
 * the shared table under its mutex and spawns run_session. run_session runs read_output and
 * supervise together until both finish, removes the table entry, closes the descriptors and sends
 * the exit message last. Other threads reach a session only through the table, and they end it
 * only by setting its stop flag.
 */
#include "pty/pty_manager.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pty/pty_log.h"
#include "pty/pty_process.h"
#include "shell/shell.h"
#include "stream/stream_events.h"
#include "stream/stream_utf8.h"

namespace vantorix::pty {

// Shared by the manager and every session task, so run_session can still remove its entry; mutex
// guards sessions and page_generation, and emptied is notified when the map becomes empty.
struct PtyManager::Table {
    mutable std::mutex mutex;
    std::condition_variable emptied;
    std::map<std::string, std::shared_ptr<PtySession>> sessions;
    // Only ever advanced; create admits only a request made under the current value.
    std::uint64_t page_generation = 0;
};

namespace {

using Descriptor = asio::posix::stream_descriptor;
// Awaited operations hand back their error code instead of throwing, so the wait that loses a ||
// race and is canceled ends quietly.
constexpr auto AS_TUPLE = asio::experimental::as_tuple(asio::use_awaitable);
// Debian 12's glibc has no name for it.
constexpr idtype_t ID_PIDFD = static_cast<idtype_t>(3);

std::string system_text(int error) { return std::system_category().message(error); }

// A long flood from one session hands the runtime's threads to other work (an input that carries
// a Ctrl-C, for one) after this many chunks.
constexpr unsigned YIELD_EVERY_CHUNKS = 16;

// Builds one onData message, a JSON string, from the decoder's pieces.
class JsonStringWriter final : public stream_utf8::TextOut {
public:
    // clear is needed because take moved the text out; the reserve covers some escaping, e.g. 4096
    // bytes reserve 4096 + 512 + 2 = 4610.
    void begin(std::size_t expected_bytes)
    {
        m_text.clear();
        m_text.reserve(expected_bytes + expected_bytes / 8 + 2);
        m_text.push_back('"');
    }
    void append(std::string_view text) override { stream_lifecycle::append_json_escaped(m_text, text); }
    // Closes the quote and moves the text out; begin must come before the next append.
    std::string take()
    {
        m_text.push_back('"');
        return std::move(m_text);
    }

private:
    std::string m_text;
};

// Hands the descriptor a close-on-exec duplicate, so the original stays with its owner (the
// session's master, the child's pidfd); on failure nothing is kept open.
bool adopt(Descriptor& descriptor, int fd)
{
    int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0)
        return false;
    asio::error_code error;
    descriptor.assign(duplicate, error);
    if (error) {
        ::close(duplicate);
        return false;
    }
    return true;
}

// Everything a session's task works with; it lives in the task's frame and is used only on the
// session's strand.
struct Run {
    // reader_done never expires on its own; only read_output's cancel ends a wait on it.
    Run(const asio::any_io_executor& executor)
        : output(executor)
        , stop_watch(executor)
        , exit_watch(executor)
        , reader_done(executor, asio::steady_timer::time_point::max())
    {
    }
    std::shared_ptr<PtySession> session;
    stream_lifecycle::OwnedChild child;
    std::unique_ptr<stream_lifecycle::EventSink> sink;
    Descriptor output;     // the reader's descriptor of the controlling side
    Descriptor stop_watch; // readable once the stop flag is set
    Descriptor exit_watch; // the child's pidfd: readable once it exits
    asio::steady_timer reader_done;
    // Set before reader_done is canceled; a cancel issued before supervise starts waiting would
    // not wake it, so supervise checks this flag first.
    bool reader_finished = false;
};

enum class ReadEnd { Output,
    Stopped };

asio::awaitable<void> read_output(Run& run)
{
    auto executor = co_await asio::this_coro::executor;
    auto& stop = *run.session->stop;
    stream_utf8::Utf8Stream decoder;
    JsonStringWriter message;
    char buffer[READ_BUFFER_BYTES];
    unsigned chunks = 0;
    // Only end of output (0 or EIO) switches this to Output, and only then is the decoder's held
    // tail flushed.
    ReadEnd end = ReadEnd::Stopped;
    using namespace asio::experimental::awaitable_operators;

    // A refused send sets the stop flag, which also wakes supervise through its stop_watch wait.
    auto send = [&](std::string text) {
        if (!run.sink->send(std::move(text))) {
            // The page (or its channel) is gone.
            stop.set();
            return false;
        }
        return true;
    };

    // A stop set by another thread wakes any of the waits below, because the eventfd stays
    // readable once set.
    while (!stop.is_set()) {
        // When the sink is full, the loop waits for room or the stop, then checks both again.
        if (!run.sink->has_room()) {
            // A slow page holds the reads back; the full terminal then holds the child back.
            co_await (run.sink->wait_for_room() || run.stop_watch.async_wait(Descriptor::wait_read, AS_TUPLE));
            continue;
        }
        // The descriptor shares the O_NONBLOCK set in create, so an empty terminal gives EAGAIN
        // instead of blocking the strand.
        ssize_t count = ::read(run.output.native_handle(), buffer, sizeof buffer);
        if (count > 0) {
            message.begin(static_cast<std::size_t>(count));
            // A message goes out only when decode_to answers true; a failed send ends the loop.
            if (decoder.decode_to(std::string_view(buffer, static_cast<std::size_t>(count)), message) && !send(message.take()))
                break;
            // After chunks 16, 32, 48…, the task re-queues itself on the executor before reading
            // on.
            if (++chunks % YIELD_EVERY_CHUNKS == 0)
                co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        if (count == 0) {
            end = ReadEnd::Output;
            break;
        }
        int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            co_await (run.output.async_wait(Descriptor::wait_read, AS_TUPLE) || run.stop_watch.async_wait(Descriptor::wait_read, AS_TUPLE));
            continue;
        }
        if (error == EIO) {
            // The terminal side was closed by every process of the session: end of output.
            end = ReadEnd::Output;
            break;
        }
        // Any other error stops the session without flushing the decoder.
        pty_log::logger()->warn("PTY reader failed: {}", system_text(error));
        stop.set();
        break;
    }
    // A final message carries whatever the decoder still held when the output ended.
    if (end == ReadEnd::Output) {
        message.begin(8);
        if (decoder.finish_to(message))
            send(message.take());
    }
    run.reader_finished = true;
    run.reader_done.cancel();
}

// Waits for the child's exit or the stop, reaps and ends the session's processes, waits a bounded
// time for the reader, then sets the stop so the reader ends too; answers the exit code or -1.
asio::awaitable<std::int32_t> supervise(Run& run)
{
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto& stop = *run.session->stop;

    if (!stop.is_set())
        co_await (run.exit_watch.async_wait(Descriptor::wait_read, AS_TUPLE) || run.stop_watch.async_wait(Descriptor::wait_read, AS_TUPLE));
    auto reaped = run.child.try_reap();
    // Counts as exited only when the reap succeeded and reported an exit; after a stop the child
    // may still be running, and then no drain wait follows.
    bool exited = reaped && *reaped;
    // Killed, or exited: either way the session's other processes (background jobs, a job that
    // ignores SIGHUP) end with it, and every one of them is reaped.
    co_await end_session(run.child, HANGUP_GRACE);
    // -1 when no exit status was collected.
    std::int32_t exit_code = run.child.exit_status ? stream_lifecycle::exit_code(*run.child.exit_status) : -1;

    if (exited && !run.reader_finished) {
        // The child's last output is still in the terminal; the reader takes it up to the end of
        // output (EIO), for a bounded time.
        asio::steady_timer limit(executor, DRAIN_WAIT);
        // Ends on the reader's cancel of reader_done or after DRAIN_WAIT (2 s), whichever comes
        // first.
        co_await (run.reader_done.async_wait(AS_TUPLE) || limit.async_wait(AS_TUPLE));
    }
    // Ends a reader still running after a drain timeout; the && in run_session completes only once
    // both tasks have returned.
    stop.set();
    co_return exit_code;
}

// Erases the entry only if it still holds this same session, so a newer session under the same id
// stays. Resetting under the lock means resize never sees a closed master.
void remove_session(PtyManager::Table& table, const std::shared_ptr<PtySession>& session)
{
    std::lock_guard lock(table.mutex);
    auto it = table.sessions.find(session->id);
    if (it != table.sessions.end() && it->second == session)
        table.sessions.erase(it);
    // Releases the update operation and closes the controlling side.
    session->operation.reset();
    session->master.reset();
    // Drops only the table's reference; a writer fetched by writer() keeps its descriptor until
    // released.
    session->writer.reset();
    if (table.sessions.empty())
        table.emptied.notify_all();
}

// Holding the Table and Run by shared_ptr keeps both alive for the whole task.
asio::awaitable<void> run_session(std::shared_ptr<PtyManager::Table> table, std::shared_ptr<Run> run)
{
    using namespace asio::experimental::awaitable_operators;
    // Runs both on the strand concurrently; the result is supervise's exit code.
    auto exit_code = co_await (read_output(*run) && supervise(*run));
    remove_session(*table, run->session);
    // Nothing more is read or sent but the exit message, and every descriptor of the session is
    // closed before it goes (those of a writer still in use close with the writer).
    auto id = run->session->id;
    // The sink is moved out first, so resetting run closes every descriptor while the sink
    // survives to send the exit message.
    auto sink = std::move(run->sink);
    run.reset();
    // The exit message is the last message; a page that is gone no longer hears it.
    sink->send(shell::to_json_text(nlohmann::json(exit_message_text(exit_code, id))));
    pty_log::logger()->debug("PTY session {} ended with exit code {}", id, exit_code);
}

} // namespace

// A failed eventfd leaves the flag invalid, and create refuses it.
StopFlag::StopFlag()
    : m_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

void StopFlag::set()
{
    // The exchange lets only the first call write to the eventfd; the counter is never read here,
    // so the descriptor stays readable for every later wait.
    if (m_set.exchange(true, std::memory_order_acq_rel))
        return;
    std::uint64_t one = 1;
    (void)!::write(m_event.get(), &one, sizeof one);
}

// The mutex keeps concurrent inputs from interleaving. Partial writes advance the view, e.g. 10
// bytes with 6 written leave 4. The stop is checked again before each write.
std::expected<void, std::string> CancellableWriter::write_all(std::string_view data)
{
    auto failed = [](std::string_view cause) { return std::unexpected(fmt::format("Failed to write to PTY: {}", cause)); };
    std::lock_guard lock(m_mutex);
    while (!data.empty()) {
        if (m_stop->is_set())
            return failed(SESSION_STOPPED);
        ssize_t written = ::write(m_fd.get(), data.data(), data.size());
        if (written > 0) {
            data.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written == 0)
            return failed("failed to write whole buffer");
        int error = errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            return failed(system_text(error));
        // The terminal's input is full (the program does not read); wait for room or the stop.
        pollfd watched[2] = { { m_fd.get(), POLLOUT, 0 }, { m_stop->event_fd(), POLLIN, 0 } };
        // Blocks with no timeout until the terminal has room or the stop fires, retrying on EINTR;
        // the outer loop then re-checks the stop.
        while (::poll(watched, 2, -1) < 0 && errno == EINTR) { }
    }
    return {};
}

PtyManager::PtyManager(update_safety::UpdateGate& gate)
    : m_gate(gate)
    , m_table(std::make_shared<Table>())
{
}

// Runs wholly under the table mutex, so the generation check, the duplicate check and the
// insertion cannot interleave with another create or with end_previous_page_sessions. Every
// failure before the spawn leaves no child; its descriptors close with their owners.
std::expected<PtyCreateResult, std::string> PtyManager::create(PtyCreateMessage message,
    std::unique_ptr<stream_lifecycle::EventSink> sink, const asio::any_io_executor& executor, std::uint64_t page_generation)
{
    auto fail = [](std::string_view prefix, const std::string& cause) { return std::unexpected(fmt::format("{}{}", prefix, cause)); };

    std::lock_guard lock(m_table->mutex);
    if (page_generation != m_table->page_generation)
        return std::unexpected(std::string(PAGE_REPLACED));
    auto operation = m_gate.operation();
    if (!operation)
        return std::unexpected(operation.error());
    if (m_table->sessions.contains(message.session_id))
        return std::unexpected(fmt::format("Session '{}' already exists", message.session_id));

    auto terminal = open_terminal(message.rows, message.cols);
    if (!terminal)
        return fail("Failed to open PTY: ", terminal.error().message());
    auto command = build_terminal_command(std::move(message.command), std::move(message.cwd), std::move(message.env));

    // O_NONBLOCK lives on the open file description, so the reader's and writer's duplicates made
    // after this inherit it.
    int flags = ::fcntl(terminal->master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(terminal->master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return fail("Failed to configure PTY: ", system_text(errno));

    // Every descriptor and timer of Run is bound to this strand, so read_output and supervise
    // never run at once.
    auto strand = asio::make_strand(executor);
    auto run = std::make_shared<Run>(strand);
    if (!adopt(run->output, terminal->master.get()))
        return fail("Failed to clone PTY reader: ", system_text(errno));

    auto stop = std::make_shared<StopFlag>();
    if (!stop->valid() || !adopt(run->stop_watch, stop->event_fd()))
        return fail("Failed to clone PTY writer: ", system_text(errno));
    // The writer gets its own duplicate, so closing master on removal does not close a write in
    // progress.
    runtime::UniqueFd writer_fd(::fcntl(terminal->master.get(), F_DUPFD_CLOEXEC, 0));
    if (!writer_fd)
        return fail("Failed to clone PTY writer: ", system_text(errno));

    auto child = spawn_on_terminal(command, terminal->slave_path);
    if (!child)
        return fail("Failed to spawn command: ", child.error());
    // If the pidfd cannot be watched, the child is killed through its process group (-pid) and
    // directly, then reaped through the pidfd before failing.
    if (!adopt(run->exit_watch, child->pidfd.get())) {
        // Unwatchable: end it now rather than leave it running unowned.
        int error = errno;
        ::kill(-child->pid, SIGKILL);
        ::kill(child->pid, SIGKILL);
        siginfo_t info {};
        while (::waitid(ID_PIDFD, static_cast<id_t>(child->pidfd.get()), &info, WEXITED) < 0 && errno == EINTR) { }
        return fail("Failed to spawn command: ", system_text(error));
    }

    // The session enters the table only after the spawn succeeded, taking the update operation
    // with it.
    auto session = std::make_shared<PtySession>();
    session->id = message.session_id;
    session->page_generation = page_generation;
    session->operation.emplace(std::move(*operation));
    session->master = std::move(terminal->master);
    session->writer = std::make_shared<CancellableWriter>(std::move(writer_fd), stop);
    session->stop = stop;
    session->pid = static_cast<std::uint32_t>(child->pid);
    m_table->sessions.emplace(session->id, session);

    run->session = session;
    run->child = std::move(*child);
    run->sink = std::move(sink);
    std::string id = session->id;
    // The completion handler only logs an escaped exception; id is copied because the session may
    // be gone by then.
    asio::co_spawn(strand, run_session(m_table, std::move(run)), [id](std::exception_ptr error) {
        if (!error)
            return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& exception) {
            pty_log::logger()->error("PTY session {} failed: {}", id, exception.what());
        } catch (...) {
            pty_log::logger()->error("PTY session {} failed with an unknown exception", id);
        }
    });
    pty_log::logger()->debug("PTY session {} started (pid {})", id, *session->pid);
    return PtyCreateResult { session->pid, std::move(id) };
}

// Returns a shared reference so the caller can write without the table lock, since write_all may
// block for long.
std::expected<std::shared_ptr<CancellableWriter>, std::string> PtyManager::writer(const std::string& id) const
{
    std::lock_guard lock(m_table->mutex);
    auto it = m_table->sessions.find(id);
    if (it == m_table->sessions.end())
        return std::unexpected(fmt::format("Session '{}' not found", id));
    return it->second->writer;
}

// The lock keeps master open for the whole resize.
std::expected<void, std::string> PtyManager::resize(const PtyResizeMessage& message)
{
    std::lock_guard lock(m_table->mutex);
    auto it = m_table->sessions.find(message.session_id);
    if (it == m_table->sessions.end())
        return std::unexpected(fmt::format("Session '{}' not found", message.session_id));
    auto resized = resize_terminal(it->second->master.get(), message.rows, message.cols);
    if (!resized)
        return std::unexpected(fmt::format("Failed to resize PTY: {}", resized.error().message()));
    return {};
}

// Only the stop is set; the entry stays in the table, and in size(), until its task removes it.
void PtyManager::kill(const std::string& id)
{
    std::lock_guard lock(m_table->mutex);
    if (auto it = m_table->sessions.find(id); it != m_table->sessions.end())
        it->second->stop->set();
}

// The count includes sessions already ending.
std::size_t PtyManager::kill_all()
{
    std::lock_guard lock(m_table->mutex);
    for (auto& [id, session] : m_table->sessions)
        session->stop->set();
    return m_table->sessions.size();
}

bool PtyManager::wait_until_empty(std::chrono::milliseconds limit)
{
    std::unique_lock lock(m_table->mutex);
    // The predicate is checked first, so an empty table answers true at once; false means limit
    // passed.
    return m_table->emptied.wait_for(lock, limit, [&] { return m_table->sessions.empty(); });
}

std::size_t PtyManager::size() const
{
    std::lock_guard lock(m_table->mutex);
    return m_table->sessions.size();
}

std::uint64_t PtyManager::page_generation() const
{
    std::lock_guard lock(m_table->mutex);
    return m_table->page_generation;
}

std::size_t PtyManager::end_previous_page_sessions()
{
    std::lock_guard lock(m_table->mutex);
    // create inserts only sessions of the current generation, so after this increment every listed
    // session is older and is stopped, e.g. generation 3 entries once it becomes 4.
    auto generation = ++m_table->page_generation;
    std::size_t stopped = 0;
    for (auto& [id, session] : m_table->sessions) {
        if (session->page_generation < generation) {
            session->stop->set();
            ++stopped;
        }
    }
    return stopped;
}

} // namespace vantorix::pty
