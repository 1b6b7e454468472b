#include "authorization/authorized_message.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace vantorix::authorization_client {

namespace {

// Output goes through a fixed buffer that the writer may fill in place (reserve, then commit), so
// the string escaper can copy eight bytes at a time; full buffers go to the target.
template <class Target>
class BufferedSink {
public:
    explicit BufferedSink(Target& target)
        : m_target(target)
    {
    }

    // Room for at least size bytes (size <= CAPACITY).
    char* reserve(std::size_t size)
    {
        if (m_used + size > CAPACITY)
            flush();
        return m_buffer.data() + m_used;
    }
    void commit(std::size_t size) { m_used += size; }

    void append(const char* data, std::size_t size)
    {
        if (size > CAPACITY / 4) {
            flush();
            m_target.consume(data, size);
            return;
        }
        std::memcpy(reserve(size), data, size);
        m_used += size;
    }
    void append(char c) { *reserve(1) = c, ++m_used; }

    void flush()
    {
        if (m_used > 0)
            m_target.consume(m_buffer.data(), m_used);
        m_used = 0;
    }

private:
    static constexpr std::size_t CAPACITY = 16384;
    Target& m_target;
    std::array<char, CAPACITY> m_buffer;
    std::size_t m_used = 0;
};

class StringTarget {
public:
    void consume(const char* data, std::size_t size) { m_text.append(data, size); }
    std::string take() { return std::move(m_text); }

private:
    std::string m_text;
};

class Sha256Target {
public:
    Sha256Target()
        : m_context(EVP_MD_CTX_new(), EVP_MD_CTX_free)
    {
        m_ok = m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1;
    }

    void consume(const char* data, std::size_t size)
    {
        if (m_ok && EVP_DigestUpdate(m_context.get(), data, size) != 1)
            m_ok = false;
    }

    // 64 lowercase hexadecimal characters, most significant nibble of each byte first.
    std::optional<std::string> finish()
    {
        std::array<unsigned char, EVP_MAX_MD_SIZE> hash {};
        unsigned int length = 0;
        if (!m_ok || EVP_DigestFinal_ex(m_context.get(), hash.data(), &length) != 1 || length != 32)
            return std::nullopt;
        static constexpr char HEX[] = "0123456789abcdef";
        std::string hex(64, '0');
        for (unsigned i = 0; i < 32; ++i) {
            hex[2 * i] = HEX[hash[i] >> 4];
            hex[2 * i + 1] = HEX[hash[i] & 0x0F];
        }
        return hex;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> m_context;
    bool m_ok = false;
};

// The word-at-a-time scans read bytes in memory order from the low end of a word.
static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// Nonzero when some byte of word is zero (exact as a whole-word test).
constexpr std::uint64_t has_zero_byte(std::uint64_t word) { return (word - ONES) & ~word & HIGHS; }

// Nonzero when some byte of word must be escaped: below U+0020, '"' or '\'. Bytes of multi-byte
// characters never are.
constexpr std::uint64_t needs_escape(std::uint64_t word)
{
    std::uint64_t control = (word - 0x20 * ONES) & ~word & HIGHS;
    return control | has_zero_byte(word ^ ('"' * ONES)) | has_zero_byte(word ^ ('\\' * ONES));
}

// UTF-8 validation as a shift-based DFA: each byte's row holds, for every state, the next state's
// bit offset, so a step is one table load, a shift and a mask. State 0 is the error sink, so any
// transition left unset ends there. Overlong forms, surrogates and code points above U+10FFFF are
// refused.
enum Utf8State : unsigned { Error,
    Accept,
    Tail1,
    Tail2,
    Tail3,
    AfterE0,
    AfterED,
    AfterF0,
    AfterF4 };

constexpr std::array<std::uint64_t, 256> make_utf8_rows()
{
    std::array<std::uint64_t, 256> rows {};
    auto set = [&](unsigned from, unsigned low, unsigned high, unsigned to) {
        for (unsigned byte = low; byte <= high; ++byte)
            rows[byte] |= std::uint64_t(to * 6) << (from * 6);
    };
    set(Accept, 0x00, 0x7F, Accept);
    set(Accept, 0xC2, 0xDF, Tail1);
    set(Accept, 0xE0, 0xE0, AfterE0);
    set(Accept, 0xE1, 0xEC, Tail2);
    set(Accept, 0xED, 0xED, AfterED);
    set(Accept, 0xEE, 0xEF, Tail2);
    set(Accept, 0xF0, 0xF0, AfterF0);
    set(Accept, 0xF1, 0xF3, Tail3);
    set(Accept, 0xF4, 0xF4, AfterF4);
    set(Tail1, 0x80, 0xBF, Accept);
    set(Tail2, 0x80, 0xBF, Tail1);
    set(Tail3, 0x80, 0xBF, Tail2);
    set(AfterE0, 0xA0, 0xBF, Tail1);
    set(AfterED, 0x80, 0x9F, Tail1);
    set(AfterF0, 0x90, 0xBF, Tail2);
    set(AfterF4, 0x80, 0x8F, Tail2);
    return rows;
}

constexpr std::array<std::uint64_t, 256> UTF8_ROWS = make_utf8_rows();

bool is_valid_utf8(std::string_view text)
{
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = p + text.size();
    constexpr std::uint64_t ACCEPT = Accept * 6;
    std::uint64_t state = ACCEPT;
    while (p < end) {
        if (state == ACCEPT) {
            // Plain ASCII is by far the most common content; skip it eight bytes at a time.
            while (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, 8);
                if (std::uint64_t high = word & HIGHS) {
                    p += std::countr_zero(high) >> 3;
                    break;
                }
                p += 8;
            }
        }
        // Text that mixes scripts alternates ASCII and multi-byte characters; a fixed block
        // through the DFA without per-byte branches is faster than deciding byte by byte.
        auto* stop = end - p > 16 ? p + 16 : end;
        while (p < stop)
            state = (UTF8_ROWS[*p++] >> state) & 63;
        if (state == Error)
            return false;
    }
    return state == ACCEPT;
}

// Writes the escape of an ASCII byte that needs one: \" \\ \b \t \n \f \r or \u00XX.
template <class Sink>
void write_escape(Sink& out, unsigned char c)
{
    char* dst = out.reserve(6);
    dst[0] = '\\';
    switch (c) {
    case '"': dst[1] = '"'; break;
    case '\\': dst[1] = '\\'; break;
    case 0x08: dst[1] = 'b'; break;
    case 0x09: dst[1] = 't'; break;
    case 0x0A: dst[1] = 'n'; break;
    case 0x0C: dst[1] = 'f'; break;
    case 0x0D: dst[1] = 'r'; break;
    default: {
        static constexpr char HEX[] = "0123456789abcdef";
        dst[1] = 'u';
        dst[2] = '0';
        dst[3] = '0';
        dst[4] = HEX[c >> 4];
        dst[5] = HEX[c & 0x0F];
        out.commit(6);
        return;
    }
    }
    out.commit(2);
}

template <class Sink>
bool write_string(Sink& out, std::string_view text)
{
    if (!is_valid_utf8(text))
        return false;
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = p + text.size();

    out.append('"');
    // Copy eight bytes at a time straight into the output; a word holding a byte to escape is
    // still copied whole, and only its bytes before that one are kept.
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        char* dst = out.reserve(8);
        std::memcpy(dst, &word, 8);
        // The lowest flagged byte is the first one to escape (false flags only ever appear above
        // a true one).
        if (std::uint64_t flagged = needs_escape(word)) {
            auto kept = static_cast<std::size_t>(std::countr_zero(flagged) >> 3);
            out.commit(kept);
            write_escape(out, p[kept]);
            p += kept + 1;
            continue;
        }
        out.commit(8);
        p += 8;
    }
    for (; p < end; ++p) {
        unsigned char c = *p;
        if (c < 0x20 || c == '"' || c == '\\')
            write_escape(out, c);
        else
            out.append(static_cast<char>(c));
    }
    out.append('"');
    return true;
}

// The shortest round-trip digits of a finite double, laid out with a fractional part or an
// exponent: 100.0, 12.34, 0.0001, 1e16, 1.5e-7, 5e-324.
template <class Sink>
bool write_double(Sink& out, double value)
{
    if (!std::isfinite(value))
        return false;
    if (std::signbit(value))
        out.append('-');
    std::array<char, 64> scientific {};
    auto [end, error] = std::to_chars(scientific.data(), scientific.data() + scientific.size(), std::fabs(value), std::chars_format::scientific);
    if (error != std::errc {})
        return false;

    // "d.ddde+XX" → digits "dddd" and the decimal exponent of the first digit.
    std::string_view text(scientific.data(), static_cast<std::size_t>(end - scientific.data()));
    auto e = text.find('e');
    if (e == std::string_view::npos)
        return false;
    std::array<char, 32> digits {};
    std::size_t n = 0;
    for (char c : text.substr(0, e))
        if (c != '.' && n < digits.size())
            digits[n++] = c;
    int exponent = 0;
    auto exponent_text = text.substr(e + 1);
    if (!exponent_text.empty() && exponent_text.front() == '+')
        exponent_text.remove_prefix(1);
    if (std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent).ec != std::errc {})
        return false;

    // The value lies in [10^(kk-1), 10^kk).
    int kk = exponent + 1;
    int length = static_cast<int>(n);
    std::string result;
    if (length <= kk && kk <= 16) {
        result.assign(digits.data(), n);
        result.append(static_cast<std::size_t>(kk - length), '0');
        result.append(".0");
    } else if (0 < kk && kk <= 16) {
        result.assign(digits.data(), static_cast<std::size_t>(kk));
        result.push_back('.');
        result.append(digits.data() + kk, n - static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        result = "0.";
        result.append(static_cast<std::size_t>(-kk), '0');
        result.append(digits.data(), n);
    } else {
        result.push_back(digits[0]);
        if (n > 1) {
            result.push_back('.');
            result.append(digits.data() + 1, n - 1);
        }
        result.push_back('e');
        result.append(std::to_string(kk - 1));
    }
    out.append(result.data(), result.size());
    return true;
}

template <class Sink, class Integer>
void write_integer(Sink& out, Integer value)
{
    std::array<char, 24> text {};
    auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    out.append(text.data(), static_cast<std::size_t>(end - text.data()));
}

// Writes one value; containers are walked with an explicit stack so that deeply nested page input
// cannot exhaust the thread's stack.
template <class Sink>
bool write_canonical(Sink& out, const json& root)
{
    struct Frame {
        const json* container;
        json::const_iterator next;
        bool first;
    };
    std::vector<Frame> stack;

    // Writes a scalar, or the opening of a container (pushing its frame). False on a value that
    // has no canonical form.
    auto open = [&](const json& value) -> bool {
        switch (value.type()) {
        case json::value_t::null:
            out.append("null", 4);
            return true;
        case json::value_t::boolean:
            if (value.get_ref<const json::boolean_t&>())
                out.append("true", 4);
            else
                out.append("false", 5);
            return true;
        case json::value_t::number_unsigned:
            write_integer(out, value.get_ref<const json::number_unsigned_t&>());
            return true;
        case json::value_t::number_integer:
            write_integer(out, value.get_ref<const json::number_integer_t&>());
            return true;
        case json::value_t::number_float:
            return write_double(out, value.get_ref<const json::number_float_t&>());
        case json::value_t::string:
            return write_string(out, value.get_ref<const json::string_t&>());
        case json::value_t::object:
            out.append('{');
            stack.push_back({ &value, value.cbegin(), true });
            return true;
        case json::value_t::array:
            out.append('[');
            stack.push_back({ &value, value.cbegin(), true });
            return true;
        case json::value_t::binary:
        case json::value_t::discarded:
            return false;
        }
        return false;
    };

    if (!open(root))
        return false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        bool is_object = frame.container->is_object();
        if (frame.next == frame.container->cend()) {
            out.append(is_object ? '}' : ']');
            stack.pop_back();
            continue;
        }
        if (!frame.first)
            out.append(',');
        frame.first = false;
        auto current = frame.next++;
        if (is_object) {
            // Members come out of the object's std::map in std::string order, which compares
            // bytes as unsigned chars: exactly the byte order of the UTF-8 names.
            if (!write_string(out, current.key()))
                return false;
            out.append(':');
        }
        // `frame` may dangle after open() pushes; it is not used again in this iteration.
        if (!open(current.value()))
            return false;
    }
    return true;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

} // namespace

bool is_authorization_id(const json& value)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const json::string_t&>();
    return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

void remove_reserved_members(json& message)
{
    if (!message.is_object())
        return;
    message.erase(std::string(RESERVED_AUTHORIZATION_ID));
    message.erase(std::string(RESERVED_OPERATION_CHANNEL));
}

std::expected<std::string, std::string> canonical_json(const json& value)
{
    StringTarget target;
    BufferedSink sink(target);
    if (!write_canonical(sink, value))
        return std::unexpected(std::string(INVALID_OPERATION));
    sink.flush();
    return target.take();
}

std::expected<std::string, std::string> authorized_message_digest(const json& message)
{
    Sha256Target target;
    BufferedSink sink(target);
    if (!write_canonical(sink, message))
        return std::unexpected(std::string(INVALID_OPERATION));
    sink.flush();
    auto digest = target.finish();
    if (!digest)
        return std::unexpected(std::string(INVALID_OPERATION));
    return std::move(*digest);
}

std::expected<std::string, std::string> authorized_operation_type(const json& message, std::span<const std::string_view> allowed)
{
    if (!message.is_object())
        return std::unexpected(std::string(OPERATION_TYPE_MISSING));
    auto type = message.find("type");
    if (type == message.end() || !type->is_string())
        return std::unexpected(std::string(OPERATION_TYPE_MISSING));
    const auto& name = type->get_ref<const json::string_t&>();
    if (std::find(allowed.begin(), allowed.end(), std::string_view(name)) == allowed.end())
        return std::unexpected(std::string(OPERATION_TYPE_NOT_ALLOWED));
    return name;
}

std::expected<std::string, std::string> authorized_operation_type(const json& message, std::initializer_list<std::string_view> allowed)
{
    return authorized_operation_type(message, std::span<const std::string_view>(allowed.begin(), allowed.size()));
}

std::expected<AuthorizedCommandMessage, std::string> parse_authorized_command_message(const json& message)
{
    auto invalid = [] { return std::unexpected(std::string(INVALID_AUTHORIZED_COMMAND)); };
    if (!message.is_object())
        return invalid();

    auto required_string = [&](const char* name) -> std::optional<std::string> {
        auto it = message.find(name);
        if (it == message.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    // nullopt: the member is malformed. An absent or null member reads as an empty optional.
    auto optional_string = [&](const char* name) -> std::optional<std::optional<std::string>> {
        auto it = message.find(name);
        if (it == message.end() || it->is_null())
            return std::optional<std::string>();
        if (!it->is_string())
            return std::nullopt;
        return std::optional<std::string>(it->get<std::string>());
    };

    AuthorizedCommandMessage record;
    auto command_id = required_string("commandId");
    auto command = required_string("command");
    if (!command_id || !command)
        return invalid();
    record.command_id = std::move(*command_id);
    record.command = std::move(*command);

    auto cwd = optional_string("cwd");
    auto stdin_text = optional_string("stdin");
    auto stdin_encoding = optional_string("stdinEncoding");
    if (!cwd || !stdin_text || !stdin_encoding)
        return invalid();
    record.cwd = std::move(*cwd);
    record.stdin_text = std::move(*stdin_text);
    record.stdin_encoding = std::move(*stdin_encoding);

    if (auto env = message.find("env"); env != message.end() && !env->is_null()) {
        if (!env->is_object())
            return invalid();
        std::map<std::string, std::string> variables;
        for (const auto& [name, value] : env->items()) {
            if (!value.is_string())
                return invalid();
            variables.emplace(name, value.get<std::string>());
        }
        record.env = std::move(variables);
    }

    if (auto timeout = message.find("timeout"); timeout != message.end() && !timeout->is_null()) {
        // Only an integer literal is a millisecond count; 2.0 is as invalid as 2.5.
        if (timeout->is_number_unsigned())
            record.timeout = timeout->get<std::uint64_t>();
        else if (timeout->is_number_integer() && timeout->get<std::int64_t>() >= 0)
            record.timeout = static_cast<std::uint64_t>(timeout->get<std::int64_t>());
        else
            return invalid();
    }
    return record;
}

} // namespace vantorix::authorization_client
