#include <cstdlib>

#include <gtest/gtest.h>

#include "notifications/trusted_page.h"
#include "support/fake_app.h"
#include "trust/trust.h"

namespace vantorix::trust {
namespace {

// Sets or unsets VANTORIX_ALLOWED_HOSTS for one test and restores the previous value.
class AllowedHostsVariable {
public:
    explicit AllowedHostsVariable(std::optional<std::string> value)
    {
        if (const char* previous = std::getenv(NAME))
            m_previous = previous;
        set(value);
    }
    ~AllowedHostsVariable() { set(m_previous); }

private:
    static constexpr const char* NAME = "VANTORIX_ALLOWED_HOSTS";
    static void set(const std::optional<std::string>& value)
    {
        if (value)
            setenv(NAME, value->c_str(), 1);
        else
            unsetenv(NAME);
    }
    std::optional<std::string> m_previous;
};

using Hosts = std::vector<std::string>;

TEST(GetAllowedHosts, IsTheProductionHostAndLocalhostWhenTheVariableIsUnset)
{
    AllowedHostsVariable variable(std::nullopt);
    EXPECT_EQ(get_allowed_hosts(), (Hosts { "vantorix.com", "localhost" }));
}

TEST(GetAllowedHosts, SplitsAtEveryCommaAndTrimsEachPiece)
{
    const std::pair<std::string, Hosts> cases[] = {
        { " staging.vantorix.dev , localhost ", { "staging.vantorix.dev", "localhost" } },
        { "", { "" } },
        { "a,,b,", { "a", "", "b", "" } },
        { "\t a \n", { "a" } },
        // Unicode white space (no-break space, ideographic space) is trimmed too.
        { "\xc2\xa0"
          "a"
          "\xe3\x80\x80",
            { "a" } },
        { "inner space", { "inner space" } },
    };
    for (const auto& [value, hosts] : cases) {
        SCOPED_TRACE(value);
        AllowedHostsVariable variable(value);
        EXPECT_EQ(get_allowed_hosts(), hosts);
    }
}

TEST(GetAllowedHosts, FallsBackToTheDefaultListWhenTheVariableIsNotUtf8)
{
    AllowedHostsVariable variable(std::string("bad\xff"));
    EXPECT_EQ(get_allowed_hosts(), (Hosts { "vantorix.com", "localhost" }));
}

TEST(GetAllowedHosts, ReadsTheEnvironmentOnEveryCall)
{
    AllowedHostsVariable variable(std::string("one"));
    EXPECT_EQ(get_allowed_hosts(), Hosts { "one" });
    setenv("VANTORIX_ALLOWED_HOSTS", "two", 1);
    EXPECT_EQ(get_allowed_hosts(), Hosts { "two" });
}

struct OriginCase {
    std::string_view text;
    bool trusted;
};

void expect_origins(std::span<const OriginCase> cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(validate_origin(c.text), c.trusted);
    }
}

TEST(ValidateOrigin, TrustsHttpsProductionAndLocalhostOnAnyPortByDefault)
{
    AllowedHostsVariable variable(std::nullopt);
    const OriginCase cases[] = {
        { "https://vantorix.com", true },
        { "https://vantorix.com:8443/any/path?q", true },
        { "https://VANTORIX.com", true },
        { "https://user@vantorix.com", true },
        { "http://localhost", true },
        { "http://localhost:3000", true },
        { "https://localhost:5173/x", true },
        // Exact host only: no subdomains, look-alikes or hosts hidden elsewhere in the URL.
        { "https://www.vantorix.com", false },
        { "https://vantorix.com.evil.example", false },
        { "https://vantorix.com.", false },
        { "https://vantorix.com@evil.example", false },
        { "https://evil.example/?vantorix.com", false },
        { "https://evil.example#vantorix.com", false },
        { "http://localhost.:3000", false },
        // Plain http only for localhost; other schemes never.
        { "http://vantorix.com", false },
        { "http://127.0.0.1:3000", false },
        { "http://[::1]:3000", false },
        { "ws://localhost:3000", false },
        { "wss://vantorix.com", false },
        { "file://localhost/", false },
        { "app://localhost/index.html", false },
        // Text that is not a URL.
        { "null", false },
        { "", false },
        { "vantorix.com", false },
    };
    expect_origins(cases);
}

TEST(ValidateOrigin, TrustsExactlyTheListedHostsWhenTheVariableIsSet)
{
    AllowedHostsVariable variable(std::string(" staging.vantorix.dev , localhost "));
    const OriginCase cases[] = {
        { "https://staging.vantorix.dev", true },
        { "http://localhost:4000", true },
        { "https://vantorix.com", false },
        { "http://staging.vantorix.dev", false },
    };
    expect_origins(cases);
}

TEST(ValidateOrigin, TrustsNoUrlWithAHostWhenTheVariableIsEmpty)
{
    AllowedHostsVariable variable(std::string(""));
    const OriginCase cases[] = {
        { "https://vantorix.com", false },
        { "http://localhost:3000", false },
        // The empty entry matches URLs without a host, whose schemes are never acceptable.
        { "vantorix:auth", false },
        { "https:", false },
    };
    expect_origins(cases);
}

TEST(IsTrustedUrl, ChecksTheOriginOfTheUrl)
{
    AllowedHostsVariable variable(std::nullopt);
    const OriginCase cases[] = {
        { "https://vantorix.com/chat/1?x#y", true },
        { "https://vantorix.com:443/", true },
        { "http://localhost:3000/", true },
        { "app://localhost/index.html", false },
        { "http://vantorix.com/", false },
        { "about:blank", false },
        { "not a url", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(notifications::is_trusted_url(c.text), c.trusted);
    }
}

TEST(IsTrustedWebview, RequiresTheMainWebviewOnATrustedPage)
{
    AllowedHostsVariable variable(std::nullopt);
    using testing::FakeWebview;

    EXPECT_TRUE(notifications::is_trusted_webview(FakeWebview("main", "https://vantorix.com/chat")));
    EXPECT_FALSE(notifications::is_trusted_webview(FakeWebview("settings", "https://vantorix.com/chat")));
    EXPECT_FALSE(notifications::is_trusted_webview(FakeWebview("main", "app://localhost/index.html")));

    FakeWebview gone("main", "https://vantorix.com/chat");
    gone.fail_current_url("web view destroyed");
    EXPECT_FALSE(notifications::is_trusted_webview(gone));
}

} // namespace
} // namespace vantorix::trust
