#include <gtest/gtest.h>

#include "trust/url.h"

namespace vantorix::trust {
namespace {

struct ParseCase {
    std::string_view input;
    std::string_view scheme;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query = std::nullopt;
    std::optional<std::string_view> fragment = std::nullopt;
};

TEST(ParseUrl, NormalisesTheUrlsThatDecideTrust)
{
    const ParseCase cases[] = {
        { "https://Vantorix.COM", "https", "vantorix.com", std::nullopt, "/" },
        { "HTTP://localhost:3000/a?b#c", "http", "localhost", 3000, "/a", "b", "c" },
        // Default ports are elided, also when written with leading zeros.
        { "https://vantorix.com:443/", "https", "vantorix.com", std::nullopt, "/" },
        { "http://localhost:0080", "http", "localhost", std::nullopt, "/" },
        { "ws://localhost:80/", "ws", "localhost", std::nullopt, "/" },
        { "wss://h:443/", "wss", "h", std::nullopt, "/" },
        { "ftp://h:21/", "ftp", "h", std::nullopt, "/" },
        { "https://h:80/", "https", "h", 80, "/" },
        { "http://h:/", "http", "h", std::nullopt, "/" },
        // Special schemes take any number of slashes or backslashes before the host.
        { "http:localhost:3000", "http", "localhost", 3000, "/" },
        { "http:///x", "http", "x", std::nullopt, "/" },
        { "http:\\\\h\\a\\b", "http", "h", std::nullopt, "/a/b" },
        // Credentials are dropped; the host is what follows the last "@".
        { "https://user:pass@vantorix.com/", "https", "vantorix.com", std::nullopt, "/" },
        { "https://vantorix.com@evil.example/", "https", "evil.example", std::nullopt, "/" },
        // Surrounding blanks and controls are stripped; tabs and newlines anywhere removed.
        { " \t\x01https://vantorix.com/ \n", "https", "vantorix.com", std::nullopt, "/" },
        { "https://van\ttor\nix.com/", "https", "vantorix.com", std::nullopt, "/" },
        // Hosts are percent-decoded and internationalised names converted to ASCII.
        { "https://EX%41mple.com/", "https", "example.com", std::nullopt, "/" },
        { "https://b%C3%BCcher.de/", "https", "xn--bcher-kva.de", std::nullopt, "/" },
        { "https://BÜCHER.de/", "https", "xn--bcher-kva.de", std::nullopt, "/" },
        { "https://bücher..de./", "https", "xn--bcher-kva..de.", std::nullopt, "/" },
        // Address literals in their canonical forms.
        { "http://[::1]:8080/", "http", "[::1]", 8080, "/" },
        { "http://[0:0:0:0:0:0:0:1]/", "http", "[::1]", std::nullopt, "/" },
        { "http://[2001:DB8:0:0:1:0:0:1]/", "http", "[2001:db8::1:0:0:1]", std::nullopt, "/" },
        { "http://0x7f.1/", "http", "127.0.0.1", std::nullopt, "/" },
        { "http://127.0.0.1./", "http", "127.0.0.1", std::nullopt, "/" },
        // Dot segments resolve; unsafe path bytes are encoded.
        { "https://h/a/./b/../c", "https", "h", std::nullopt, "/a/c" },
        { "https://h/a/%2e%2E", "https", "h", std::nullopt, "/" },
        { "https://h/a b?c d#e f", "https", "h", std::nullopt, "/a%20b", "c%20d", "e%20f" },
        // Non-special schemes: the three written forms of the sign-in route.
        { "vantorix://auth?x=1", "vantorix", "auth", std::nullopt, "", "x=1" },
        { "vantorix:/auth?x", "vantorix", std::nullopt, std::nullopt, "/auth", "x" },
        { "vantorix:auth?x", "vantorix", std::nullopt, std::nullopt, "auth", "x" },
        { "VANTORIX://auth", "vantorix", "auth", std::nullopt, "" },
        { "vantorix:///auth", "vantorix", "", std::nullopt, "/auth" },
        // Opaque hosts stay as written.
        { "vantorix://AUTH/", "vantorix", "AUTH", std::nullopt, "/" },
        { "vantorix://a%41b", "vantorix", "a%41b", std::nullopt, "" },
        { "vantorix://auth:99", "vantorix", "auth", 99, "" },
        { "vantorix:\\\\auth", "vantorix", std::nullopt, std::nullopt, "\\\\auth" },
        { "file:///home/x", "file", "", std::nullopt, "/home/x" },
        { "file://localhost/x", "file", "", std::nullopt, "/x" },
        { "file://Server/x", "file", "server", std::nullopt, "/x" },
        { "app://localhost/index.html", "app", "localhost", std::nullopt, "/index.html" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->host, c.host ? std::optional<std::string>(*c.host) : std::nullopt);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->query, c.query ? std::optional<std::string>(*c.query) : std::nullopt);
        EXPECT_EQ(url->fragment, c.fragment ? std::optional<std::string>(*c.fragment) : std::nullopt);
    }
}

TEST(ParseUrl, RefusesTextThatIsNotAnAbsoluteUrl)
{
    const std::string_view cases[] = {
        "",
        "   ",
        "vantorix.com",
        "//vantorix.com/",
        "/relative/path",
        "1http://x",
        "ht tp://x",
        "http://",
        "https:///",
        "https://:443/",
        "http://user@/",
        "http://h:65536/",
        "http://h:99999999999999999999/",
        "http://h:12a/",
        "http://h:-1/",
        "http://[::1/",
        "http://[::g]/",
        "http://a b/",
        "http://a<b/",
        "http://%zz/",
        "http://%25/",
        "http://1.2.3.256/",
        "http://0x100000000/",
        "http://a\xff.com/",
        "vantorix://a b",
        "vantorix://:1",
        "file://host:80/",
    };
    for (auto input : cases) {
        SCOPED_TRACE(input);
        EXPECT_FALSE(parse_url(input).has_value());
    }
}

TEST(UrlOrigin, SerialisesSchemeHostAndOnlyANonDefaultPort)
{
    const std::pair<std::string_view, std::string_view> cases[] = {
        { "https://Vantorix.COM/path?q#f", "https://vantorix.com" },
        { "https://vantorix.com:443/", "https://vantorix.com" },
        { "http://localhost:3000/x", "http://localhost:3000" },
        { "http://localhost:80/", "http://localhost" },
        { "http://[::1]:8080/", "http://[::1]:8080" },
        { "ws://h:81/", "ws://h:81" },
        // Opaque origins.
        { "app://localhost/index.html", "null" },
        { "file:///x", "null" },
        { "vantorix://auth", "null" },
        { "about:blank", "null" },
    };
    for (auto [input, origin] : cases) {
        SCOPED_TRACE(input);
        auto url = parse_url(input);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->origin(), origin);
    }
}

TEST(FormUrlencoded, DecodesPairsInOrderKeepingRepeatsAndEmptyValues)
{
    auto pairs = parse_form_urlencoded("a=1&b=x+y&&c&a=2&%41=%zz&=v&d=%3D%26%2B");
    std::vector<std::pair<std::string, std::string>> expected = {
        { "a", "1" },
        { "b", "x y" },
        { "c", "" },
        { "a", "2" },
        { "A", "%zz" },
        { "", "v" },
        { "d", "=&+" },
    };
    EXPECT_EQ(pairs, expected);
    EXPECT_TRUE(parse_form_urlencoded("").empty());
}

TEST(FormUrlencoded, FirstQueryValueTakesTheFirstPairWithTheKey)
{
    auto url = parse_url("vantorix://auth?token=a&Token=b&token=c&empty=");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(first_query_value(*url, "token"), "a");
    EXPECT_EQ(first_query_value(*url, "empty"), "");
    EXPECT_EQ(first_query_value(*url, "missing"), std::nullopt);

    auto without_query = parse_url("vantorix://auth");
    ASSERT_TRUE(without_query.has_value());
    EXPECT_EQ(first_query_value(*without_query, "token"), std::nullopt);
}

TEST(FormUrlencoded, EncodesEverythingButAlphanumericsAndStarDashDotUnderscore)
{
    EXPECT_EQ(form_urlencode("aZ09*-._ ~/+=&%\xc3\xa9"), "aZ09*-._+%7E%2F%2B%3D%26%25%C3%A9");
    EXPECT_EQ(form_urlencode(""), "");
}

TEST(FormUrlencoded, EncodingThenDecodingGivesBackEveryByte)
{
    std::string all_bytes;
    for (int i = 1; i < 256; ++i)
        all_bytes.push_back(static_cast<char>(i));
    auto pairs = parse_form_urlencoded("k=" + form_urlencode(all_bytes));
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].second, all_bytes);
}

} // namespace
} // namespace vantorix::trust
