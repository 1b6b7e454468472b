#pragma once

// Page trust: which origins are trusted, for commands that act without an authorization message
// and for deriving authorization endpoints and sign-in return origins.

#include <string>
#include <string_view>
#include <vector>

namespace vantorix::trust {

// The trusted host list: VANTORIX_ALLOWED_HOSTS split at commas, each piece trimmed (empty pieces
// kept); the production host and "localhost" when the variable is unset or not valid UTF-8.
// Read from the environment on every call, never cached.
std::vector<std::string> get_allowed_hosts();

// True when text is an absolute URL whose host is in the trusted host list and whose scheme is
// https, or http with the host exactly "localhost". Port and path play no part.
bool validate_origin(std::string_view text);

} // namespace vantorix::trust
