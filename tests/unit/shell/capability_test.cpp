/*
 * Tests check_capability, which returns no value when a command is allowed and a refusal text
 * otherwise, given the window label, the page's URL and the command; also command_is_granted, the
 * list of extra granted commands, and request_origin_of.
 */
#include <gtest/gtest.h>

#include "shell/capability.h"

namespace vantorix::shell {
namespace {

// refusal is std::nullopt when the command is allowed.
struct CapabilityCase {
    const char* label;
    const char* url;
    const char* command;
    std::optional<std::string> refusal;
};

TEST(Capability, GrantsTheMainWindowOnItsThreePageContextsOnly)
{
    const CapabilityCase cases[] = {
        { "main", "app://localhost/index.html", "get_desktop_os_info", std::nullopt },
        { "main", "http://localhost:3000/", "get_desktop_os_info", std::nullopt },
        { "main", "http://localhost:5173/chat/1?x=1", "plugin:os|arch", std::nullopt },
        { "main", "http://localhost/", "get_command_stdin_support", std::nullopt },
        { "main", "https://vantorix.com/", "get_desktop_os_info", std::nullopt },
        { "main", "https://vantorix.com/any/path", "plugin:updater|check", std::nullopt },
        { "main", "https://www.vantorix.com/", "get_desktop_os_info", "Command get_desktop_os_info not allowed by ACL" },
        { "main", "http://vantorix.com/", "get_desktop_os_info", "Command get_desktop_os_info not allowed by ACL" },
        { "main", "https://vantorix.com:8443/", "get_desktop_os_info", "Command get_desktop_os_info not allowed by ACL" },
        { "main", "http://127.0.0.1:3000/", "get_desktop_os_info", "Command get_desktop_os_info not allowed by ACL" },
        { "main", "https://localhost/", "get_desktop_os_info", "Command get_desktop_os_info not allowed by ACL" },
        { "main", "app://other/index.html", "get_desktop_os_info", "Command get_desktop_os_info not allowed by ACL" },
        { "main", "about:blank", "get_desktop_os_info", "Command get_desktop_os_info not allowed by ACL" },
        { "main", "not a url", "get_desktop_os_info", "Command get_desktop_os_info not allowed by ACL" },
        { "other", "http://localhost:3000/", "get_desktop_os_info", "Command get_desktop_os_info not allowed by ACL" },
        { "main", "http://localhost:3000/", "no_such_command", "Command no_such_command not found" },
        { "other", "http://localhost:3000/", "no_such_command", "Command no_such_command not allowed by ACL" },
    };
    // An unknown command is reported as not found only once the label and URL pass; otherwise it
    // gets the same ACL refusal as a known one.
    for (const auto& c : cases)
        EXPECT_EQ(check_capability(c.label, c.url, c.command), c.refusal) << c.label << " " << c.url << " " << c.command;
}

// A sample of commands from each permission set, plain and plugin ones alike, must be granted.
TEST(Capability, GrantsEveryCommandOfTheThreeApplicationPermissionSets)
{
    for (const char* command : { "get_environment_id", "execute_pty_kill", "execute_authorized_stream_command",
             "cancel_stream_command", "get_keep_awake_enabled", "set_keep_awake_enabled", "agent_notification_permission",
             "show_agent_input_notification", "plugin:process|exit", "plugin:opener|open_url", "plugin:dialog|save",
             "plugin:deep-link|get_current", "plugin:event|listen" })
        EXPECT_TRUE(command_is_granted(command)) << command;
}

TEST(Capability, AdditionalCommandsAreGrantedOnlyWhereThePageHoldsTheCapability)
{
    std::vector<std::string> extra { "bench_flood" };
    EXPECT_EQ(check_capability("main", "http://localhost:1/", "bench_flood", extra), std::nullopt);
    EXPECT_EQ(check_capability("main", "http://127.0.0.1:1/", "bench_flood", extra), "Command bench_flood not allowed by ACL");
}

// The origin lowercases the host and drops the default port 443, the path, the query and the
// fragment; a URL without a host gives none.
TEST(RequestOrigin, IsSchemeHostAndNonDefaultPort)
{
    EXPECT_EQ(request_origin_of("http://localhost:3000/a?b#c"), "http://localhost:3000");
    EXPECT_EQ(request_origin_of("https://Vantorix.com:443/x"), "https://vantorix.com");
    EXPECT_EQ(request_origin_of("app://localhost/index.html"), "app://localhost");
    EXPECT_EQ(request_origin_of("about:blank"), std::nullopt);
    EXPECT_EQ(request_origin_of(""), std::nullopt);
}

} // namespace
} // namespace vantorix::shell
