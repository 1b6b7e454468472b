// URL parsing, origin serialisation and the trusted-origin verdict.
//
// Properties: a parsed URL serialises to text that parses to the same URL, and that serialisation
// is stable; an origin other than "null" parses back to the same scheme, host and port; the
// trusted-origin verdict equals the rule decided here from the parsed parts alone (https, or http
// on exactly "localhost", with a host of the trusted list). The agreement of the parser itself with
// an independent implementation is checked by url_reference_test against stored cases.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "trust/trust.h"
#include "trust/url.h"
#include "url_href.h"

using namespace vantorix;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The default trusted list: the production host and localhost.
    unsetenv("VANTORIX_ALLOWED_HOSTS");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = trust::parse_url(text);
    bool trusted = trust::validate_origin(text);
    if (!url) {
        FUZZ_CHECK(!trusted);
        return 0;
    }

    std::string serialised = fuzz::href(*url);
    auto again = trust::parse_url(serialised);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(fuzz::same_url(*url, *again));
    FUZZ_CHECK(fuzz::href(*again) == serialised);

    std::string origin = url->origin();
    if (origin != "null") {
        auto parsed_origin = trust::parse_url(origin);
        FUZZ_CHECK(parsed_origin.has_value());
        FUZZ_CHECK(parsed_origin->origin() == origin);
        FUZZ_CHECK(parsed_origin->scheme == url->scheme && parsed_origin->host == url->host && parsed_origin->port == url->port);
    }

    bool listed = url->host && (*url->host == "vantorix.com" || *url->host == "localhost");
    bool expected = listed && (url->scheme == "https" || (url->scheme == "http" && *url->host == "localhost"));
    FUZZ_CHECK(trusted == expected);
    return 0;
}
