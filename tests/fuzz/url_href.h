#pragma once

// The WHATWG serialisation of a parsed URL (without credentials, which the parser drops), for
// comparing the parser with a reference and with itself.

#include <string>

#include "trust/url.h"

namespace vantorix::fuzz {

inline std::string href(const trust::Url& url)
{
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//" + *url.host;
        if (url.port)
            out += ":" + std::to_string(*url.port);
    } else if (url.path.starts_with("//")) {
        // Without this the path would read as an authority.
        out += "/.";
    }
    out += url.path;
    if (url.query)
        out += "?" + *url.query;
    if (url.fragment)
        out += "#" + *url.fragment;
    return out;
}

inline bool same_url(const trust::Url& a, const trust::Url& b)
{
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query
        && a.fragment == b.fragment;
}

} // namespace vantorix::fuzz
