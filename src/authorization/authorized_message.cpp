#include "authorization/authorized_message.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace vantorix::authorization_client {

namespace {

// Collects output into a string.
class StringSink {
public:
    void append(const char* data, std::size_t size) { m_text.append(data, size); }
    void append(char c) { m_text.push_back(c); }
    std::string take() { return std::move(m_text); }

private:
    std::string m_text;
};

// Feeds output into SHA-256 through a buffer, so small pieces do not each cost a digest call and
// long runs of a large string are hashed in place without a copy.
class Sha256Sink {
public:
    Sha256Sink()
        : m_context(EVP_MD_CTX_new(), EVP_MD_CTX_free)
    {
        m_ok = m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1;
    }

    void append(const char* data, std::size_t size)
    {
        if (size >= DIRECT_THRESHOLD) {
            flush();
            update(data, size);
            return;
        }
        if (m_used + size > m_buffer.size())
            flush();
        std::memcpy(m_buffer.data() + m_used, data, size);
        m_used += size;
    }

    void append(char c)
    {
        if (m_used == m_buffer.size())
            flush();
        m_buffer[m_used++] = c;
    }

    std::optional<std::string> finish()
    {
        flush();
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
    static constexpr std::size_t DIRECT_THRESHOLD = 4096;

    void flush()
    {
        if (m_used > 0) {
            update(m_buffer.data(), m_used);
            m_used = 0;
        }
    }
    void update(const char* data, std::size_t size)
    {
        if (m_ok && EVP_DigestUpdate(m_context.get(), data, size) != 1)
            m_ok = false;
    }

    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> m_context;
    bool m_ok = false;
    std::array<char, 16384> m_buffer {};
    std::size_t m_used = 0;
};

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// Nonzero when some byte of word is zero.
constexpr std::uint64_t has_zero_byte(std::uint64_t word) { return (word - ONES) & ~word & HIGHS; }

// Nonzero when some byte of word needs attention: non-ASCII, below U+0020, '"' or '\'.
constexpr std::uint64_t needs_attention(std::uint64_t word)
{
    std::uint64_t control = (word - 0x20 * ONES) & ~word & HIGHS;
    return (word & HIGHS) | control | has_zero_byte(word ^ ('"' * ONES)) | has_zero_byte(word ^ ('\\' * ONES));
}

// Length of the valid UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when it is invalid:
// overlong forms, surrogates and code points above U+10FFFF are refused.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end)
{
    unsigned char lead = p[0];
    auto available = static_cast<std::size_t>(end - p);
    auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF)
        return available >= 2 && continuation(p[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (available < 3 || !continuation(p[1]) || !continuation(p[2]))
            return 0;
        if (lead == 0xE0 && p[1] < 0xA0)
            return 0;
        if (lead == 0xED && p[1] > 0x9F)
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (available < 4 || !continuation(p[1]) || !continuation(p[2]) || !continuation(p[3]))
            return 0;
        if (lead == 0xF0 && p[1] < 0x90)
            return 0;
        if (lead == 0xF4 && p[1] > 0x8F)
            return 0;
        return 4;
    }
    return 0;
}

template <class Sink>
bool write_string(Sink& out, std::string_view text)
{
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    auto* end = p + text.size();
    auto* run = p;
    auto flush_run = [&] {
        if (p > run)
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    };

    out.append('"');
    while (p < end) {
        // Plain ASCII is by far the most common content; skip it eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (needs_attention(word))
                break;
            p += 8;
        }
        if (p == end)
            break;
        unsigned char c = *p;
        if (c >= 0x80) {
            std::size_t length = utf8_sequence_length(p, end);
            if (length == 0)
                return false;
            p += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        flush_run();
        char escape[6] = { '\\', 0, 0, 0, 0, 0 };
        std::size_t escape_length = 2;
        switch (c) {
        case '"': escape[1] = '"'; break;
        case '\\': escape[1] = '\\'; break;
        case 0x08: escape[1] = 'b'; break;
        case 0x09: escape[1] = 't'; break;
        case 0x0A: escape[1] = 'n'; break;
        case 0x0C: escape[1] = 'f'; break;
        case 0x0D: escape[1] = 'r'; break;
        default: {
            static constexpr char HEX[] = "0123456789abcdef";
            escape[1] = 'u';
            escape[2] = '0';
            escape[3] = '0';
            escape[4] = HEX[c >> 4];
            escape[5] = HEX[c & 0x0F];
            escape_length = 6;
        }
        }
        out.append(escape, escape_length);
        ++p;
        run = p;
    }
    flush_run();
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
    StringSink sink;
    if (!write_canonical(sink, value))
        return std::unexpected(std::string(INVALID_OPERATION));
    return sink.take();
}

std::expected<std::string, std::string> authorized_message_digest(const json& message)
{
    Sha256Sink sink;
    if (!write_canonical(sink, message))
        return std::unexpected(std::string(INVALID_OPERATION));
    auto digest = sink.finish();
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
