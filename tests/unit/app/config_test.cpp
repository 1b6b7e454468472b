/*
 * Checks fixed configuration output: the order and chosen sources of the content security policy's
 * directives, and the main URL that materialise picks for development and release builds. It also
 * checks the user agent's last word and the update settings, and how the desktop entry quotes the
 * executable path.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/desktop_entry.h"

namespace vantorix::config {
namespace {

TEST(ContentSecurityPolicy, ListsTheDirectivesInOrderEachEndedBySemicolon)
{
    auto policy = content_security_policy();
    std::vector<std::string> names;
    std::size_t start = 0;
    // The policy is split on each semicolon, dropping one leading space. A directive left without
    // a closing semicolon makes find return npos and fails the test.
    while (start < policy.size()) {
        auto end = policy.find(';', start);
        ASSERT_NE(end, std::string::npos);
        auto directive = policy.substr(start, end - start);
        if (directive.starts_with(" "))
            directive.erase(0, 1);
        // The directive's name is its text up to the first space.
        names.push_back(directive.substr(0, directive.find(' ')));
        start = end + 1;
    }
    EXPECT_EQ(names, (std::vector<std::string> { "default-src", "script-src", "style-src", "img-src", "font-src", "connect-src", "frame-src", "media-src" }));
    EXPECT_NE(policy.find("default-src 'self' http://localhost:* https://vantorix.com https://*.vantorix.com "), std::string::npos);
    EXPECT_NE(policy.find("img-src 'self' data: https: blob:;"), std::string::npos);
    EXPECT_NE(policy.find("font-src 'self' data: https:;"), std::string::npos);
    EXPECT_NE(policy.find("media-src 'self' blob:;"), std::string::npos);
    EXPECT_NE(policy.find("connect-src 'self' http://localhost:* ws://localhost:* https://vantorix.com https://*.vantorix.com wss://*.vantorix.com"),
        std::string::npos);
}

TEST(Configuration, DevelopmentBuildsOpenTheDevelopmentServer)
{
    // A release build ignores the development URL it is given. A development build uses the URL
    // given, or port 3000 on localhost when it gets null.
    EXPECT_EQ(materialise(false, "http://localhost:9/").main_url, "app://localhost/index.html");
    EXPECT_EQ(materialise(true, nullptr).main_url, "http://localhost:3000/");
    EXPECT_EQ(materialise(true, "http://localhost:5173/").main_url, "http://localhost:5173/");
    auto config = materialise(false, nullptr);
    // Only the last space-separated word of the user agent is checked.
    EXPECT_EQ(config.user_agent.substr(config.user_agent.rfind(' ') + 1), "Vantorix-Desktop/1.0");
    EXPECT_EQ(config.update_public_key.size(), 152u);
    EXPECT_EQ(config.update_endpoints, std::vector<std::string> { "https://vantorix.com/desktop/latest.json" });
}

TEST(DesktopEntry, HandlesTheSchemeAndQuotesTheExecutable)
{
    auto entry = desktop_entry("/opt/My Apps/vantorix-desktop", { "vantorix" });
    EXPECT_NE(entry.find("Exec=\"/opt/My Apps/vantorix-desktop\" %u\n"), std::string::npos);
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/vantorix;\n"), std::string::npos);
    // In the expected text, the dollar sign and the inner quote each come out with two backslashes
    // in front, written as four in the C++ literal.
    EXPECT_NE(desktop_entry("/a/$b\"c", { "vantorix" }).find("Exec=\"/a/\\\\$b\\\\\"c\" %u"), std::string::npos);
}

} // namespace
} // namespace vantorix::config
