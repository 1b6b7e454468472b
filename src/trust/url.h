#pragma once

// A small URL parser after the WHATWG URL rules, enough for page trust and deep links:
// scheme, host (normalised: lower-case ASCII, internationalised names in ASCII form for the
// special schemes), port, path, query and fragment, plus origin serialisation and the
// application/x-www-form-urlencoded query form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorix::trust {

struct Url {
    std::string scheme;                // lower case, without ":"
    std::optional<std::string> host;   // nullopt when the URL has no authority; "" is an empty host
    std::optional<std::uint16_t> port; // nullopt when absent or equal to the scheme's default port
    std::string path;
    std::optional<std::string> query;    // without "?"
    std::optional<std::string> fragment; // without "#"

    // The host as text; a URL without a host has the empty host.
    std::string host_text() const { return host.value_or(std::string()); }
    // ASCII serialisation of the origin: "scheme://host[:port]" for http, https, ws, wss and ftp
    // URLs with a host, "null" (an opaque origin) for everything else.
    std::string origin() const;
};

// Parses an absolute URL; nullopt when the text is not one.
std::optional<Url> parse_url(std::string_view text);

// The query's application/x-www-form-urlencoded pairs, in order ('+' is a space, %XX decoded).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);
// The value of the first pair with this key.
std::optional<std::string> first_query_value(const Url& url, std::string_view key);
// application/x-www-form-urlencoded serialisation of one value (bytes: alnum and *-._ kept, space as '+').
std::string form_urlencode(std::string_view value);

} // namespace vantorix::trust
