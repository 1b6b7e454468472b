#pragma once

// The capability check: which window and page may invoke which command. Pure; no GTK.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorix::shell {

// True when the page URL is one of the capability's contexts: the built-in start page, any
// page of http://localhost on any port, or any page of the production origin.
bool page_holds_capability(std::string_view page_url);

// True when some permission set of the capability allows the command.
bool command_is_granted(std::string_view command);

// nullopt when the invocation may proceed; otherwise the rejection text for the page.
// additional: command names granted on top of the configured permission sets.
std::optional<std::string> check_capability(std::string_view window_label, std::string_view page_url, std::string_view command,
    const std::vector<std::string>& additional = {});

// "scheme://host[:port]" of a URL, for the request origin gate. Unlike a web origin this is
// also defined for the shell's own schemes (the built-in page is "app://localhost").
std::optional<std::string> request_origin_of(std::string_view url);

} // namespace vantorix::shell
