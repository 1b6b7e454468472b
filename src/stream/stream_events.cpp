/*
 * Turns stream events into the JSON text sent to the page. append_json_escaped writes a byte
 * string as a JSON string body; with SSE2 it copies 16-byte runs that need no escape in one step,
 * and otherwise it works byte by byte. OutputEventWriter builds one output event in place: begin
 * writes the prefix, the caller appends escaped data, and take closes the event and hands it over.
 * to_json_text serialises a whole event, converting invalid UTF-8 before escaping.
 */
#include "stream/stream_events.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "util/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantorix::stream_lifecycle {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Bytes from 0x80 upward and 0x7F pass through unchanged, so the output is valid JSON only if the
// input is valid UTF-8.
inline bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// Writes the escape of one byte at dst; answers its length.
inline std::size_t write_escape(char* dst, unsigned char byte)
{
    dst[0] = '\\';
    switch (byte) {
    case '"':
        dst[1] = '"';
        return 2;
    case '\\':
        dst[1] = '\\';
        return 2;
    case '\b':
        dst[1] = 'b';
        return 2;
    case '\f':
        dst[1] = 'f';
        return 2;
    case '\n':
        dst[1] = 'n';
        return 2;
    case '\r':
        dst[1] = 'r';
        return 2;
    case '\t':
        dst[1] = 't';
        return 2;
    default:
        dst[1] = 'u';
        dst[2] = '0';
        dst[3] = '0';
        dst[4] = HEX[byte >> 4];
        dst[5] = HEX[byte & 0xF];
        return 6;
    }
}

std::string_view type_name(OutputStream stream) { return stream == OutputStream::Stdout ? "stdout" : "stderr"; }

} // namespace

void append_json_escaped(std::string& out, std::string_view text)
{
    // Size for text with few escapes and grow when that proves short; resizing down at the end
    // keeps the string's capacity close to its length, which matters while events wait in the
    // page's queue.
    constexpr std::size_t SLACK = 32; // room for one 16-byte block copy plus one escape
    std::size_t start = out.size();
    // Example: 80 input bytes with start 0 resize to 80 + 10 + 32 = 122.
    out.resize(start + text.size() + text.size() / 8 + SLACK);
    char* base = out.data();
    char* dst = base + start;
    // Keeping SLACK bytes beyond limit means one 16-byte store plus one 6-byte escape always fit
    // after the check below.
    char* limit = base + out.size() - SLACK;
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = p + text.size();

    while (p < end) {
        if (dst > limit) {
            std::size_t used = static_cast<std::size_t>(dst - base);
            std::size_t remaining = static_cast<std::size_t>(end - p);
            // Regrows for what is left plus half as much again, so text dense with escapes grows
            // only a few times.
            out.resize(used + remaining + remaining / 2 + SLACK);
            base = out.data();
            dst = base + used;
            limit = base + out.size() - SLACK;
        }
#if defined(__SSE2__)
        if (end - p >= 16) {
            __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // byte <= 0x1F (unsigned), '"' or '\\'
            __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(block, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
            __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('"'));
            __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
            // The whole block is stored; only the clean prefix counts, the rest is overwritten.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), block);
            if (mask == 0) {
                p += 16;
                dst += 16;
                continue;
            }
            // mask is non-zero here, so ctz is defined. Example: mask 0b1000 gives clean 3, so
            // three bytes are kept and the fourth is escaped.
            auto clean = static_cast<std::size_t>(__builtin_ctz(mask));
            p += clean;
            dst += clean;
            dst += write_escape(dst, *p++);
            continue;
        }
#endif
        // Handles the final tail of fewer than 16 bytes, or all of the input when SSE2 is absent.
        unsigned char byte = *p++;
        if (needs_escape(byte))
            dst += write_escape(dst, byte);
        else
            *dst++ = static_cast<char>(byte);
    }
    out.resize(static_cast<std::size_t>(dst - base));
}

void OutputEventWriter::begin(OutputStream stream, std::size_t expected_bytes)
{
    m_text.clear();
    // Reserves for about one escape in eight bytes, plus 64 bytes for the fixed prefix and suffix.
    m_text.reserve(expected_bytes + expected_bytes / 8 + 64);
    m_text += R"({"type":")";
    m_text += type_name(stream);
    m_text += R"(","data":")";
}

std::string OutputEventWriter::take()
{
    m_text += "\"}";
    // exchange leaves m_text empty, so the writer can be reused from the next begin.
    return std::exchange(m_text, std::string());
}

std::string to_json_text(const StreamEvent& event)
{
    std::string text;
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, OutputEvent>) {
                text += R"({"type":")";
                text += type_name(e.stream);
                text += R"(","data":")";
                // Valid text is escaped directly; anything else goes through util::utf8_lossy
                // first, so the escaper never sees invalid UTF-8.
                if (stream_utf8::is_valid_utf8(e.data))
                    append_json_escaped(text, e.data);
                else
                    append_json_escaped(text, util::utf8_lossy(e.data));
                text += "\"}";
            } else if constexpr (std::is_same_v<T, ExitEvent>) {
                // The exit code is written as a bare JSON number; doubled braces are literal
                // braces in fmt.
                text = fmt::format(R"({{"type":"exit","exitCode":{}}})", e.exit_code);
            } else {
                text += R"({"type":"error","message":")";
                if (stream_utf8::is_valid_utf8(e.message))
                    append_json_escaped(text, e.message);
                else
                    append_json_escaped(text, util::utf8_lossy(e.message));
                text += "\"}";
            }
        },
        event);
    return text;
}

} // namespace vantorix::stream_lifecycle
