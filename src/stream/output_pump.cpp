#include "stream/output_pump.h"

#include <array>
#include <cerrno>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "stream/command_stdin.h"

namespace vantorix::stream_lifecycle {

namespace {

using Descriptor = asio::posix::stream_descriptor;
using WaitResult = std::tuple<asio::error_code>;

// While one stream keeps delivering, a stream that would block is tried again every this many
// rounds, so it is never starved and an idle stream costs no system call per chunk.
constexpr unsigned RETRY_BLOCKED_EVERY = 8;

struct Reader {
    Descriptor pipe;
    OutputStream stream;
    stream_utf8::Utf8Stream decoder;
    bool blocked = false;
};

struct Input {
    Descriptor pipe;
    std::optional<command_stdin::PayloadWriter> writer;
    bool blocked = false;
};

asio::awaitable<void> throw_if_cancelled()
{
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw asio::system_error(asio::error::operation_aborted);
}

// Waits until one of the descriptors is ready in its direction. Arming a wait re-reads the
// descriptor's state under asio's lock, so readiness that arrived after our last attempt is seen.
asio::awaitable<void> wait_any(std::vector<asio::awaitable<WaitResult>> waits)
{
    using namespace asio::experimental::awaitable_operators;
    asio::error_code first;
    auto pick = [](const auto& variant) { return std::visit([](const auto& result) { return std::get<0>(result); }, variant); };
    switch (waits.size()) {
    case 1:
        first = std::get<0>(co_await std::move(waits[0]));
        break;
    case 2:
        first = pick(co_await (std::move(waits[0]) || std::move(waits[1])));
        break;
    default:
        first = pick(co_await (std::move(waits[0]) || std::move(waits[1]) || std::move(waits[2])));
        break;
    }
    if (first == asio::error::operation_aborted)
        throw asio::system_error(first);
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

// Whether a read of n bytes (or -1 with errno) ended the stream.
enum class ReadOutcome { Data, WouldBlock, Ended };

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

} // namespace

bool send_event(EventSink& sink, const StreamEvent& event) { return sink.send(to_json_text(event)); }

asio::awaitable<PumpResult> stream_until_exit(OwnedChild& child, std::optional<std::string> stdin_payload, EventSink& sink)
{
    if (!child.stdout_pipe || !child.stderr_pipe)
        co_return PumpProcessError { "Failed to capture output" };

    auto executor = co_await asio::this_coro::executor;
    Input input { Descriptor(executor), std::nullopt };
    std::array<Reader, 2> readers { Reader { Descriptor(executor), OutputStream::Stdout },
        Reader { Descriptor(executor), OutputStream::Stderr } };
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

    std::array<char, READ_BUFFER_BYTES> buffer;
    OutputEventWriter event;
    unsigned turn = 0;         // rotates the first-served activity
    unsigned since_retry = 0;  // rounds since blocked activities were last tried
    for (;;) {
        bool input_open = input.pipe.is_open();
        if (!input_open && !readers[0].pipe.is_open() && !readers[1].pipe.is_open())
            break;

        if (since_retry++ % RETRY_BLOCKED_EVERY == 0) {
            input.blocked = false;
            for (auto& reader : readers)
                reader.blocked = false;
        }

        bool progressed = false;
        // Serve the three in a rotating order, so none is always first.
        for (unsigned k = 0; k < 3; ++k) {
            unsigned index = (turn + k) % 3;
            if (index == 2) {
                if (!input.pipe.is_open() || input.blocked)
                    continue;
                auto progress = input.writer->write_some(input.pipe.native_handle());
                if (!progress)
                    co_return PumpProcessError { progress.error().message() };
                if (*progress == command_stdin::PayloadWriter::Progress::Finished) {
                    input.pipe.close(); // the child sees end of file
                    progressed = true;
                } else {
                    input.blocked = true;
                }
                continue;
            }

            auto& reader = readers[index];
            if (!reader.pipe.is_open() || reader.blocked)
                continue;
            if (!sink.has_room()) {
                co_await sink.wait_for_room();
                co_await throw_if_cancelled();
            }
            ssize_t n = 0;
            auto outcome = read_chunk(reader.pipe.native_handle(), buffer.data(), n);
            if (outcome == ReadOutcome::WouldBlock) {
                reader.blocked = true;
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

        if (!progressed) {
            // Everything still open would block: sleep until one of them is ready.
            std::vector<asio::awaitable<WaitResult>> waits;
            constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
            if (input.pipe.is_open())
                waits.push_back(input.pipe.async_wait(Descriptor::wait_write, as_tuple));
            for (auto& reader : readers)
                if (reader.pipe.is_open())
                    waits.push_back(reader.pipe.async_wait(Descriptor::wait_read, as_tuple));
            co_await wait_any(std::move(waits));
            since_retry = 0; // try everything again at once
        }
    }

    auto waited = co_await wait_exit_until(child, std::chrono::steady_clock::time_point::max());
    if (!waited)
        co_return PumpProcessError { waited.error().message() };
    if (!*waited || !child.exit_status)
        co_return PumpProcessError { "Failed to wait for the command" };
    co_return PumpExited { *child.exit_status };
}

} // namespace vantorix::stream_lifecycle
