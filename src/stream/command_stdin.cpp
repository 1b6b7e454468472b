/*
 * Validates and decodes a streamed command's standard-input payload and writes it into the child's
 * pipe. decode_stdin checks the raw text size, takes UTF-8 text as is or decodes Base64 strictly
 * through libsodium, then checks the decoded size. PayloadWriter keeps a position into the payload
 * and writes from there on each call, reporting WouldBlock when the non-blocking pipe is full.
 * write adopts the pipe into an asio descriptor and alternates write_some with write-readiness
 * waits until the payload is done. write_quietly keeps a broken pipe from raising SIGPIPE, and the
 * unavailable and write_zero errors use their own category.
 */
#include "stream/command_stdin.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <sodium.h>

namespace vantorix::command_stdin {

namespace {

// Maps Errc values to their messages; codes outside the enum get a generic text.
class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "command_stdin"; }
    std::string message(int code) const override
    {
        switch (static_cast<Errc>(code)) {
        case Errc::unavailable:
            return "Command stdin unavailable";
        case Errc::write_zero:
            return "Command stdin pipe accepted no bytes";
        }
        return "Command stdin error";
    }
};

std::expected<std::string, std::string> decode_base64(const std::string& text)
{
    // Room for the largest decoding: every 4 characters give at most 3 bytes, plus 3 spare; 8
    // characters reserve 9 bytes.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // No ignore set and no end pointer: whitespace, line breaks, missing or non-canonical padding
    // and trailing garbage are all refused.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
            nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return std::unexpected(std::string(INVALID_ENCODING));
    // Shrinks to the bytes actually decoded; 4 characters ending in two '=' give 1 byte.
    bytes.resize(length);
    return bytes;
}

// write(2) with SIGPIPE held back for this thread only: the default action would end the whole
// desktop when a child closes its input early, and ignoring it process-wide would leak into
// children started by fork.
ssize_t write_quietly(int fd, const char* data, std::size_t size)
{
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    sigset_t pending;
    sigpending(&pending);
    // Records whether a SIGPIPE was already pending, so only one raised by this write is consumed
    // below.
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    ssize_t written = ::write(fd, data, size);
    int saved = errno;
    // An EPIPE failure left this write's SIGPIPE pending while blocked; it is drained with a zero
    // timeout so restoring the mask does not deliver it, and a signal that was pending before is
    // left in place.
    if (written < 0 && saved == EPIPE && !was_pending) {
        timespec zero {};
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) { }
    }
    // errno is restored after the mask because the signal calls may overwrite it.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return written;
}

} // namespace

const std::error_category& category()
{
    // One function-local instance, since error codes compare their categories by identity.
    static const Category CATEGORY;
    return CATEGORY;
}

std::error_code make_error_code(Errc code) { return { static_cast<int>(code), category() }; }

std::expected<std::optional<std::string>, std::string> decode_stdin(const std::optional<std::string>& text,
    const std::optional<std::string>& encoding)
{
    if (!text)
        return std::optional<std::string>();
    // The raw text limit is checked before any decoding, so a 3 MiB Base64 text is refused without
    // decoding it.
    if (text->size() > MAX_TEXT_BYTES)
        return std::unexpected(std::string(EXCEEDS_LIMIT));
    std::string payload;
    if (!encoding || *encoding == "utf8") {
        payload = *text;
    } else if (*encoding == "base64") {
        auto decoded = decode_base64(*text);
        if (!decoded)
            return std::unexpected(decoded.error());
        payload = std::move(*decoded);
    } else {
        return std::unexpected(std::string(INVALID_ENCODING));
    }
    // Checked again after decoding: 2 MiB of Base64 decodes to 1.5 MiB and is refused here.
    if (payload.size() > MAX_PAYLOAD_BYTES)
        return std::unexpected(std::string(EXCEEDS_LIMIT));
    return std::optional<std::string>(std::move(payload));
}

std::expected<PayloadWriter::Progress, std::error_code> PayloadWriter::write_some(int fd)
{
    // Resumes from m_position, so a call after WouldBlock continues where the last stopped;
    // Finished means the position reached the payload size.
    while (m_position < m_payload.size()) {
        ssize_t written = write_quietly(fd, m_payload.data() + m_position, m_payload.size() - m_position);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return Progress::WouldBlock;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        // A write that accepts zero bytes would loop forever, so it counts as an error.
        if (written == 0)
            return std::unexpected(make_error_code(Errc::write_zero));
        m_position += static_cast<std::size_t>(written);
    }
    return Progress::Finished;
}

asio::awaitable<std::expected<void, std::error_code>> write(runtime::UniqueFd stdin_pipe, std::optional<std::string> payload)
{
    if (!payload)
        co_return std::expected<void, std::error_code>();
    if (!stdin_pipe)
        co_return std::unexpected(make_error_code(Errc::unavailable));

    asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor);
    asio::error_code assign_error;
    pipe.assign(stdin_pipe.get(), assign_error);
    if (assign_error)
        co_return std::unexpected(assign_error);
    // Released only after a successful assign; on failure the UniqueFd still owns the descriptor.
    stdin_pipe.release(); // the descriptor object owns and closes it now

    PayloadWriter writer(std::move(*payload));
    for (;;) {
        auto progress = writer.write_some(pipe.native_handle());
        if (!progress)
            co_return std::unexpected(progress.error());
        if (*progress == PayloadWriter::Progress::Finished)
            co_return std::expected<void, std::error_code>(); // closing the pipe gives the child end of file
        // Waits until the pipe can take more bytes; as_tuple hands the error back as a value
        // instead of throwing.
        auto [error] = co_await pipe.async_wait(asio::posix::descriptor_base::wait_write, asio::experimental::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted)
            throw asio::system_error(error); // cancelled by the caller
        if (error)
            co_return std::unexpected(error);
    }
}

} // namespace vantorix::command_stdin
