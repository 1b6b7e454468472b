/*
 * Parses absolute URLs into Url in one pass. preprocess strips outer controls and inner tabs and
 * newlines. parse_url then reads and lower-cases the scheme and splits off the fragment. It takes
 * the authority through parse_authority and parse_host, in a way that depends on whether the
 * scheme is file, special or other. Last, it builds the path from segments with dot segments
 * resolved, or keeps it opaque. Host parsing percent-decodes, converts labels to ASCII through
 * GLib IDNA, and writes IPv4 and IPv6 addresses in one canonical form. The form-urlencoded helpers
 * at the end work on query text on their own.
 */
#include "trust/url.h"

#include <algorithm>
#include <array>
#include <memory>

#include <arpa/inet.h>
#include <glib.h>

#include <fmt/format.h>

namespace vantorix::trust {

namespace {

// END serves both as the "to the end" length for substr and as the "not found" result of find.
constexpr std::size_t END = std::string_view::npos;

// Frees the GLib-allocated strings from the IDNA conversions when the owning unique_ptr goes out
// of scope.
struct GFreeDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
using GlibString = std::unique_ptr<gchar, GFreeDeleter>;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

int hex_value(char c)
{
    if (is_ascii_digit(c))
        return c - '0';
    // Only called after is_ascii_hex_digit, so c is a letter a-f or A-F here: 'B' gives 11.
    return to_ascii_lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool is_special(std::string_view scheme)
{
    // A scheme is special when it is file or has a default port, so is_special and origin() depend
    // on the same scheme list.
    return scheme == "file" || default_port(scheme).has_value();
}

// Percent-encode sets, as byte predicates. Bytes of 0x7F and above are always in a set, so
// multi-byte UTF-8 sequences are encoded byte by byte, as the encoder of the standard does.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) { return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool in_query_set(unsigned char c) { return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
// Builds on the query set, adding '?', backtick and braces; through parse_url a '?' never reaches
// a path, since it is split off first.
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }

template <class Predicate>
void percent_encode_into(std::string& out, char c, Predicate in_set)
{
    auto byte = static_cast<unsigned char>(c);
    if (in_set(byte))
        fmt::format_to(std::back_inserter(out), "%{:02X}", byte);
    else
        out.push_back(c);
}

// Decodes %XX sequences; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) && is_ascii_hex_digit(text[i + 2])) {
            // Decoded bytes are not checked here; parse_host relies on the later
            // forbidden-code-point test to reject, for example, "%2F" decoded to '/'.
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool is_forbidden_host_code_point(char c)
{
    switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(char c)
{
    auto byte = static_cast<unsigned char>(c);
    // Domains also forbid '%', so any percent sign left after decoding makes the host invalid.
    return is_forbidden_host_code_point(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

// "[...]" contents to the compressed, lower-case form: the first longest run of two or more zero
// pieces becomes "::".
std::optional<std::string> parse_ipv6(std::string_view inner)
{
    std::string text(inner);
    std::array<unsigned char, 16> bytes {};
    // inet_pton does the syntax check and yields 16 network-order bytes, so every accepted
    // spelling of an address comes out in the one form built below.
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
        return std::nullopt;
    std::array<unsigned, 8> pieces {};
    for (std::size_t i = 0; i < 8; ++i)
        pieces[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];

    int compress = -1;
    // Starting longest at 1 means a lone zero piece is never compressed: 1:0:2:0:0:3:4:5 becomes
    // "[1:0:2::3:4:5]", with only the run at index 3 shortened.
    std::size_t longest = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0)
            ++j;
        // Strictly greater keeps the first of two equally long runs.
        if (j - i > longest) {
            longest = j - i;
            compress = static_cast<int>(i);
        }
        i = j;
    }

    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && pieces[i] == 0)
            continue;
        ignore0 = false;
        if (compress == static_cast<int>(i)) {
            // At index 0 both colons are needed; elsewhere the previous piece already wrote one,
            // so 1:0:0:0:0:0:0:1 comes out as "[1::1]".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        fmt::format_to(std::back_inserter(out), "{:x}", pieces[i]);
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// One dotted part of an IPv4 address: decimal, 0x-hex or 0-octal, as browsers accept.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    int radix = 10;
    // A lone "0" stays decimal; "08" is read as octal and then fails on the '8'.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    // Reached only after a "0x" or "0X" prefix with nothing after it, which counts as zero.
    if (text.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (radix == 16 && is_ascii_hex_digit(c))
            digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        value = value * radix + digit;
        // Anything this large is out of range anyway; stop before the value can wrap.
        if (value > 0xFFFFFFFFull * 256)
            value = 0xFFFFFFFFull * 256;
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = text.find('.', start);
        // Always yields at least one part, with an empty part for each leading, doubled or
        // trailing dot: "a..b." gives "a", "", "b", "".
        parts.push_back(text.substr(start, dot == END ? END : dot - start));
        if (dot == END)
            break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view domain)
{
    auto parts = split_dots(domain);
    // One trailing dot is ignored, so "1.2.3.4." still ends in a number; an empty domain does not.
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
        return true;
    // A last label such as "0x1f", or even "0x", also counts as a number, and then the whole
    // domain must parse as IPv4 or the host fails.
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain)
{
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    // Every part but the last must fit in one byte; the last part fills the remaining bytes.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    // With n parts the last may use 5 - n bytes: for "1.2.3" the limit is 1 << 16, so the last
    // part may be up to 65535.
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

// An ASCII label in the "xn--" form must be valid Punycode of a name that converts back to it.
bool is_valid_ace_label(std::string_view lower_label)
{
    // A label that GLib cannot decode, that decodes to an empty name, or that encodes back to
    // different text is rejected.
    GlibString decoded(g_hostname_to_unicode(std::string(lower_label).c_str()));
    if (!decoded || *decoded.get() == '\0')
        return false;
    GlibString encoded(g_hostname_to_ascii(decoded.get()));
    return encoded && lower_label == encoded.get();
}

// Internationalised labels to their ASCII form through GLib's IDNA conversion, one label at a
// time: given a whole name, GLib drops a trailing dot and refuses empty labels next to
// non-ASCII ones, both of which the URL rules keep.
std::optional<std::string> domain_to_ascii(std::string domain)
{
    // The ideographic and full-width full stops separate labels like ".".
    for (std::string_view stop : { "\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1" }) {
        // Searching again from at + 1 cannot miss a match, because the single "." written in place
        // cannot start another one.
        for (auto at = domain.find(stop); at != std::string::npos; at = domain.find(stop, at + 1))
            domain.replace(at, stop.size(), ".");
    }

    std::string out;
    bool first = true;
    for (auto label : split_dots(domain)) {
        if (!first)
            out.push_back('.');
        first = false;
        std::string ascii_label;
        // Pure ASCII labels are only lower-cased and never passed through GLib.
        if (is_ascii(label)) {
            std::transform(label.begin(), label.end(), std::back_inserter(ascii_label), to_ascii_lower);
        } else {
            GlibString converted(g_hostname_to_ascii(std::string(label).c_str()));
            // A conversion that fails or leaves non-ASCII bytes rejects the whole host.
            if (!converted || !is_ascii(converted.get()))
                return std::nullopt;
            std::string_view result(converted.get());
            std::transform(result.begin(), result.end(), std::back_inserter(ascii_label), to_ascii_lower);
        }
        // This also checks ASCII input already written in "xn--" form, so a malformed Punycode
        // label typed directly fails too.
        if (ascii_label.starts_with("xn--") && !is_valid_ace_label(ascii_label))
            return std::nullopt;
        out += ascii_label;
    }
    return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special)
{
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2)
            return std::nullopt;
        // The brackets come back in the serialised form, so "[0:0::1]" is stored as the host
        // "[::1]".
        return parse_ipv6(input.substr(1, input.size() - 2));
    }

    if (!special) {
        // An opaque host is kept as written, only its control and non-ASCII bytes encoded.
        if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point))
            return std::nullopt;
        std::string out;
        for (char c : input)
            percent_encode_into(out, c, in_c0_control_set);
        return out;
    }

    auto decoded = percent_decode(input);
    // Decoding may produce any bytes; only valid UTF-8 goes on to the IDNA step, so a host of
    // "%FF" is invalid.
    if (!g_utf8_validate(decoded.data(), static_cast<gssize>(decoded.size()), nullptr))
        return std::nullopt;
    auto domain = domain_to_ascii(decoded);
    if (!domain)
        return std::nullopt;

    if (domain->empty())
        return std::nullopt;
    if (std::any_of(domain->begin(), domain->end(), is_forbidden_domain_code_point))
        return std::nullopt;
    if (ends_in_a_number(*domain))
        return parse_ipv4(*domain);
    return domain;
}

bool is_windows_drive_letter(std::string_view text)
{
    // Both "C:" and "C|" count; parse_path_segments rewrites the '|' to ':' in a leading file
    // segment.
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_single_dot(std::string_view segment)
{
    return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment)
{
    std::string lower(segment);
    std::transform(lower.begin(), lower.end(), lower.begin(), to_ascii_lower);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Parses a hierarchical path (the text up to "?" or "#") into its segments, resolving dot segments.
std::vector<std::string> parse_path_segments(std::string_view text, std::string_view scheme, bool special)
{
    std::vector<std::string> segments;
    std::string buffer;
    auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };
    // Popping is skipped when the only segment of a file path is a drive letter such as "C:", so
    // ".." cannot climb above the drive.
    auto shorten = [&] {
        if (scheme == "file" && segments.size() == 1 && segments[0].size() == 2 && is_ascii_alpha(segments[0][0])
            && segments[0][1] == ':')
            return;
        if (!segments.empty())
            segments.pop_back();
    };

    // The loop runs one step past the end so that the last buffered segment is flushed like any
    // other.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        bool at_end = i == text.size();
        if (at_end || is_separator(text[i])) {
            if (is_double_dot(buffer)) {
                // A final ".." leaves an empty last segment, except where it had nothing to remove
                // from a non-special path: "x:/.." is "x:", as the reference parsers have it.
                bool had_segments = !segments.empty();
                shorten();
                if (at_end && (special || had_segments))
                    segments.emplace_back();
            } else if (is_single_dot(buffer) && at_end) {
                segments.emplace_back();
            } else if (!is_single_dot(buffer)) {
                // Only the first segment of a file path is changed: "C|/x" gives the segments "C:"
                // and "x".
                if (scheme == "file" && segments.empty() && is_windows_drive_letter(buffer))
                    buffer[1] = ':';
                segments.push_back(std::move(buffer));
            }
            buffer.clear();
            continue;
        }
        // Neither '%' nor '.' is in the path set, so the dot tests see "%2e" exactly as written.
        percent_encode_into(buffer, text[i], in_path_set);
    }
    return segments;
}

std::string join_path(const std::vector<std::string>& segments)
{
    std::string out;
    for (const auto& segment : segments) {
        // Each segment gets a leading "/", so no segments give "" and one empty segment gives "/".
        out.push_back('/');
        out += segment;
    }
    return out;
}

// Leading and trailing C0 controls and spaces go; tabs and newlines anywhere are removed.
std::string preprocess(std::string_view text)
{
    // Every byte up to and including space counts, which covers all C0 controls.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back()))
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            out.push_back(c);
    return out;
}

// Splits the authority "[userinfo@]host[:port]" and fills host and port.
bool parse_authority(std::string_view authority, Url& url, bool special)
{
    // The last '@' ends the userinfo, so "a@b@host" keeps only "host".
    auto at = authority.rfind('@');
    if (at != END) {
        // Credentials are never kept.
        authority.remove_prefix(at + 1);
        // An '@' with nothing after it fails, rather than giving an empty host.
        if (authority.empty())
            return false;
    }

    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    bool inside_brackets = false;
    // A ':' inside brackets belongs to an IPv6 address, so "[::1]:8080" splits at the colon after
    // ']'.
    for (std::size_t i = 0; i < authority.size(); ++i) {
        char c = authority[i];
        if (c == '[')
            inside_brackets = true;
        else if (c == ']')
            inside_brackets = false;
        else if (c == ':' && !inside_brackets) {
            host_text = authority.substr(0, i);
            port_text = authority.substr(i + 1);
            break;
        }
    }

    if (host_text.empty() && (special || port_text))
        return false;
    auto host = parse_host(host_text, special);
    if (!host)
        return false;
    url.host = std::move(*host);

    url.port.reset();
    if (port_text && !port_text->empty()) {
        std::uint32_t value = 0;
        for (char c : *port_text) {
            if (!is_ascii_digit(c))
                return false;
            // Checking after each digit prevents overflow and rejects ports out of range: "65536"
            // fails at its last digit, while "0080" is accepted as 80.
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535)
                return false;
        }
        if (default_port(url.scheme) != static_cast<std::uint16_t>(value))
            url.port = static_cast<std::uint16_t>(value);
    }
    return true;
}

} // namespace

std::string Url::origin() const
{
    // The scheme must have a default port, which leaves out file and every non-special scheme.
    if (!host || !default_port(scheme))
        return "null";
    std::string out = scheme + "://" + *host;
    if (port)
        out += fmt::format(":{}", *port);
    return out;
}

std::optional<Url> parse_url(std::string_view raw)
{
    std::string input = preprocess(raw);
    std::string_view text = input;

    // The scheme must start with an ASCII letter and continue with letters, digits, '+', '-' or
    // '.' up to the first ':'; text with no ':' is not absolute.
    if (text.empty() || !is_ascii_alpha(text[0]))
        return std::nullopt;
    std::size_t colon = 0;
    while (colon < text.size() && text[colon] != ':') {
        char c = text[colon];
        if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
        ++colon;
    }
    if (colon == text.size())
        return std::nullopt;

    Url url;
    url.scheme.reserve(colon);
    for (char c : text.substr(0, colon))
        url.scheme.push_back(to_ascii_lower(c));
    const bool special = is_special(url.scheme);
    auto is_separator = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::string_view rest = text.substr(colon + 1);

    // Query and fragment end every form of URL alike.
    std::optional<std::string_view> query_text;
    std::optional<std::string_view> fragment_text;
    // The first '#' ends everything before it, so a '#' in the authority or query also starts the
    // fragment.
    if (auto hash = rest.find('#'); hash != END) {
        fragment_text = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }

    // Returns how far the authority runs in from: up to the first separator or '?', or its whole
    // length.
    auto end_of_authority = [&](std::string_view from) {
        std::size_t i = 0;
        while (i < from.size() && !is_separator(from[i]) && from[i] != '?')
            ++i;
        return i;
    };

    // After these, rest holds the path and the query.
    if (url.scheme == "file") {
        // A file URL always has a host, which is the empty one unless an authority names another.
        url.host = std::string();
        if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
            auto after = rest.substr(2);
            auto length = end_of_authority(after);
            auto host_text = after.substr(0, length);
            // In "file://C:/x" the drive letter starts the path; there is no host.
            if (!is_windows_drive_letter(host_text)) {
                if (!host_text.empty()) {
                    auto host = parse_host(host_text, true);
                    if (!host)
                        return std::nullopt;
                    // A "localhost" host on a file URL is stored as the empty host.
                    url.host = *host == "localhost" ? std::string() : std::move(*host);
                }
                // The authority text is consumed only when it is not a drive letter; otherwise
                // after keeps the drive letter as the start of the path.
                after.remove_prefix(length);
            }
            rest = after;
        }
    } else if (special || rest.starts_with("//")) {
        // Special schemes take any number of slashes or backslashes before the authority.
        if (special) {
            while (!rest.empty() && is_separator(rest.front()))
                rest.remove_prefix(1);
        } else {
            rest.remove_prefix(2);
        }
        auto length = end_of_authority(rest);
        if (!parse_authority(rest.substr(0, length), url, special))
            return std::nullopt;
        rest.remove_prefix(length);
    }

    auto question = rest.find('?');
    std::string_view path_text = rest.substr(0, question);
    if (question != END)
        query_text = rest.substr(question + 1);
    // A non-special URL without an authority whose path does not start with "/" has an opaque path.
    bool opaque_path = !special && !url.host && !path_text.starts_with('/');

    // For example, "mailto:a@b" keeps "a@b" as its opaque path, while "x:/a" goes through segment
    // parsing.
    if (opaque_path) {
        for (char c : path_text)
            percent_encode_into(url.path, c, in_c0_control_set);
    } else if (special) {
        // The path of a special URL always has at least one segment.
        if (!path_text.empty() && is_separator(path_text.front()))
            path_text.remove_prefix(1);
        url.path = join_path(parse_path_segments(path_text, url.scheme, special));
    } else if (!path_text.empty()) {
        path_text.remove_prefix(1); // the leading "/"
        url.path = join_path(parse_path_segments(path_text, url.scheme, special));
    }

    if (query_text) {
        url.query.emplace();
        for (char c : *query_text)
            percent_encode_into(*url.query, c, special ? in_special_query_set : in_query_set);
    }
    if (fragment_text) {
        url.fragment.emplace();
        for (char c : *fragment_text)
            percent_encode_into(*url.fragment, c, in_fragment_set);
    }
    return url;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view text) {
        std::string plus_as_space(text);
        // '+' is turned into a space before percent-decoding, so "%2B" still decodes to a literal
        // '+'.
        std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
        return percent_decode(plus_as_space);
    };
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        auto piece = query.substr(start, amp == END ? END : amp - start);
        // Empty pieces from "&&" or from a leading or trailing '&' are skipped; a piece without
        // '=' gets an empty value.
        if (!piece.empty()) {
            auto eq = piece.find('=');
            auto name = piece.substr(0, eq);
            auto value = eq == END ? std::string_view {} : piece.substr(eq + 1);
            pairs.emplace_back(decode(name), decode(value));
        }
        if (amp == END)
            break;
        start = amp + 1;
    }
    return pairs;
}

std::optional<std::string> first_query_value(const Url& url, std::string_view key)
{
    if (!url.query)
        return std::nullopt;
    for (auto& [name, value] : parse_form_urlencoded(*url.query))
        if (name == key)
            return std::move(value);
    return std::nullopt;
}

std::string form_urlencode(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Every other byte, including each byte of a UTF-8 sequence, becomes %XX: "a b&" gives
        // "a+b%26".
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out.push_back(c);
        else if (c == ' ')
            out.push_back('+');
        else
            fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

} // namespace vantorix::trust
