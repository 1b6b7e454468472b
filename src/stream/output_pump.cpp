#include "stream/output_pump.h"

#include <array>
#include <cerrno>
#include <sched.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "stream/command_stdin.h"

namespace vantorix::stream_lifecycle {

namespace {

using Descriptor = asio::posix::stream_descriptor;

// While one stream keeps delivering, blocked activities are tried directly every this many rounds.
constexpr unsigned RETRY_BLOCKED_EVERY = 8;

// One of the three activities. While its last attempt would block, a readiness wait is
// outstanding on its descriptor; the wait's handler marks it ready and wakes the pump. Arming a
// wait re-reads the descriptor's state under asio's lock, so readiness that arrived between the
// attempt and the arming is not lost.
struct Activity {
    explicit Activity(const asio::any_io_executor& executor)
        : pipe(executor)
    {
    }
    Descriptor pipe;
    bool blocked = false;
    bool armed = false;
    bool ready = false;
};

struct Reader : Activity {
    Reader(const asio::any_io_executor& executor, OutputStream which)
        : Activity(executor)
        , stream(which)
    {
    }
    OutputStream stream;
    stream_utf8::Utf8Stream decoder;
};

struct Input : Activity {
    using Activity::Activity;
    std::optional<command_stdin::PayloadWriter> writer;
};

asio::awaitable<void> throw_if_cancelled()
{
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw asio::system_error(asio::error::operation_aborted);
}

bool adopt(Descriptor& descriptor, runtime::UniqueFd& fd)
{
    asio::error_code error;
    descriptor.assign(fd.get(), error);
    if (error)
        return false;
    fd.release();
    return true;
}

enum class ReadOutcome { Data,
    WouldBlock,
    Ended };

ReadOutcome read_chunk(int fd, char* buffer, ssize_t& n)
{
    for (;;) {
        n = ::read(fd, buffer, READ_BUFFER_BYTES);
        if (n > 0)
            return ReadOutcome::Data;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return ReadOutcome::WouldBlock;
        return ReadOutcome::Ended; // end of file, or a read error: both end this stream
    }
}

// The pump proper; runs on a strand of its own so that the readiness handlers and the loop never
// run at the same time.
asio::awaitable<PumpResult> pump(OwnedChild& child, std::optional<std::string> stdin_payload, EventSink& sink)
{
    auto executor = co_await asio::this_coro::executor;
    Input input(executor);
    std::array<Reader, 2> readers { Reader(executor, OutputStream::Stdout), Reader(executor, OutputStream::Stderr) };
    if (!adopt(readers[0].pipe, child.stdout_pipe) || !adopt(readers[1].pipe, child.stderr_pipe))
        co_return PumpProcessError { "Failed to capture output" };

    if (stdin_payload) {
        if (!child.stdin_pipe)
            co_return PumpProcessError { command_stdin::make_error_code(command_stdin::Errc::unavailable).message() };
        if (!adopt(input.pipe, child.stdin_pipe))
            co_return PumpProcessError { "Failed to write command stdin" };
        input.writer.emplace(std::move(*stdin_payload));
    } else {
        child.stdin_pipe.reset();
    }

    asio::steady_timer wake(executor);
    // Handlers still outstanding when the pump ends (its descriptors are then closed, which
    // cancels them) must not touch the finished frame.
    auto alive = std::make_shared<bool>(true);
    struct Expire {
        std::shared_ptr<bool> alive;
        ~Expire() { *alive = false; }
    } expire { alive };
    auto arm = [&](Activity& activity, Descriptor::wait_type direction) {
        activity.blocked = true;
        if (activity.armed)
            return;
        activity.armed = true;
        activity.pipe.async_wait(direction, [alive, &activity, &wake](const asio::error_code&) {
            if (!*alive)
                return;
            activity.armed = false;
            activity.ready = true; // also on error: the next attempt tells what happened
            wake.cancel();
        });
    };
    auto take_ready = [](Activity& activity) {
        if (activity.ready) {
            activity.ready = false;
            activity.blocked = false;
        }
        return activity.pipe.is_open() && !activity.blocked;
    };

    auto unblock_all = [&] {
        input.blocked = false;
        for (auto& reader : readers)
            reader.blocked = false;
    };

    std::array<char, READ_BUFFER_BYTES> buffer;
    OutputEventWriter event;
    unsigned turn = 0;    // rotates the first-served activity
    bool yielded = false; // the last round ended in a yield instead of parking
    for (;;) {
        if (!input.pipe.is_open() && !readers[0].pipe.is_open() && !readers[1].pipe.is_open())
            break;
        // Readiness handlers only run while the loop is parked, so while one stream keeps
        // delivering, the others are tried directly now and then; they are never starved.
        if (turn % RETRY_BLOCKED_EVERY == 0)
            unblock_all();

        bool progressed = false;
        for (unsigned k = 0; k < 3; ++k) {
            unsigned index = (turn + k) % 3;
            if (index == 2) {
                if (!take_ready(input))
                    continue;
                auto progress = input.writer->write_some(input.pipe.native_handle());
                if (!progress)
                    co_return PumpProcessError { progress.error().message() };
                if (*progress == command_stdin::PayloadWriter::Progress::Finished) {
                    input.pipe.close(); // the child sees end of file
                    progressed = true;
                } else {
                    arm(input, Descriptor::wait_write);
                }
                continue;
            }

            auto& reader = readers[index];
            if (!take_ready(reader))
                continue;
            if (!sink.has_room()) {
                co_await sink.wait_for_room();
                co_await throw_if_cancelled();
            }
            ssize_t n = 0;
            auto outcome = read_chunk(reader.pipe.native_handle(), buffer.data(), n);
            if (outcome == ReadOutcome::WouldBlock) {
                arm(reader, Descriptor::wait_read);
                continue;
            }
            progressed = true;
            event.begin(reader.stream, outcome == ReadOutcome::Data ? static_cast<std::size_t>(n) : 8);
            bool has_text = outcome == ReadOutcome::Data
                ? reader.decoder.decode_to(std::string_view(buffer.data(), static_cast<std::size_t>(n)), event)
                : reader.decoder.finish_to(event);
            if (outcome == ReadOutcome::Ended)
                reader.pipe.close();
            if (has_text && !sink.send(event.take()))
                co_return PumpDeliveryFailed {};
        }
        ++turn;

        if (progressed || input.ready || readers[0].ready || readers[1].ready) {
            yielded = false;
        } else if (!yielded) {
            // A fast child usually refills its pipe within its next time slice. Parking on the
            // reactor costs several hand-offs between runtime threads, a yield one system call,
            // so give the child that chance first and try everything once more.
            ::sched_yield();
            yielded = true;
            unblock_all();
        } else {
            // Everything still open would block: sleep until a readiness handler wakes us.
            yielded = false;
            wake.expires_at(asio::steady_timer::time_point::max());
            co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            co_await throw_if_cancelled();
        }
    }

    auto waited = co_await wait_exit_until(child, std::chrono::steady_clock::time_point::max());
    if (!waited)
        co_return PumpProcessError { waited.error().message() };
    if (!*waited || !child.exit_status)
        co_return PumpProcessError { "Failed to wait for the command" };
    co_return PumpExited { *child.exit_status };
}

} // namespace

bool send_event(EventSink& sink, const StreamEvent& event) { return sink.send(to_json_text(event)); }

asio::awaitable<PumpResult> stream_until_exit(OwnedChild& child, std::optional<std::string> stdin_payload, EventSink& sink)
{
    if (!child.stdout_pipe || !child.stderr_pipe)
        co_return PumpProcessError { "Failed to capture output" };
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, pump(child, std::move(stdin_payload), sink), asio::use_awaitable);
}

} // namespace vantorix::stream_lifecycle
