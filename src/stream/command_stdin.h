#pragma once

// The optional standard-input payload of a streamed command: validation and decoding before
// anything is spawned, and writing it into the running child.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "runtime/unique_fd.h"

namespace vantorix::command_stdin {

inline constexpr std::size_t MAX_TEXT_BYTES = 2 * 1024 * 1024;
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 1024 * 1024;

inline constexpr std::string_view EXCEEDS_LIMIT = "Command stdin exceeds limit";
inline constexpr std::string_view INVALID_ENCODING = "Invalid command stdin encoding";

// text absent: no payload (the encoding is then ignored). Encoding absent or "utf8": the text's
// bytes. "base64": strict standard Base64 (padding required and canonical, no whitespace).
// Errors: EXCEEDS_LIMIT (text over 2 MiB, or payload over 1 MiB), INVALID_ENCODING.
std::expected<std::optional<std::string>, std::string> decode_stdin(const std::optional<std::string>& text,
    const std::optional<std::string>& encoding);

enum class Errc {
    unavailable = 1, // a payload but no stdin pipe
    write_zero,      // the pipe accepted no bytes
};
const std::error_category& category();
std::error_code make_error_code(Errc code);

// Writes a payload into a non-blocking pipe step by step, so one task can serve it next to other
// work. The caller owns the pipe and closes it once the payload is written (the child then sees
// end of file) or the writer failed.
class PayloadWriter {
public:
    explicit PayloadWriter(std::string payload)
        : m_payload(std::move(payload))
    {
    }

    enum class Progress { Finished,
        WouldBlock };
    // Writes as much as the pipe takes now. Never raises SIGPIPE: a child that closed its input
    // gives the broken-pipe error instead.
    std::expected<Progress, std::error_code> write_some(int fd);
    std::size_t remaining() const { return m_payload.size() - m_position; }

private:
    std::string m_payload;
    std::size_t m_position = 0;
};

// Writes payload into stdin_pipe (non-blocking) on the runtime, waiting when the pipe is full,
// then closes it. No payload: completes at once and closes the pipe if there is one. A payload
// without a pipe fails with Errc::unavailable ("Command stdin unavailable"). Never retries after
// a failure.
asio::awaitable<std::expected<void, std::error_code>> write(runtime::UniqueFd stdin_pipe, std::optional<std::string> payload);

} // namespace vantorix::command_stdin

template <>
struct std::is_error_code_enum<vantorix::command_stdin::Errc> : std::true_type {
};
