/*
 * Decides whether a page origin is trusted by parsing it with parse_url and comparing its host
 * with a list read from the environment on each call. The list comes from splitting the variable
 * at commas and trimming Unicode white space from both ends of each piece. The trimming helpers
 * read UTF-8 and assume it is valid, which get_allowed_hosts checks before any trimming.
 */
#include "trust/trust.h"

#include <cstdlib>

#include <glib.h>

#include "config/config.h"
#include "trust/url.h"

namespace vantorix::trust {

namespace {

constexpr const char* ALLOWED_HOSTS_VARIABLE = "VANTORIX_ALLOWED_HOSTS";

// Length of the Unicode White_Space character at the start of text (0 when there is none).
std::size_t white_space_prefix(std::string_view text)
{
    if (text.empty())
        return 0;
    auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1;
    if (c < 0x80)
        return 0;
    gunichar code_point = g_utf8_get_char(text.data());
    switch (code_point) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        break;
    default:
        if (code_point < 0x2000 || code_point > 0x200A)
            return 0;
    }
    return static_cast<std::size_t>(g_utf8_next_char(text.data()) - text.data());
}

// Length of the Unicode White_Space character at the end of text (0 when there is none).
std::size_t white_space_suffix(std::string_view text)
{
    if (text.empty())
        return 0;
    std::size_t start = text.size() - 1;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last character;
    // for "a" followed by a three-byte space, start lands three bytes from the end.
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    auto length = white_space_prefix(text.substr(start));
    // The white space found must reach exactly to the end of text, or the last byte does not end a
    // white-space character.
    return length == text.size() - start ? length : 0;
}

std::string trim_white_space(std::string_view text)
{
    while (auto length = white_space_prefix(text))
        text.remove_prefix(length);
    while (auto length = white_space_suffix(text))
        text.remove_suffix(length);
    return std::string(text);
}

} // namespace

std::vector<std::string> get_allowed_hosts()
{
    const char* value = std::getenv(ALLOWED_HOSTS_VARIABLE);
    // Validating first keeps invalid byte sequences out of g_utf8_get_char in the trimming
    // helpers.
    if (!value || !g_utf8_validate(value, -1, nullptr))
        return { std::string(config::PRODUCTION_HOST), "localhost" };

    std::vector<std::string> hosts;
    std::string_view rest(value);
    for (;;) {
        auto comma = rest.find(',');
        hosts.push_back(trim_white_space(rest.substr(0, comma)));
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return hosts;
}

bool validate_origin(std::string_view text)
{
    auto url = parse_url(text);
    if (!url)
        return false;
    auto host = url->host_text();

    bool trusted_host = false;
    // Entries are compared byte for byte with the parsed host, which is lower-case ASCII for https
    // and http, so an entry in upper case or Unicode form never matches.
    for (const auto& entry : get_allowed_hosts()) {
        if (entry == host) {
            trusted_host = true;
            break;
        }
    }
    bool acceptable_scheme = url->scheme == "https" || (url->scheme == "http" && host == "localhost");
    return trusted_host && acceptable_scheme;
}

} // namespace vantorix::trust
