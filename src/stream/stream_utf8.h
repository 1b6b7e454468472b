#pragma once

// Incremental UTF-8 decoding of one byte source (a child's output pipe, a terminal). Sources cut
// their output wherever their buffers end, often inside a character; the decoder carries the cut
// start of a character (at most 3 bytes) to the next chunk so that no character is ever split
// between two texts, and replaces invalid bytes with U+FFFD (one per maximal invalid subpart).
//
// For any way of cutting a byte stream into chunks, the texts returned by decode() for each chunk
// in order, followed by the text of finish(), equal util::utf8_lossy of the whole stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorix::stream_utf8 {

// Receives decoded text in pieces: runs of valid input copied as they are, and replacement
// characters. Lets hot paths consume text without building an intermediate string.
class TextOut {
public:
    virtual void append(std::string_view text) = 0;

protected:
    ~TextOut() = default;
};

class Utf8Stream {
public:
    // Decodes one chunk; nothing when the chunk produced no text (for example when it only
    // extended a cut character).
    std::optional<std::string> decode(std::string_view bytes);
    // Called once when the source ends: one U+FFFD if a cut character is pending, else nothing.
    std::optional<std::string> finish();

    // The same, handing the text to out. Answer whether any text was produced.
    bool decode_to(std::string_view bytes, TextOut& out);
    bool finish_to(TextOut& out);

    bool has_pending() const { return m_pending_length != 0; }

private:
    std::uint8_t m_pending_length = 0;
    char m_pending[3] = {};
};

// True when bytes are entirely valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

} // namespace vantorix::stream_utf8
