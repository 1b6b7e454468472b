#pragma once

// The messages of a streamed command on its onEvent channel, one compact JSON object each with
// "type" first: {"type":"stdout","data":"hi\n"}, {"type":"stderr","data":...},
// {"type":"exit","exitCode":0}, {"type":"error","message":...}.
//
// Output events are on the path of every byte a child writes, so they are written directly with
// a tight string escaper rather than through a JSON value.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "stream/stream_utf8.h"

namespace vantorix::stream_lifecycle {

enum class OutputStream : std::uint8_t { Stdout,
    Stderr };

struct OutputEvent {
    OutputStream stream;
    std::string data; // UTF-8 text
};
struct ExitEvent {
    std::int32_t exit_code;
};
struct ErrorEvent {
    std::string message;
};
using StreamEvent = std::variant<OutputEvent, ExitEvent, ErrorEvent>;

// Compact JSON text of an event. Text that is not valid UTF-8 is repaired with U+FFFD.
std::string to_json_text(const StreamEvent& event);

// Appends text as the inside of a JSON string: quote, backslash and control characters escaped
// (\b \f \n \r \t or \u00XX), everything else copied. text must be valid UTF-8.
void append_json_escaped(std::string& out, std::string_view text);

// Builds one output event from decoded pieces: begin(), the decoder's pieces, then take().
class OutputEventWriter final : public stream_utf8::TextOut {
public:
    void begin(OutputStream stream, std::size_t expected_bytes);
    void append(std::string_view text) override { append_json_escaped(m_text, text); }
    // The finished event text; the writer is empty afterwards.
    std::string take();

private:
    std::string m_text;
};

} // namespace vantorix::stream_lifecycle
