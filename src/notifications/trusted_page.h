#pragma once

// The trusted-page test of the commands that act without an authorization message (keep-awake,
// notifications) and of the notification click-through.

#include <string_view>

#include "shell/shell.h"

namespace vantorix::notifications {

// The URL's origin (ASCII serialisation; opaque origins are "null") passes validate_origin.
bool is_trusted_url(std::string_view url);
// The web view is the main one and its current URL is trusted.
bool is_trusted_webview(const shell::Webview& webview);

} // namespace vantorix::notifications
