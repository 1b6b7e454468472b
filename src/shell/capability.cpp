/*
 * Decides whether a page in a window may call a command. The window label must match the
 * capability window, and the page URL must be local or the production origin. The command must
 * also appear in a configured permission set or in the caller's additional list. The configured
 * commands are collected once into a set. request_origin_of reduces a URL to its scheme, host and
 * optional port.
 */
#include "shell/capability.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "config/config.h"
#include "trust/url.h"

namespace vantorix::shell {

namespace {

const std::unordered_set<std::string_view>& granted_commands()
{
    // A function-local static runs this lambda once, even under concurrent first calls. The set is
    // never freed and holds views into the command names that granted_permission_sets provides.
    static const auto* COMMANDS = [] {
        auto* set = new std::unordered_set<std::string_view>();
        for (const auto& permission : config::granted_permission_sets())
            for (auto command : permission.commands)
                set->insert(command);
        return set;
    }();
    return *COMMANDS;
}

} // namespace

bool page_holds_capability(std::string_view page_url)
{
    auto url = trust::parse_url(page_url);
    if (!url)
        return false;
    // The host is compared with an optional holding "localhost", so a URL without a host fails
    // both localhost tests. The port is not checked.
    if (url->scheme == config::BUILTIN_SCHEME && url->host == std::optional<std::string>("localhost"))
        return true;
    if (url->scheme == "http" && url->host == std::optional<std::string>("localhost"))
        return true;
    // Any other page needs https and an exact origin match; plain http passes only for localhost.
    return url->scheme == "https" && url->origin() == config::PRODUCTION_ORIGIN;
}

bool command_is_granted(std::string_view command) { return granted_commands().contains(command); }

std::optional<std::string> check_capability(std::string_view window_label, std::string_view page_url, std::string_view command,
    const std::vector<std::string>& additional)
{
    // The window and page are checked before the command, so a disallowed page gets the ACL
    // message even for an unknown command.
    if (window_label != config::CAPABILITY_WINDOW || !page_holds_capability(page_url))
        return fmt::format("Command {} not allowed by ACL", command);
    if (!command_is_granted(command) && std::find(additional.begin(), additional.end(), command) == additional.end())
        return fmt::format("Command {} not found", command);
    return std::nullopt;
}

std::optional<std::string> request_origin_of(std::string_view text)
{
    auto url = trust::parse_url(text);
    if (!url || !url->host || url->host->empty())
        return std::nullopt;
    if (url->port)
        return fmt::format("{}://{}:{}", url->scheme, *url->host, *url->port);
    return fmt::format("{}://{}", url->scheme, *url->host);
}

} // namespace vantorix::shell
