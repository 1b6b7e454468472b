#include "stream/stream_utf8.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantorix::stream_utf8 {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Total length of a sequence starting with lead, 0 when lead can never start one.
inline std::size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Whether byte may stand at position index (1..3) of a sequence led by lead. The second byte's
// narrower ranges refuse overlong forms, surrogates and values above U+10FFFF, so such a sequence
// breaks off right after its lead (one maximal subpart per byte).
inline bool fits(unsigned char lead, std::size_t index, unsigned char byte)
{
    if (index == 1) {
        switch (lead) {
        case 0xE0:
            return byte >= 0xA0 && byte <= 0xBF;
        case 0xED:
            return byte >= 0x80 && byte <= 0x9F;
        case 0xF0:
            return byte >= 0x90 && byte <= 0xBF;
        case 0xF4:
            return byte >= 0x80 && byte <= 0x8F;
        default:
            break;
        }
    }
    return byte >= 0x80 && byte <= 0xBF;
}

inline bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid multi-byte character at i when it lies whole within n, else 0 (the caller
// then takes the careful path). Straight-line checks: text in other scripts is mostly this.
inline std::size_t whole_sequence(const unsigned char* p, std::size_t i, std::size_t n)
{
    unsigned char lead = p[i];
    if (lead >= 0xC2 && lead <= 0xDF)
        return i + 1 < n && continuation(p[i + 1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (i + 2 >= n)
            return 0;
        unsigned char second = p[i + 1];
        bool second_fits = lead == 0xE0 ? (second >= 0xA0 && second <= 0xBF)
            : lead == 0xED              ? (second >= 0x80 && second <= 0x9F)
                                        : continuation(second);
        return second_fits && continuation(p[i + 2]) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (i + 3 >= n)
            return 0;
        unsigned char second = p[i + 1];
        bool second_fits = lead == 0xF0 ? (second >= 0x90 && second <= 0xBF)
            : lead == 0xF4              ? (second >= 0x80 && second <= 0x8F)
                                        : continuation(second);
        return second_fits && continuation(p[i + 2]) && continuation(p[i + 3]) ? 4 : 0;
    }
    return 0;
}

// Position of the first non-ASCII byte at or after i.
inline std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n)
{
#if defined(__SSE2__)
    while (i + 16 <= n) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(block));
        if (mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        i += 16;
    }
#else
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ULL)
            break;
        i += 8;
    }
#endif
    while (i < n && p[i] < 0x80)
        ++i;
    return i;
}

// Counts whether anything reached the caller's output.
class Tracking final : public TextOut {
public:
    explicit Tracking(TextOut& out)
        : m_out(out)
    {
    }
    void append(std::string_view text) override
    {
        if (text.empty())
            return;
        m_produced = true;
        m_out.append(text);
    }
    bool produced() const { return m_produced; }

private:
    TextOut& m_out;
    bool m_produced = false;
};

class StringOut final : public TextOut {
public:
    explicit StringOut(std::string& text)
        : m_text(text)
    {
    }
    void append(std::string_view piece) override { m_text.append(piece); }

private:
    std::string& m_text;
};

// Lossy decoding of bytes into out, valid runs handed over whole. When the input ends inside a
// character that is valid so far, that start is not replaced: its offset is returned so the
// caller can keep it. Otherwise returns bytes.size().
std::size_t decode_run(std::string_view bytes, TextOut& out)
{
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t run = 0; // start of the valid run not yet handed over
    std::size_t i = 0;
    while (i < n) {
        i = skip_ascii(p, i, n);
        if (i >= n)
            break;
        if (std::size_t length = whole_sequence(p, i, n)) {
            i += length;
            continue;
        }
        unsigned char lead = p[i];
        std::size_t length = sequence_length(lead);
        if (length == 0) {
            out.append(bytes.substr(run, i - run));
            out.append(REPLACEMENT);
            run = ++i;
            continue;
        }
        std::size_t k = 1;
        while (k < length && i + k < n && fits(lead, k, p[i + k]))
            ++k;
        if (k == length) {
            i += length;
            continue;
        }
        out.append(bytes.substr(run, i - run));
        if (i + k == n)
            return i; // cut at the end of the input, not invalid
        out.append(REPLACEMENT);
        i += k;
        run = i;
    }
    out.append(bytes.substr(run, n - run));
    return n;
}

} // namespace

bool Utf8Stream::decode_to(std::string_view bytes, TextOut& target)
{
    Tracking out(target);
    std::size_t consumed = 0;
    if (m_pending_length != 0) {
        // Complete (or refute) the cut character with at most the bytes it can still need.
        std::size_t pending = m_pending_length;
        std::size_t taken = std::min(bytes.size(), 4 - pending);
        char trial[4];
        std::memcpy(trial, m_pending, pending);
        std::memcpy(trial + pending, bytes.data(), taken);
        std::size_t size = pending + taken;
        m_pending_length = 0;

        auto lead = static_cast<unsigned char>(trial[0]);
        std::size_t length = sequence_length(lead);
        std::size_t k = 1;
        while (k < length && k < size && fits(lead, k, static_cast<unsigned char>(trial[k])))
            ++k;
        if (k == length) {
            out.append(std::string_view(trial, length));
            consumed = length - pending;
        } else if (k < size) {
            // A byte that cannot continue the character: the cut start was invalid after all.
            out.append(REPLACEMENT);
            consumed = k > pending ? k - pending : 0;
        } else {
            // Still incomplete; this only happens when the whole chunk was taken.
            std::memcpy(m_pending, trial, size);
            m_pending_length = static_cast<std::uint8_t>(size);
            return out.produced();
        }
    }

    std::string_view rest = bytes.substr(consumed);
    std::size_t tail = decode_run(rest, out);
    if (tail < rest.size()) {
        std::size_t size = rest.size() - tail;
        std::memcpy(m_pending, rest.data() + tail, size);
        m_pending_length = static_cast<std::uint8_t>(size);
    }
    return out.produced();
}

bool Utf8Stream::finish_to(TextOut& out)
{
    if (m_pending_length == 0)
        return false;
    m_pending_length = 0;
    out.append(REPLACEMENT);
    return true;
}

std::optional<std::string> Utf8Stream::decode(std::string_view bytes)
{
    std::string text;
    StringOut out(text);
    if (m_pending_length == 0 && is_valid_utf8(bytes)) {
        if (bytes.empty())
            return std::nullopt;
        return std::string(bytes);
    }
    if (!decode_to(bytes, out))
        return std::nullopt;
    return text;
}

std::optional<std::string> Utf8Stream::finish()
{
    std::string text;
    StringOut out(text);
    if (!finish_to(out))
        return std::nullopt;
    return text;
}

bool is_valid_utf8(std::string_view bytes)
{
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        i = skip_ascii(p, i, n);
        if (i >= n)
            return true;
        std::size_t length = whole_sequence(p, i, n);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

} // namespace vantorix::stream_utf8
